#pragma once
// Private to store.cpp: the table a store's values are kept in, in runs
// that keep their own text, so that a save writes anew only the runs that
// changed.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/plugins/store.hpp"
#include "wire/writer.hpp"

namespace quorlane::framework::plugins {

// Every value in runs of about kRunLength keys, in byte order of the keys, each run
// with its members' text as the store file holds them. Never changed once
// made; a table with changes laid over it shares the runs they miss.
struct KvStore::Table {
  using Members = std::vector<std::pair<std::string, Value>>;
  struct Run {
    Members members;   // never empty
    std::string text;  // "  \"key\": value" lines joined by ",\n"
  };
  static constexpr std::size_t kRunLength = 128;

  std::vector<std::shared_ptr<const Run>> runs;  // by key
  std::size_t size = 0;

  static Base of(const Entries& values) {
    auto table = std::make_shared<Table>();
    table->add(Members(values.begin(), values.end()));
    return table;
  }

  [[nodiscard]] Value find(std::string_view key) const {
    const auto run = std::partition_point(runs.begin(), runs.end(),
                                          [&](const auto& r) { return r->members.back().first < key; });
    if (run == runs.end()) return nullptr;
    const Members& members = (*run)->members;
    const auto it =
        std::partition_point(members.begin(), members.end(), [&](const auto& m) { return m.first < key; });
    if (it == members.end() || it->first != key) return nullptr;
    return it->second;
  }

  [[nodiscard]] Entries entries() const {
    Entries out;
    for (const auto& run : runs) {
      for (const auto& [key, value] : run->members) out.emplace_hint(out.end(), key, value);
    }
    return out;
  }

  // This table with a layer of changes laid over it: each run that a change
  // falls in (up to its last key; the last run takes the keys beyond) is
  // merged anew, every other run is shared.
  [[nodiscard]] Base with(const Entries& changes) const {
    auto out = std::make_shared<Table>();
    out->runs.reserve(runs.size());
    auto change = changes.begin();
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const Members& members = runs[i]->members;
      const auto end = i + 1 == runs.size() ? changes.end() : changes.upper_bound(members.back().first);
      if (change == end) {
        out->runs.push_back(runs[i]);
        out->size += members.size();
        continue;
      }
      Members merged;
      merged.reserve(members.size() + static_cast<std::size_t>(std::distance(change, end)));
      auto kept = members.begin();
      for (; change != end; ++change) {
        while (kept != members.end() && kept->first < change->first) merged.push_back(*kept++);
        if (kept != members.end() && kept->first == change->first) ++kept;
        if (change->second) merged.emplace_back(change->first, change->second);
      }
      merged.insert(merged.end(), kept, members.end());
      out->add(std::move(merged));
    }
    if (runs.empty()) {
      Members added;
      for (const auto& [key, value] : changes) {
        if (value) added.emplace_back(key, value);
      }
      out->add(std::move(added));
    }
    return out;
  }

  // The store file's text: one object, pretty-printed, keys in byte order.
  [[nodiscard]] std::string text() const {
    if (runs.empty()) return "{}";
    std::size_t length = 4;
    for (const auto& run : runs) length += run->text.size() + 2;
    std::string out;
    out.reserve(length);
    out.append("{\n");
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (i > 0) out.append(",\n");
      out.append(runs[i]->text);
    }
    out.append("\n}");
    return out;
  }

 private:
  // Appends `members` (by key, all after the table's last) as runs; a run
  // that grew past twice the length is split.
  void add(Members members) {
    if (members.empty()) return;
    size += members.size();
    if (members.size() <= 2 * kRunLength) {
      runs.push_back(run_of(std::move(members)));
      return;
    }
    for (std::size_t from = 0; from < members.size(); from += kRunLength) {
      const std::size_t to = std::min(from + kRunLength, members.size());
      runs.push_back(
          run_of(Members(std::make_move_iterator(members.begin() + static_cast<std::ptrdiff_t>(from)),
                         std::make_move_iterator(members.begin() + static_cast<std::ptrdiff_t>(to)))));
    }
  }

  static std::shared_ptr<const Run> run_of(Members members) {
    auto run = std::make_shared<Run>();
    for (const auto& [key, value] : members) {
      if (!run->text.empty()) run->text.append(",\n");
      run->text.append("  ");
      wire::append_json_string(run->text, key);
      run->text.append(": ");
      wire::JsonWriter w(run->text, wire::Layout::pretty, 1);
      w.value(*value);
    }
    run->members = std::move(members);
    return run;
  }
};

}  // namespace quorlane::framework::plugins
