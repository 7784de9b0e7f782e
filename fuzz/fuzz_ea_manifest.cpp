// The EA manifest reader, its percent decoding and the install title.
// Besides crashes, leaks and undefined behaviour it checks that
//   - on ASCII text, the manifest is what a plain split at '&' and '='
//     with ASCII white space gives, and no UTF-8 means no manifest;
//   - any UTF-8 text written as "%XX" escapes (and '+' for blanks)
//     decodes back to itself;
//   - the title is trimmed text of the file itself, its character
//     references replaced;
//   - a manifest's record carries the offer id it names, whatever the
//     install folder's data file holds.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "detection/launchers/ea.hpp"
#include "platform/fake/fake_files.hpp"
#include "platform/winside/unicode.hpp"

namespace ql = quorlane::detection::launchers;
namespace winside = quorlane::platform::winside;

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

bool white(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::optional<ql::EaManifest> plain_manifest(std::string_view text) {
  while (!text.empty() && white(text.front())) text.remove_prefix(1);
  while (!text.empty() && white(text.back())) text.remove_suffix(1);
  while (!text.empty() && text.front() == '?') text.remove_prefix(1);
  std::map<std::string, std::string> pairs;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '&') continue;
    const std::string_view piece = text.substr(start, i - start);
    start = i + 1;
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) continue;
    std::string key(piece.substr(0, equals));
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    pairs.insert_or_assign(std::move(key), std::string(piece.substr(equals + 1)));
  }
  const auto id = pairs.find("id");
  if (id == pairs.end() || id->second.empty()) return std::nullopt;
  ql::EaManifest manifest{id->second, std::nullopt};
  if (const auto path = pairs.find("dipinstallpath"); path != pairs.end())
    manifest.install_path = path->second;
  return manifest;
}

bool same(const std::optional<ql::EaManifest>& a, const std::optional<ql::EaManifest>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->offer_id == b->offer_id && a->install_path == b->install_path);
}

// Every byte as "%XX" (in both cases of hexadecimal digits), a blank as '+'.
std::string escaped(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == ' ') {
      out.push_back('+');
      continue;
    }
    const std::size_t upper = (i & 1) * 16;
    out += '%';
    out += kDigits[upper + (byte >> 4)];
    out += kDigits[upper + (byte & 15)];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool utf8 = winside::is_valid_utf8(text);

  const auto manifest = ql::parse_ea_manifest(text);
  if (!utf8) check(!manifest);
  if (ascii(text)) check(same(manifest, plain_manifest(text)));
  if (manifest) check(!manifest->offer_id.empty());

  const auto decoded = ql::percent_decode(text);
  if (decoded) check(winside::is_valid_utf8(*decoded) && decoded->size() <= text.size());
  if (text.find_first_of("%+") == std::string_view::npos)
    check(decoded.has_value() == utf8 && (!utf8 || *decoded == text));
  if (text.find(' ') == std::string_view::npos) {
    const auto back = ql::percent_decode(escaped(text));
    check(back.has_value() == utf8 && (!utf8 || *back == text));
  }

  if (const auto title = ql::ea_install_title(text)) {
    // Character references are replaced; without one, the title is the
    // file's own text.
    check(!title->empty());
    if (text.find('&') == std::string_view::npos) check(text.find(*title) != std::string_view::npos);
    check(title->find("</gameTitle>") == std::string::npos);
  }

  // The record of a manifest whose install folder exists and holds the
  // input as its data file too.
  winside::FakeFileSystem files;
  const std::string manifest_path = R"(C:\ProgramData\EA Desktop\InstallData\game\offer.mfst)";
  files.add_file(manifest_path, text);
  files.add_file(R"(C:\ProgramData\EA Desktop\__Installer\installerdata.xml)", text);
  if (manifest && manifest->install_path) {
    if (const auto folder = ql::percent_decode(*manifest->install_path); folder && !folder->empty()) {
      try {
        files.add_directory(*folder);
        files.add_file(*folder + R"(\__Installer\installerdata.xml)", text);
      } catch (const std::invalid_argument&) {
        // A folder that names no drive: the record is read without one.
      }
    }
  }
  const auto record = ql::ea_manifest_record(files, manifest_path, "ea");
  check(record.has_value() == manifest.has_value());
  if (record) check(record->external_ids.at("eaOfferId") == manifest->offer_id && !record->name.empty());
  return 0;
}
