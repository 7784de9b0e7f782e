#include "detection/providers/merge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "detection/providers/provider_table.hpp"
#include "detection/providers/scan_report.hpp"
#include "detection/scan/not_a_game.hpp"
#include "detection/scan/path_form.hpp"
#include "detection/scan/text.hpp"
#include "platform/log.hpp"
#include "platform/result.hpp"
#include "platform/winside/unicode.hpp"
#include "platform/winside/win_path.hpp"
#include "wire/text.hpp"

namespace quorlane::detection::providers {

namespace {

// The longest prefix of at most `max` bytes ending on a character boundary
// (an ill-formed byte sequence counts as one character).
std::string_view cut_on_boundary(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  std::size_t kept = 0;
  while (kept < text.size()) {
    const int sequence = wire::utf8_sequence(begin + kept, end);
    const auto length = static_cast<std::size_t>(sequence < 0 ? -sequence : sequence);
    if (kept + length > max) break;
    kept += length;
  }
  return text.substr(0, kept);
}

struct DirEntryInfo {
  bool is_link = false;
};

// ASCII letters compared without case; every other byte exactly.
bool equal_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

void append_missing(std::vector<std::string>& lines, const std::vector<std::string>& more) {
  for (const std::string& line : more) {
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
  }
}

template <class T>
void fill_or_replace(std::optional<T>& existing, const std::optional<T>& incoming, bool incoming_higher) {
  if (!existing || (incoming && incoming_higher)) existing = incoming;
}

template <class T>
void fill(std::optional<T>& existing, const std::optional<T>& incoming) {
  if (!existing) existing = incoming;
}

// max(a, b) passing over not-a-number.
float larger_confidence(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? b : a;
}

// The folder key of `dir` from its final path, when it has one.
std::string key_of_final_path(std::string_view dir, const Result<std::string>& canonical) {
  std::string_view source = canonical && platform::winside::is_valid_utf8(*canonical) ? *canonical : dir;
  if (source.starts_with(R"(\\?\)")) source.remove_prefix(4);
  // The catalogue's one path form, then lower case (which leaves the
  // separators as they are).
  std::string key = to_lower_unicode(windows_path_form(source));
  while (!key.empty() && key.back() == '\\') key.pop_back();
  return key;
}

// Where a drive path "X:\...\name" splits into its folder and its last
// name; nothing for any other form, and for a last name that the file
// system would not take as it stands ("." and "..", a NUL).
std::optional<platform::winside::FolderAndLast> split_folder(std::string_view dir) {
  auto split = platform::winside::split_drive_folder(dir);
  if (!split) return std::nullopt;
  const std::string_view name = split->last;
  if (name == "." || name == ".." || name.find('\0') != std::string_view::npos) return std::nullopt;
  return split;
}

// The folder keys of one merge. Every install folder is resolved once;
// the folders that hold two or more of them are resolved and listed once,
// and the final path of each install folder in them is the folder's final
// path joined with the name as the listing stores it: the exact name when
// the folder holds it, else the first name (in byte order) that matches
// without regard to case, as the file system looks names up. A name that
// the listing does not hold, or that is a link, is resolved on its own.
class FolderKeys {
 public:
  FolderKeys(const platform::winside::FileSystem& files, std::span<const MergeList> lists, std::size_t total,
             std::vector<MergeRead>* reads)
      : files_(files), reads_(reads) {
    std::unordered_map<std::string_view, std::size_t> children;
    std::unordered_map<std::string_view, bool> seen;
    seen.reserve(total);
    for (const MergeList& list : lists) {
      for (const KnownGame& entry : list.games) {
        if (!entry.install_dir || entry.install_dir->empty()) continue;
        if (!seen.emplace(*entry.install_dir, true).second) continue;
        if (const auto split = split_folder(*entry.install_dir)) ++children[split->folder];
      }
    }
    for (const auto& [folder, count] : children) {
      if (count >= 2) shared_.emplace(std::string(folder), std::nullopt);
    }
  }

