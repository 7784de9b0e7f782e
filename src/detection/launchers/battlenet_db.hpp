#pragma once
// The Battle.net Agent's product database (product.db), a protocol-buffers
// message read without a schema, in place, in one buffer. An install entry
// comes in one of two layouts:
//
//   the file          field 1 (length-delimited): one install entry, repeated
//   an install entry  field 1: the product uid (UTF-8); field 2: an install
//                     settings message, may repeat; field 3: the version
//   install settings  every length-delimited field: a candidate for the
//                     entry's install folder
//
// and the one the Agent writes, told apart by its field 4, which only it
// has:
//
//   an install entry  field 1: the uid (the product code with a region,
//                     "wow_enus", or another name); field 2: the product
//                     code (a text, "wow");
//                     field 3: the user settings; field 4: the cached
//                     product state
//   user settings     field 1: the install folder (the one candidate)
//   product state     field 1: the base state, whose field 7 is the version
//
// Every other field is stepped over by its wire type (0 varint, 1 eight
// bytes, 2 a length and that many bytes, 5 four bytes). Lengths are checked
// against what is left of the enclosing message, so no read leaves the
// buffer; irregular input ends the level it is met on: the file stops being
// read (the entries before stand), an entry is dropped, a settings message
// ends with what it gave.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlane::detection::launchers {

struct BattlenetInstall {
  std::string uid;                            // never empty in a read entry
  std::optional<std::string> install_folder;  // the first candidate that exists
  std::optional<std::string> version;         // the last clean version text
  std::optional<std::string> product_code;    // the Agent's layout only: valid UTF-8, without trailing NULs

  bool operator==(const BattlenetInstall&) const = default;
};

// One varint of `message` at `position`, which moves past every byte taken,
// also when the value is absent: at the end of the message, when the
// message ends within the varint, or when ten bytes all have their top bit
// set. The tenth byte gives only its lowest bit (bit 63).
[[nodiscard]] std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t> message,
                                                       std::size_t& position);

// Whether a path exists (links followed); a file counts as well as a folder.
using PathPresent = std::function<bool(std::string_view path)>;

// The install entries of the file, in order. A candidate install folder
// is valid UTF-8 that, without its trailing NULs, has at least 3 bytes, ':'
// second and '\' or '/' third, and names a path that `present` accepts.
[[nodiscard]] std::vector<BattlenetInstall> read_battlenet_installs(std::span<const std::uint8_t> file,
                                                                    const PathPresent& present);

// A version text as the database stores it: valid UTF-8 without trailing
// NULs, trimmed of White_Space, non-empty and printable ASCII only.
[[nodiscard]] std::optional<std::string> clean_battlenet_version(std::string_view value);

}  // namespace quorlane::detection::launchers
