// What the mobile runtime reads from outside: the published runtime manifest,
// installed.json, and the names inside a downloaded archive and the paths an
// asset names, which must never lead out of their folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mobile/assets/path_rules.hpp"
#include "mobile/assets/records.hpp"

namespace {

using namespace quorlane::mobile::assets;

// An accepted relative path stays below its folder.
void require_confined(const std::filesystem::path& path) {
  if (path.is_absolute() || path.has_root_path()) std::abort();
  for (const auto& part : path) {
    if (part == ".." || part == ".") std::abort();
    for (const char c : part.string()) {
      if (static_cast<unsigned char>(c) < 0x20) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto manifest = deserialize_runtime_manifest(text)) {
    for (const AssetSpec& asset : manifest->assets) (void)applies_to_this_platform(asset);
  }
  if (auto installed = deserialize_installed_manifest(text)) {
    // What is read is written back and reads as the same record.
    auto again = deserialize_installed_manifest(serialize_installed_manifest(*installed));
    if (!again || !(*again == *installed)) std::abort();
  }
  std::filesystem::path entry;
  if (!refuse_entry_name(text, entry)) require_confined(entry);
  if (auto folder = checked_extract_to(text)) {
    require_confined(*folder);
    if (is_reserved_runtime_name(folder->begin()->string())) std::abort();
  }
  if (auto file = checked_entry_file(text)) require_confined(*file);
  (void)check_asset_id(text);
  return 0;
}