  std::string key(const std::string& dir) {
    if (dir.empty()) return {};
    return key_of_final_path(dir, final_path(dir));
  }

 private:
  // Text keys looked up by views, without a copy of the view.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  template <class Value>
  using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

  struct Folder {
    std::string final_path;  // empty: the folder has none
    TextMap<DirEntryInfo> by_name;
    // The first matching name in byte order for each name key, made when a
    // name is first missed (the exact name answers almost every lookup).
    std::optional<TextMap<std::string>> by_name_key;
  };

  Result<std::string> final_path(std::string_view dir) {
    const auto split = split_folder(dir);
    if (!split) return resolved(dir);
    const auto shared = shared_.find(split->folder);
    if (shared == shared_.end()) return resolved(dir);
    if (!shared->second) shared->second = read_folder(split->folder);
    Folder& folder = *shared->second;
    if (folder.final_path.empty()) return resolved(dir);
    const std::string_view name = split->last;
    auto found = folder.by_name.find(name);
    if (found == folder.by_name.end()) {
      if (!folder.by_name_key) folder.by_name_key = names_by_key(folder.by_name);
      const auto matched = folder.by_name_key->find(platform::winside::name_key(name));
      if (matched != folder.by_name_key->end()) found = folder.by_name.find(matched->second);
    }
    if (found == folder.by_name.end() || found->second.is_link) return resolved(dir);
    std::string path;
    path.reserve(folder.final_path.size() + 1 + found->first.size());
    path = folder.final_path;
    if (path.back() != '\\') path.push_back('\\');
    path += found->first;
    return path;
  }

  // The file system's final path of a folder, asked once per text.
  Result<std::string> resolved(std::string_view dir) {
    if (const auto found = resolved_.find(dir); found != resolved_.end()) return found->second;
    auto path = files_.final_path(dir);
    if (reads_ != nullptr) reads_->push_back(MergeRead{std::string(dir), path});
    resolved_.emplace(std::string(dir), path);
    return path;
  }

  static TextMap<std::string> names_by_key(const TextMap<DirEntryInfo>& by_name) {
    TextMap<std::string> by_key;
    by_key.reserve(by_name.size());
    for (const auto& [name, info] : by_name) {
      const auto [at, added] = by_key.emplace(platform::winside::name_key(name), name);
      if (!added && name < at->second) at->second = name;
    }
    return by_key;
  }

  Folder read_folder(std::string_view text) const {
    Folder folder;
    auto canonical = files_.final_path(text);
    // Names and links are all the keys need, in no order.
    auto listing = files_.list_names(text);
    if (reads_ != nullptr) {
      reads_->push_back(MergeRead{std::string(text), canonical});
      reads_->push_back(MergeRead{std::string(text), listing});
    }
    if (!canonical || canonical->empty() || !listing) return folder;
    folder.final_path = std::move(*canonical);
    folder.by_name.reserve(listing->size());
    for (platform::winside::NamedLink& entry : *listing) {
      folder.by_name.emplace(std::move(entry.name), DirEntryInfo{entry.link});
    }
    return folder;
  }

