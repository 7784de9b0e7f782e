// Amazon Games' fuel.json reader, which takes out a byte-order mark at the
// start and the commas before '}' and ']' that the app writes. Besides
// crashes, leaks and undefined behaviour it checks that
//   - whatever strict JSON reads, the reader reads alike (the leniency
//     only ever adds files, it never changes a record);
//   - the text it hands the JSON reader is never longer than the file, and
//     a file without a mark and without commas is handed on unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "detection/launchers/amazon.hpp"
#include "wire/record.hpp"

namespace ql = quorlane::detection::launchers;

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = ql::fuel_text_as_json(bytes);
  check(text.size() <= bytes.size());
  if (!bytes.starts_with("\xEF\xBB\xBF") && bytes.find(',') == std::string_view::npos) check(text == bytes);
  const auto lenient = ql::parse_fuel_manifest(bytes);
  const auto strict = quorlane::wire::read_text<ql::FuelManifest>(bytes);
  if (strict) check(lenient && *lenient == *strict);
  return 0;
}
