#pragma once
// Building a dynamic value into an arena: the reader's side of wire/json.hpp.
//
//   Builder b(size_hint);           // an arena (made when first needed)
//                                   // with a first chunk of about
//                                   // size_hint bytes
//   Json key, value;
//   b.text(key, Json::Type::string, "id");
//   auto at = b.open_object();      // members pile up on a per-thread stack
//   b.add_member(std::move(key), std::move(value));
//   b.close_object(out, at);        // sorted by key, later duplicates win
//   Json doc = b.finish(std::move(root));
//
// Values a builder makes borrow from its arena; finish() hands the arena to
// the root (or drops it when the root holds nothing of it). A builder
// destroyed before finish() frees everything it made at once.

#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

#include "wire/json.hpp"

namespace quorlane::wire::json_detail {

class Builder {
 public:
  explicit Builder(std::size_t size_hint);
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // A string or a big integer of this text.
  void text(Json& out, Json::Type type, std::string_view text) {
    if (text.size() > Json::kSmall) return large_text(out, type, text);
    out.small_ = Json::Small{type, Json::Storage::small, static_cast<std::uint8_t>(text.size()), {}};
    if (!text.empty()) std::memcpy(out.small_.chars, text.data(), text.size());
  }

  [[nodiscard]] std::size_t open_array() const noexcept { return elements_.size(); }
  void add_element(Json&& value) { elements_.push_back(std::move(value)); }
  void close_array(Json& out, std::size_t at);

  [[nodiscard]] std::size_t open_object() const noexcept { return members_.size(); }
  void add_member(Json&& key, Json&& value);
  void close_object(Json& out, std::size_t at);

  [[nodiscard]] Json finish(Json&& root);

 private:
  Arena& arena();
  void large_text(Json& out, Json::Type type, std::string_view text);

  Arena* arena_ = nullptr;
  std::size_t size_hint_;
  std::vector<Json>& elements_;
  std::vector<JsonMember>& members_;
  std::size_t elements_base_;
  std::size_t members_base_;
};

}  // namespace quorlane::wire::json_detail