  const platform::winside::FileSystem& files_;
  std::vector<MergeRead>* reads_;
  TextMap<std::optional<Folder>> shared_;
  TextMap<Result<std::string>> resolved_;
};

// The folder keys a record's executable lies in, from its own folder's
// up to the record's install folder's, and on above it: the key of the
// install folder (`folder_key`) joined with the executable's folders below
// it, each shorter one at a '\'. None when the executable does not lie
// below the install folder. A drive root and the folders that hold games
// (not_a_game.hpp) are left out.
std::vector<std::string> executable_folder_keys(const KnownGame& game, const std::string& folder_key) {
  if (!game.install_dir || !game.executable_path) return {};
  const std::string dir = to_lower_unicode(windows_path_form(*game.install_dir));
  const std::string exe = to_lower_unicode(windows_path_form(*game.executable_path));
  if (!exe.starts_with(dir) || exe.size() <= dir.size() + 1 || exe[dir.size()] != '\\') return {};
  std::string key = folder_key;
  const std::string_view below(std::string_view(exe).substr(dir.size()));
  key.append(below.substr(0, below.rfind('\\')));
  std::vector<std::string> keys;
  const std::span<const NotAGameRow> rows = launcher_not_a_game_rows();
  while (true) {
    const std::size_t cut = key.rfind('\\');
    if (cut == std::string::npos) break;  // a drive root
    if (games_folder_row(key, std::nullopt, rows) == nullptr) keys.push_back(key);
    key.resize(cut);
  }
  return keys;
}

// A record's paths and source stay when a record of a row that yields
// (ProviderDescriptor::yields_to_covering) folds into it: the other record
// brings its names, ids and evidence.
void fold_covered(KnownGame& existing, KnownGame incoming) {
  incoming.install_dir.reset();
  incoming.executable_path.reset();
  incoming.launch_command.reset();
  const std::string source = existing.source;
  merge_catalog_entry(existing, incoming);
  existing.source = source;
}

}  // namespace

std::string normalize_install_dir(const platform::winside::FileSystem& files, std::string_view dir) {
  if (dir.empty()) return key_of_final_path(dir, std::unexpected(std::string()));
  return key_of_final_path(dir, files.final_path(dir));
}

std::string evidence_line(const KnownGame& game) {
  const std::string& where = game.install_dir ? *game.install_dir : game.id;
  std::string line;
  line.reserve(game.source.size() + 1 + where.size());
  line.append(game.source).append(1, ':').append(where);
  line.resize(cut_on_boundary(line, kEvidenceLineMaxBytes).size());
  return line;
}

void merge_catalog_entry(KnownGame& existing, const KnownGame& incoming) {
  const float before = existing.confidence;
  const bool higher = incoming.confidence > before;  // false when either is not a number
  for (const std::string& name : incoming.process_names) {
    const bool known = std::any_of(existing.process_names.begin(), existing.process_names.end(),
                                   [&name](const std::string& have) { return equal_ascii_case(have, name); });
    if (!known) existing.process_names.push_back(name);
  }
  fill_or_replace(existing.install_dir, incoming.install_dir, higher);
  fill_or_replace(existing.icon_url, incoming.icon_url, higher);
  fill_or_replace(existing.cover_url, incoming.cover_url, higher);
  fill_or_replace(existing.executable_path, incoming.executable_path, higher);
  fill_or_replace(existing.launch_command, incoming.launch_command, higher);
  fill(existing.version, incoming.version);
  fill(existing.uninstall_command, incoming.uninstall_command);
  fill(existing.repair_command, incoming.repair_command);
  fill(existing.install_size_bytes, incoming.install_size_bytes);
  fill(existing.last_played_at, incoming.last_played_at);
  for (const auto& [key, value] : incoming.external_ids) existing.external_ids.try_emplace(key, value);
  const float bonus = existing.source != incoming.source ? kCrossSourceBonus : 0.0F;
  const float sum = larger_confidence(before, incoming.confidence) + bonus;
  existing.confidence = sum < kMergedConfidenceCap ? sum : kMergedConfidenceCap;
  append_missing(existing.evidence, incoming.evidence);
  if (higher) existing.source = incoming.source;
}

MergedCatalog merge_catalog(std::vector<KnownGame> entries, const platform::winside::FileSystem& files,
                            platform::EventSink* events) {
  const MergeList list{entries, {}, nullptr};
  return merge_catalog_lists(std::span(&list, 1), files, events);
}

bool reads_still_hold(std::span<const MergeRead> reads, const platform::winside::FileSystem& files) {
  return std::all_of(reads.begin(), reads.end(), [&files](const MergeRead& read) {
    if (const auto* final_path = std::get_if<Result<std::string>>(&read.answer))
      return files.final_path(read.path) == *final_path;
    return files.lists_same_names(read.path, std::get<1>(read.answer));
  });
}

std::size_t announce_merge(std::span<const MergeList> lists, platform::EventSink* events) {
  std::size_t total = 0;
  for (const MergeList& list : lists) total += list.games.size();
  platform::log_line(fmt::format("[detection] providers built catalog: {} entries (pre-dedup)", total));
  emit_progress(events, merge_payload());
  return total;
}

MergedCatalog merge_catalog_lists(std::span<const MergeList> lists,
                                  const platform::winside::FileSystem& files, platform::EventSink* events,
                                  std::vector<MergeRead>* reads) {
  const std::size_t total = announce_merge(lists, events);

  MergedCatalog merged;
  FolderKeys keys(files, lists, total, reads);
  // Ids are looked up by views of the kept games' own ids: the catalogue
  // has room for every entry, so a kept game never moves.
  std::unordered_map<std::string_view, std::size_t> by_id;
  std::unordered_map<std::string, std::size_t> by_folder;
  by_id.reserve(total);
  by_folder.reserve(total);
  std::vector<KnownGame>& games = merged.games;
  games.reserve(total);
  // Whether each kept game came in from a row that yields.
  std::vector<bool> yielding;
  yielding.reserve(total);
  // A copy of an entry as the merge takes it in: its confidence settled and
  // its evidence line added.
  const auto take_in = [](const MergeList& list, KnownGame& game, std::string line) {
    if (list.settle != nullptr) game.confidence = list.settle(game.confidence, list.provider_default);
    if (std::find(game.evidence.begin(), game.evidence.end(), line) == game.evidence.end()) {
      game.evidence.push_back(std::move(line));
    }
  };
  for (const MergeList& list : lists) {
    const ProviderDescriptor* row = find_provider(list.provider_id);
    const bool yields = row != nullptr && row->yields_to_covering;
    for (const KnownGame& entry : list.games) {
      std::string line = evidence_line(entry);
      std::optional<std::size_t> target;
      std::string folder_key;
      if (entry.install_dir) folder_key = keys.key(*entry.install_dir);
      if (!folder_key.empty()) {
        if (const auto found = by_folder.find(folder_key); found != by_folder.end()) target = found->second;
      }
      if (!target) {
        if (const auto found = by_id.find(entry.id); found != by_id.end()) target = found->second;
      }
      if (!target && yields && !folder_key.empty()) {
        // A record of another row whose install folder holds this one's
        // executable is this game's.
        for (const std::string& key : executable_folder_keys(entry, folder_key)) {
          const auto found = by_folder.find(key);
          if (found == by_folder.end() || yielding[found->second]) continue;
          KnownGame incoming = entry;
          take_in(list, incoming, std::move(line));
          KnownGame& existing = games[found->second];
          if (existing.source != incoming.source) ++merged.cross_source_merges;
          fold_covered(existing, std::move(incoming));
          ++merged.duplicates_merged;
          target = found->second;
          break;
        }
        if (target) continue;
      }
      if (!target) {
        const std::size_t index = games.size();
        take_in(list, games.emplace_back(entry), std::move(line));
        yielding.push_back(yields);
        by_id.emplace(games[index].id, index);
        if (!folder_key.empty()) by_folder.emplace(std::move(folder_key), index);
        continue;
      }
      if (!folder_key.empty()) by_folder.emplace(std::move(folder_key), *target);
      KnownGame incoming = entry;
      take_in(list, incoming, std::move(line));
      KnownGame& existing = games[*target];
      if (existing.source != incoming.source) ++merged.cross_source_merges;
      merge_catalog_entry(existing, incoming);
      ++merged.duplicates_merged;
    }
  }
  return merged;
}

}  // namespace quorlane::detection::providers
