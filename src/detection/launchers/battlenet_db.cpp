#include "detection/launchers/battlenet_db.hpp"

#include <algorithm>

#include "detection/scan/text.hpp"
#include "platform/winside/unicode.hpp"

namespace quorlane::detection::launchers {

namespace {

constexpr std::size_t kMaxVarintBytes = 10;

enum : std::uint64_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

// A field's header and, for a length-delimited field, its bytes.
struct Field {
  std::uint64_t number = 0;
  std::uint64_t wire_type = 0;
  std::span<const std::uint8_t> value;
};

// Reads one field of `message` at `position`. A varint value is read over
// (`complete_varint` tells whether it was whole; the position is where the
// reader stopped); nothing when the tag is cut off, the wire type is not
// one of the four, or a value runs past the message.
class FieldReader {
 public:
  explicit FieldReader(std::span<const std::uint8_t> message) : message_(message) {}

  [[nodiscard]] bool at_end() const { return position_ >= message_.size(); }

  std::optional<Field> next(bool& complete_varint) {
    complete_varint = true;
    const auto tag = read_varint(message_, position_);
    if (!tag) return std::nullopt;
    Field field{*tag >> 3, *tag & 7, {}};
    const std::size_t left = message_.size() - std::min(position_, message_.size());
    switch (field.wire_type) {
      case kVarint:
        complete_varint = read_varint(message_, position_).has_value();
        return field;
      case kFixed64:
      case kFixed32: {
        const std::size_t width = field.wire_type == kFixed64 ? 8 : 4;
        if (left < width) return std::nullopt;
        position_ += width;
        return field;
      }
      case kLengthDelimited: {
        const auto length = read_varint(message_, position_);
        const std::size_t rest = message_.size() - std::min(position_, message_.size());
        if (!length || *length > rest) return std::nullopt;
        field.value = message_.subspan(position_, static_cast<std::size_t>(*length));
        position_ += static_cast<std::size_t>(*length);
        return field;
      }
      default:
        return std::nullopt;
    }
  }

 private:
  std::span<const std::uint8_t> message_;
  std::size_t position_ = 0;
};

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string_view without_trailing_nuls(std::string_view text) {
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return text;
}

bool looks_like_drive_path(std::string_view text) {
  return text.size() >= 3 && text[1] == ':' && (text[2] == '\\' || text[2] == '/');
}

// Level 3: the candidates of one settings message, until it ends or turns
// irregular.
void read_install_settings(std::span<const std::uint8_t> message, const PathPresent& present,
                           BattlenetInstall& entry) {
  FieldReader reader(message);
  while (!reader.at_end()) {
    bool complete = true;
    const auto field = reader.next(complete);
    if (!field) return;
    if (field->wire_type != kLengthDelimited || entry.install_folder) continue;
    const std::string_view value = as_text(field->value);
    if (!platform::winside::is_valid_utf8(value)) continue;
    const std::string_view text = without_trailing_nuls(value);
    if (looks_like_drive_path(text) && present(text)) entry.install_folder = std::string(text);
  }
}

// The first length-delimited field `number` of a message, until it ends or
// turns irregular.
std::optional<std::span<const std::uint8_t>> first_field(std::span<const std::uint8_t> message,
                                                         std::uint64_t number) {
  FieldReader reader(message);
  while (!reader.at_end()) {
    bool complete = true;
    const auto field = reader.next(complete);
    if (!field) return std::nullopt;
    if (field->wire_type == kLengthDelimited && field->number == number) return field->value;
  }
  return std::nullopt;
}

// The Agent's own user settings: field 1 is the install path.
void read_agent_settings(std::span<const std::uint8_t> message, const PathPresent& present,
                         BattlenetInstall& entry) {
  if (entry.install_folder) return;
  const auto path = first_field(message, 1);
  if (!path) return;
  const std::string_view value = as_text(*path);
  if (!platform::winside::is_valid_utf8(value)) return;
  const std::string_view text = without_trailing_nuls(value);
  if (looks_like_drive_path(text) && present(text)) entry.install_folder = std::string(text);
}

// The Agent's cached product state: field 1, the base state, holds the
// version text in its field 7.
void read_agent_state(std::span<const std::uint8_t> message, BattlenetInstall& entry) {
  const auto base = first_field(message, 1);
  if (!base) return;
  const auto version = first_field(*base, 7);
  if (!version) return;
  if (auto clean = clean_battlenet_version(as_text(*version))) entry.version = std::move(*clean);
}

// Whether an entry is laid out as the Agent writes it: only that layout
// has field 4, the cached product state, a message. (Its field 2 is the
// product code, a text, and its field 3 the user settings.)
bool agent_layout(std::span<const std::uint8_t> message) {
  FieldReader reader(message);
  while (!reader.at_end()) {
    bool complete = true;
    const auto field = reader.next(complete);
    if (!field || !complete) return false;
    if (field->number == 4 && field->wire_type == kLengthDelimited) return true;
  }
  return false;
}

// Level 2: one install entry, or nothing when it turns irregular or has
// no uid at its end.
std::optional<BattlenetInstall> read_install_entry(std::span<const std::uint8_t> message,
                                                   const PathPresent& present) {
  BattlenetInstall entry;
  const bool agent = agent_layout(message);
  FieldReader reader(message);
  while (!reader.at_end()) {
    bool complete = true;
    const auto field = reader.next(complete);
    if (!field || !complete) return std::nullopt;
    if (field->wire_type != kLengthDelimited) continue;
    const std::string_view value = as_text(field->value);
    switch (field->number) {
      case 1:
        if (platform::winside::is_valid_utf8(value)) entry.uid = std::string(without_trailing_nuls(value));
        break;
      case 2:
        if (!agent) {
          read_install_settings(field->value, present, entry);
        } else if (platform::winside::is_valid_utf8(value) && !without_trailing_nuls(value).empty()) {
          entry.product_code = std::string(without_trailing_nuls(value));
        }
        break;
      case 3:
        if (agent) {
          read_agent_settings(field->value, present, entry);
        } else if (auto version = clean_battlenet_version(value)) {
          entry.version = std::move(*version);
        }
        break;
      case 4:
        if (agent) read_agent_state(field->value, entry);
        break;
      default:
        break;
    }
  }
  if (entry.uid.empty()) return std::nullopt;
  return entry;
}

}  // namespace

std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t> message, std::size_t& position) {
  std::uint64_t value = 0;
  for (std::size_t k = 0; k < kMaxVarintBytes; ++k) {
    if (position >= message.size()) return std::nullopt;
    const std::uint8_t byte = message[position++];
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * k);
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

std::vector<BattlenetInstall> read_battlenet_installs(std::span<const std::uint8_t> file,
                                                      const PathPresent& present) {
  std::vector<BattlenetInstall> installs;
  FieldReader reader(file);
  while (!reader.at_end()) {
    bool complete = true;
    // A cut-off varint value leaves the position at the end of the file;
    // this level reads on from wherever it stopped.
    const auto field = reader.next(complete);
    if (!field) break;
    if (field->wire_type != kLengthDelimited || field->number != 1) continue;
    if (auto entry = read_install_entry(field->value, present)) installs.push_back(std::move(*entry));
  }
  return installs;
}

std::optional<std::string> clean_battlenet_version(std::string_view value) {
  if (!platform::winside::is_valid_utf8(value)) return std::nullopt;
  const std::string_view text = providers::trim_unicode_white_space(without_trailing_nuls(value));
  if (text.empty()) return std::nullopt;
  const bool printable = std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
  if (!printable) return std::nullopt;
  return std::string(text);
}

}  // namespace quorlane::detection::launchers
