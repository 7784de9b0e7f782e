// Wine hive text: the reader must take any bytes, and the registry built
// from what it read must answer opens, enumerations and queries.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/winside/registry_tree.hpp"
#include "platform/winside/wine_hive.hpp"

namespace qw = quorlane::platform::winside;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto hive = qw::parse_wine_hive(text);
  if (!hive) return 0;
  // Keys named after the top-level ones, in both views, one level down.
  std::vector<std::u16string> paths = {u""};
  for (const auto& node : hive->tree.root->subkeys) {
    paths.push_back(node->name);
    for (const auto& child : node->subkeys) paths.push_back(node->name + u"\\" + child->name);
    if (paths.size() > 64) break;
  }
  hive->tree.root_path = u"\\REGISTRY\\Machine";
  const qw::MemoryRegistry registry(hive->tree, qw::HiveTree{}, true);
  std::vector<char16_t> name(64);
  for (const std::u16string& path : paths) {
    for (const auto view : {qw::RegistryView::native, qw::RegistryView::wow64_32}) {
      auto key = registry.open_key(qw::RegistryHive::local_machine, path, view);
      if (!key) continue;
      for (std::uint32_t index = 0; index < 8; ++index) {
        std::uint32_t length = static_cast<std::uint32_t>(name.size());
        if ((*key)->enum_subkey(index, name, length) == qw::reg_no_more_items) break;
      }
      for (std::u16string_view value : {u"", u"SymbolicLinkValue", u"a"}) {
        std::uint32_t value_size = 0;
        if ((*key)->query_value(value, nullptr, nullptr, &value_size) != qw::reg_success) continue;
        std::vector<std::uint8_t> buffer(value_size);
        (void)(*key)->query_value(value, nullptr, buffer.data(), &value_size);
      }
    }
  }
  return 0;
}
