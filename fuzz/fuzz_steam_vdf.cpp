// The reader of Steam's text files (libraryfolders.vdf, app manifests).
// Besides crashes, leaks and undefined behaviour it checks that
//   - the lines are the text's own bytes cut at every '\n', and the pieces
//     of a line are not empty; in a line without a backslash (no escape to
//     decode) they are parts of it that hold no '"';
//   - on ASCII text without a backslash, the library folders (both forms)
//     and the manifest map are what a plain split at '\n' and '"' with ASCII
//     white space gives;
//   - a manifest's record carries the app id and install folder it names.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "detection/launchers/steam.hpp"
#include "platform/fake/fake_files.hpp"

namespace ql = quorlane::detection::launchers;

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

bool ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// White space in ASCII as Unicode names it: tab to carriage return, blank.
bool white(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && white(text.front())) text.remove_prefix(1);
  while (!text.empty() && white(text.back())) text.remove_suffix(1);
  return text;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == at) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

struct PlainPiece {
  std::string_view text;
  bool quoted = false;
};

// The non-blank parts of a line split at '"'; every second one is quoted.
std::vector<PlainPiece> plain_pieces(std::string_view line) {
  std::vector<PlainPiece> pieces;
  const auto parts = split(line, '"');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!trimmed(parts[i]).empty()) pieces.push_back({parts[i], i % 2 == 1});
  }
  return pieces;
}

bool digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The ASCII readings of a file: library folders and the manifest map.
void check_plain_reading(std::string_view text) {
  std::vector<std::string> folders;
  std::map<std::string, std::string> manifest;
  int depth = 0;
  for (const std::string_view raw : split(text, '\n')) {
    const std::string_view line = trimmed(raw);
    const auto pieces = plain_pieces(line);
    const bool path_line = lowered(line).starts_with("\"path\"");
    const bool numbered =
        depth == 1 && pieces.size() >= 2 && pieces[0].quoted && pieces[1].quoted && digits(pieces[0].text);
    if ((path_line || numbered) && pieces.size() >= 2) folders.emplace_back(pieces[1].text);
    if (line.starts_with('"') && pieces.size() >= 2)
      manifest.insert_or_assign(lowered(pieces[0].text), std::string(pieces[1].text));
    for (const PlainPiece& piece : pieces) {
      if (piece.quoted) continue;
      for (const char c : piece.text) depth += c == '{' ? 1 : c == '}' ? -1 : 0;
      if (depth < 0) depth = 0;
    }
  }
  check(ql::steam_library_folders(text) == folders);
  check(ql::read_steam_manifest(text) == manifest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto lines = ql::steam_lines(text);
  std::size_t breaks = 0;
  for (const char c : text) breaks += c == '\n' ? 1 : 0;
  check(lines.size() == breaks + 1);
  for (const std::string_view line : lines) {
    check(inside(line, text) && line.find('\n') == std::string_view::npos);
    const bool escapes = line.find('\\') != std::string_view::npos;
    for (const std::string& piece : ql::steam_quoted_pieces(line)) {
      check(!piece.empty());
      if (!escapes) check(line.find(piece) != std::string_view::npos && piece.find('"') == std::string::npos);
    }
  }
  if (ascii(text) && text.find('\\') == std::string_view::npos) check_plain_reading(text);
  (void)ql::steam_library_folders(text);

  const auto manifest = ql::read_steam_manifest(text);
  quorlane::platform::winside::FakeFileSystem files;
  files.add_directory(R"(C:\Steam\steamapps\common)");
  const auto record = ql::steam_manifest_record(files, R"(C:\Steam\steamapps\common)", text, "steam");
  const auto app_id = manifest.find("appid");
  const auto install = manifest.find("installdir");
  check(record.has_value() == (app_id != manifest.end() && install != manifest.end()));
  if (record) {
    check(record->external_ids.at("steamAppId") == app_id->second);
    check(record->install_dir.has_value() && record->install_dir->ends_with(install->second));
  }
  return 0;
}
