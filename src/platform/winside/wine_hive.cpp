/*
 * Parses the text of a Wine registry hive, line by line, into a tree of registry nodes. A wrong
 * first line fails the whole parse; after that, a bad line is noted as a problem, what it held is
 * dropped, and reading goes on. A key line opens a node, and the option and value lines below it
 * apply to that node, so their order matters. Key paths, value names and string data share one
 * routine for escapes. Hex data can span lines and pulls them from the same cursor as the main
 * loop, which then resumes after the last one used.
 */
#include "platform/winside/wine_hive.hpp"

#include <fmt/format.h>

#include "platform/result.hpp"
#include "platform/winside/byte_order.hpp"
#include "platform/winside/unicode.hpp"

namespace quorlane::platform::winside {

namespace {

// Once this many problems are recorded, later ones are dropped silently while parsing continues,
// so a badly damaged hive can't grow the list without bound.
constexpr std::size_t max_problems = 64;
constexpr std::string_view header_line = "WINE REGISTRY Version 2";
constexpr std::string_view relative_comment = ";; All keys relative to ";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

void skip_blanks(std::string_view line, std::size_t& pos) {
  while (pos < line.size() && is_blank(line[pos])) ++pos;
}

// `pos` is a copy here, so callers can look ahead without losing their place.
bool only_blanks_from(std::string_view line, std::size_t pos) {
  skip_blanks(line, pos);
  return pos == line.size();
}

// Code points past 0xFFFF become a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose high bits
// (0x3D) give 0xD83D and low ten bits (0x200) give 0xDE00.
void push_code_point(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

// Reads an escaped string up to its unescaped `terminator`; `pos` starts
// after the opening quote (or bracket) and ends after the terminator.
bool parse_escaped(std::string_view line, std::size_t& pos, char terminator, std::u16string& out) {
  while (pos < line.size()) {
    const char c = line[pos];
    if (c == terminator) {
      ++pos;
      return true;
    }
    if (c != '\\') {
      // The loop relies on next_code_point moving `pos` on even when it yields nothing; otherwise
      // a malformed byte would hold it here forever.
      push_code_point(out, next_code_point(line, pos).value_or(replacement_character));
      continue;
    }
    ++pos;
    // A backslash that ends the line escapes nothing and leaves no room for the terminator, so the
    // string counts as unterminated.
    if (pos >= line.size()) return false;
    const char e = line[pos];
    switch (e) {
      case 'a':
        out.push_back(7);
        ++pos;
        continue;
      case 'b':
        out.push_back(8);
        ++pos;
        continue;
      case 'e':
        out.push_back(27);
        ++pos;
        continue;
      case 'f':
        out.push_back(12);
        ++pos;
        continue;
      case 'n':
        out.push_back(10);
        ++pos;
        continue;
      case 'r':
        out.push_back(13);
        ++pos;
        continue;
      case 't':
        out.push_back(9);
        ++pos;
        continue;
      case 'v':
        out.push_back(11);
        ++pos;
        continue;
      default:
        break;
    }
    if (e == 'x') {
      ++pos;
      unsigned value = 0;
      int digits = 0;
      // Takes at most four digits, so "\x00e9f" gives the unit 0x00E9 and then a plain 'f'. The
      // value is stored as one UTF-16 unit, which lets two escapes in a row spell a surrogate
      // pair.
      while (digits < 4 && pos < line.size() && hex_digit(line[pos]) >= 0) {
        value = value * 16 + static_cast<unsigned>(hex_digit(line[pos]));
        ++pos;
        ++digits;
      }
      out.push_back(digits == 0 ? u'x' : static_cast<char16_t>(value));
      continue;
    }
    if (e >= '0' && e <= '7') {
      unsigned value = 0;
      int digits = 0;
      // Three octal digits reach at most 0777 (511), which fits one unit; "\101" gives 65, and
      // "\08" gives a zero unit followed by '8'.
      while (digits < 3 && pos < line.size() && line[pos] >= '0' && line[pos] <= '7') {
        value = value * 8 + static_cast<unsigned>(line[pos] - '0');
        ++pos;
        ++digits;
      }
      out.push_back(static_cast<char16_t>(value));
      continue;
    }
    // Any other escaped character stands for itself. This is how a backslash or the terminator
    // gets into a string, since the terminator test above never sees it.
    push_code_point(out, next_code_point(line, pos).value_or(replacement_character));
  }
  return false;
}

// Reads a hexadecimal number (at most eight digits) at `pos`.
std::optional<std::uint32_t> parse_hex_number(std::string_view line, std::size_t& pos) {
  std::uint32_t value = 0;
  int digits = 0;
  while (pos < line.size() && hex_digit(line[pos]) >= 0) {
    // A ninth digit fails even if the leading ones are zeros, so `value` can't overflow 32 bits.
    if (++digits > 8) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(hex_digit(line[pos]));
    ++pos;
  }
  if (digits == 0) return std::nullopt;
  return value;
}

// Holds the cursor and the open key between lines. It serves a single read, because read() moves
// the finished hive out.
class HiveReader {
 public:
  explicit HiveReader(std::string_view text) : text_(text) {}

  Result<WineHive> read() {
    std::string_view line;
    // The match is exact, apart from a carriage return that next_line strips; empty text fails
    // here too.
    if (!next_line(line) || line != header_line) {
      return std::unexpected(std::string("not a Wine registry hive (no \"WINE REGISTRY Version 2\" header)"));
    }
    while (next_line(line)) {
      if (line.empty()) continue;
      // Has to come before the general ';' test, which would skip this line as an ordinary
      // comment.
      if (line.starts_with(relative_comment)) {
        read_root_path(line.substr(relative_comment.size()));
      } else if (line.front() == ';') {
        continue;
      } else if (line.front() == '#') {
        read_option(line);
      } else if (line.front() == '[') {
        read_key(line);
      } else if (line.front() == '"' || line.front() == '@') {
        read_value(line);
      } else {
        problem("unrecognised line");
      }
    }
    return std::move(hive_);
  }

 private:
  bool next_line(std::string_view& line) {
    // `pos_` ends one past the text when the last line has no newline, hence ">=". A final newline
    // doesn't produce an extra empty line.
    if (pos_ >= text_.size()) return false;
    std::size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    line = text_.substr(pos_, end - pos_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos_ = end + 1;
    ++line_number_;
    return true;
  }

  void problem(std::string_view what) {
    if (hive_.problems.size() < max_problems) {
      hive_.problems.push_back(fmt::format("line {}: {}", line_number_, what));
    }
  }

  void read_root_path(std::string_view rest) {
    std::size_t pos = 0;
    std::u16string path;
    // The comment is not quoted; read its escapes up to the end of the line.
    const std::string terminated = std::string(rest) + '\n';
    // parse_escaped succeeds only on meeting its terminator, and a line holds no newline of its
    // own, so the added one marks the end.
    if (!parse_escaped(terminated, pos, '\n', path)) return;
    while (!path.empty() && path.back() == u'\\') path.pop_back();
    if (!path.empty() && path.front() != u'\\') path.insert(path.begin(), u'\\');
    hive_.tree.root_path = std::move(path);
  }

  void read_option(std::string_view line) {
    if (line.starts_with("#arch=")) {
      if (current_) {
        problem("#arch inside a key");
      } else {
        hive_.arch = std::string(line.substr(6));
      }
    } else if (line == "#link") {
      if (current_) {
        // Only sets a flag; the target comes from a later value line, so "#link" must stand before
        // that value.
        current_is_link_ = true;
      } else {
        problem("#link outside a key");
      }
    }
    // #time and #class carry nothing that the registry calls answer.
  }

  void read_key(std::string_view line) {
    // Cleared before parsing, so that values under a rejected key line are reported as outside a
    // key and don't land in the previous one.
    current_ = nullptr;
    current_is_link_ = false;
    std::size_t pos = 1;
    std::u16string path;
    if (!parse_escaped(line, pos, ']', path)) {
      problem("unterminated key name");
      return;
    }
    skip_blanks(line, pos);
    while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') ++pos;
    if (!only_blanks_from(line, pos)) {
      problem("unexpected text after key name");
      return;
    }
    std::shared_ptr<RegistryNode> node = hive_.tree.root;
    std::size_t start = 0;
    // Walks the path piece by piece from the root, skipping empty pieces. For "Software\Wine" the
    // pieces start at 0 and 9, and `start` then becomes 14, past the size of 13, which ends the
    // loop.
    while (start <= path.size()) {
      std::size_t end = path.find(u'\\', start);
      if (end == std::u16string::npos) end = path.size();
      if (end > start) node = node->ensure_subkey(std::u16string_view(path).substr(start, end - start));
      start = end + 1;
    }
    if (node == hive_.tree.root) {
      problem("empty key name");
      return;
    }
    current_ = node;
  }

  void read_value(std::string_view line) {
    if (!current_) {
      problem("value outside a key");
      return;
    }
    RegistryValue value;
    std::size_t pos = 1;
    // For '@' the name stays empty and `pos` is already just past the sign; for a quoted name, 1
    // is the first character after the quote.
    if (line.front() == '"' && !parse_escaped(line, pos, '"', value.name)) {
      problem("unterminated value name");
      return;
    }
    if (pos >= line.size() || line[pos] != '=') {
      problem("missing '=' after value name");
      return;
    }
    ++pos;
    if (!read_data(line, pos, value)) return;
    if (current_is_link_ && value.type == reg_link && compare_names(value.name, u"SymbolicLinkValue") == 0) {
      // Decoded before the value is moved into the node below, where it is kept as an ordinary
      // value as well.
      current_->link_target = utf16le_units(value.data);
    }
    current_->set_value(std::move(value));
  }

  bool read_data(std::string_view line, std::size_t pos, RegistryValue& value) {
    const std::string_view rest = line.substr(pos);
    if (rest.starts_with("\"")) {
      value.type = reg_sz;
      return read_string_data(line, pos + 1, value);
    }
    if (rest.starts_with("str(")) {
      pos += 4;
      const auto type = parse_hex_number(line, pos);
      // The type is hexadecimal, so "str(10)" means 16. Stepping over the three characters checked
      // here puts `pos` just after the opening quote.
      if (!type || line.substr(pos).substr(0, 3) != "):\"") {
        problem("malformed str() value");
        return false;
      }
      value.type = *type;
      return read_string_data(line, pos + 3, value);
    }
    if (rest.starts_with("dword:")) {
      pos += 6;
      const auto number = parse_hex_number(line, pos);
      if (!number || !only_blanks_from(line, pos)) {
        problem("malformed dword value");
        return false;
      }
      value.type = reg_dword;
      // Stored low byte first: "dword:0000000a" becomes 0a 00 00 00.
      for (int shift = 0; shift < 32; shift += 8)
        value.data.push_back(static_cast<std::uint8_t>(*number >> shift));
      return true;
    }
    if (rest.starts_with("hex:")) {
      value.type = reg_binary;
      return read_hex_data(line, pos + 4, value);
    }
    if (rest.starts_with("hex(")) {
      pos += 4;
      const auto type = parse_hex_number(line, pos);
      if (!type || line.substr(pos).substr(0, 2) != "):") {
        problem("malformed hex() value");
        return false;
      }
      value.type = *type;
      return read_hex_data(line, pos + 2, value);
    }
    problem("unknown value data");
    return false;
  }

  bool read_string_data(std::string_view line, std::size_t pos, RegistryValue& value) {
    std::u16string units;
    if (!parse_escaped(line, pos, '"', units)) {
      problem("unterminated string value");
      return false;
    }
    if (!only_blanks_from(line, pos)) {
      problem("unexpected text after string value");
      return false;
    }
    value.data = utf16le_bytes(units, true);
    return true;
  }

  // Comma-separated bytes; a '\' at the end of a line continues the list on
  // the next line.
  bool read_hex_data(std::string_view line, std::size_t pos, RegistryValue& value) {
    while (true) {
      skip_blanks(line, pos);
      // The end of a line without a continuation ends the data, so an empty list and a trailing
      // comma are both accepted.
      if (pos >= line.size()) return true;
      if (line[pos] == '\\' && only_blanks_from(line, pos + 1)) {
        // Replaces this function's own copy of the line but advances the shared cursor, so read()
        // won't see the continuation lines again.
        if (!next_line(line)) {
          problem("hex data continued past the end of the file");
          return false;
        }
        pos = 0;
        continue;
      }
      const int high = hex_digit(line[pos]);
      if (high < 0) {
        problem("malformed hex data");
        return false;
      }
      unsigned byte = static_cast<unsigned>(high);
      ++pos;
      // A byte may have one digit: "a,0b" gives 0x0a and 0x0b. A third digit is refused by the
      // separator check below.
      if (pos < line.size() && hex_digit(line[pos]) >= 0) {
        byte = byte * 16 + static_cast<unsigned>(hex_digit(line[pos]));
        ++pos;
      }
      value.data.push_back(static_cast<std::uint8_t>(byte));
      skip_blanks(line, pos);
      if (pos < line.size() && line[pos] == ',') {
        ++pos;
      } else if (pos < line.size() && !(line[pos] == '\\' && only_blanks_from(line, pos + 1))) {
        problem("malformed hex data");
        return false;
      }
    }
  }

  // A view, not a copy: the caller's text must outlive the reader.
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_number_ = 0;
  WineHive hive_;
  // Null until a key line has been accepted, and again after one is rejected.
  std::shared_ptr<RegistryNode> current_;
  bool current_is_link_ = false;
};

}  // namespace

// An error result means the header didn't match; other trouble is found in the hive's `problems`,
// which callers must look at themselves.
Result<WineHive> parse_wine_hive(std::string_view text) { return HiveReader(text).read(); }

}  // namespace quorlane::platform::winside
