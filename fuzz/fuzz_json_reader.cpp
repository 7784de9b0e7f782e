// Fuzzes the strict JSON reader, the record readers and the writer.
// Besides crashes, leaks and undefined behaviour it checks that
//   - what parse_json accepts is also accepted by skip_value, and its compact
//     and pretty texts read back to the same value;
//   - the parsed value built again member by member (last member first),
//     and a copy of that, equal it and write the same text;
//   - a reading that keeps big integers (command arguments) gives the same
//     value as parse_json once they are floats again;
//   - a record read from text (or from the parsed value) writes a text that
//     reads back to the same record;
//   - the block scanners of string bodies find what a byte-by-byte scan of
//     the same bytes finds, and the writer's string text of the input's
//     bytes is what escaping them one by one gives.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/utf8.hpp"
#include "wire/reader.hpp"
#include "wire/record.hpp"
#include "wire/string_scan.hpp"
#include "wire/writer.hpp"

namespace probe {

using namespace quorlane::wire;

enum class Mode { raw, zip };

inline auto wire_enum(Tag<Mode>) {
  return enumeration<Mode>("Mode", {{"raw", Mode::raw}, {"zip", Mode::zip}});
}

struct Part {
  std::string id;
  std::optional<std::uint16_t> port;
};

inline auto wire_record(Tag<Part>) {
  return record<Part>("Part", required("id", &Part::id), defaulted("port", &Part::port));
}

struct Probe {
  std::string id;
  std::optional<std::string> name;
  std::uint32_t count = 0;
  std::optional<std::int64_t> at;
  float confidence = 0;
  std::vector<std::string> names;
  std::map<std::string, std::string> ids;
  Mode mode = Mode::raw;
  std::optional<Json> extra;
  std::vector<Part> parts;
};

inline auto wire_record(Tag<Probe>) {
  return record<Probe>("Probe", required("id", &Probe::id), optional("name", &Probe::name),
                       defaulted("count", &Probe::count), defaulted("at", &Probe::at),
                       defaulted("confidence", &Probe::confidence), defaulted("names", &Probe::names),
                       defaulted("ids", &Probe::ids), defaulted("mode", &Probe::mode, Mode::raw),
                       defaulted("extra", &Probe::extra), defaulted("parts", &Probe::parts));
}

// A record that reads back to the same text after writing.
void check_round_trip(const Probe& record) {
  if (!std::isfinite(record.confidence)) return;  // written as null, which no reader takes back
  const std::string text = to_json(record);
  auto back = read_text<Probe>(text);
  if (!back || to_json(*back) != text) std::abort();
  auto pretty = read_text<Probe>(to_json(record, Layout::pretty));
  if (!pretty || to_json(*pretty) != text) std::abort();
}

// The scanners on the input's bytes against a byte at a time.
void check_scanners(std::string_view text) {
  std::size_t stop = 0;
  bool high = false;
  while (stop < text.size()) {
    const auto c = static_cast<unsigned char>(text[stop]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    high = high || c >= 0x80;
    ++stop;
  }
  bool ascii = false;
  const char* end = text.data() + text.size();
  if (quorlane::wire::find_string_stop(text.data(), end, ascii) != text.data() + stop || ascii == high)
    std::abort();
  const std::string_view run = text.substr(0, stop);
  std::size_t valid = 0;
  while (valid < run.size()) {
    const std::size_t length = quorlane::platform::utf8_sequence_length(run, valid);
    if (length == 0) break;
    valid += length;
  }
  if (quorlane::wire::find_invalid_utf8(run.data(), run.data() + run.size()) != run.data() + valid)
    std::abort();
  // The whole input as one run, as a string without stop bytes would be.
  valid = 0;
  while (valid < text.size()) {
    const std::size_t length = quorlane::platform::utf8_sequence_length(text, valid);
    if (length == 0) break;
    valid += length;
  }
  if (quorlane::wire::find_invalid_utf8(text.data(), end) != text.data() + valid) std::abort();
}

// JSON string text of any bytes, a byte or sequence at a time.
std::string byte_by_byte_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      const int length = utf8_sequence(p, end);
      if (length > 0) {
        out.append(p, static_cast<std::size_t>(length));
        p += length;
      } else {
        out.append("\xEF\xBF\xBD");
        p += -length;
      }
      continue;
    }
    ++p;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// `value` made again through the changing side of the value's interface,
// the members of each object added from the last to the first.
Json rebuilt(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value.elements()) out.push_back(rebuilt(element));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    const auto members = value.members();
    for (auto member = members.rbegin(); member != members.rend(); ++member)
      out[member->key()] = rebuilt(member->value());
    return out;
  }
  return value;
}

void check_rebuilt(const Json& value) {
  const Json built = rebuilt(value);
  const Json copy = built;
  const std::string text = dump_json(value);
  if (built != value || copy != value || dump_json(built) != text || dump_json(copy) != text) std::abort();
}

void check_string_writer(std::string_view text) {
  std::string written;
  append_json_string(written, text);
  if (written != byte_by_byte_string(text)) std::abort();
}

}  // namespace probe

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorlane::wire;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  probe::check_scanners(text);
  probe::check_string_writer(text);

  auto value = parse_json(text);
  TextReader skipper(text);
  const bool skipped = skipper.skip_value().has_value() && skipper.finish().has_value();
  if (value) {
    if (!skipped) std::abort();
    for (const Layout layout : {Layout::compact, Layout::pretty}) {
      auto again = parse_json(dump_json(*value, layout));
      if (!again || *again != *value) std::abort();
    }
    probe::check_rebuilt(*value);
    if (auto from_value = read_value<probe::Probe>(*value)) probe::check_round_trip(*from_value);
  }

  TextReader keeping(text);
  keeping.keep_big_integers();
  auto kept = keeping.read_json();
  if (kept && keeping.finish()) {
    const ValueReader marked(*kept, true);
    auto plain = marked.read_json();
    if (keeping.big_integers_kept() == 0 && (!value || *kept != *value)) std::abort();
    if (plain.has_value() != value.has_value() || (plain && *plain != *value)) std::abort();
    ValueReader reader(*kept, true);
    probe::Probe from_marked;
    if (Codec<probe::Probe>::read(reader, from_marked)) probe::check_round_trip(from_marked);
  } else if (value) {
    std::abort();
  }

  if (auto from_text = read_text<probe::Probe>(text)) probe::check_round_trip(*from_text);
  (void)read_text<std::vector<probe::Part>>(text);
  return 0;
}
