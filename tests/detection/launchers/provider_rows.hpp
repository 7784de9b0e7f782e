#pragma once
// The program's provider rows as the launcher tests use them: a row's scan
// (its scanner with the row's facts: its source, its uninstall words), a
// row's uninstall words and the uninstall scan under the row's source.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "detection/providers/provider_table.hpp"

namespace quorlane::testing {

inline const detection::providers::ProviderDescriptor& provider_row(std::string_view provider_id) {
  const detection::providers::ProviderDescriptor* row = detection::providers::find_provider(provider_id);
  if (row == nullptr) throw std::logic_error("no provider row " + std::string(provider_id));
  return *row;
}

inline std::vector<detection::providers::KnownGame> row_scan(
    std::string_view provider_id, const detection::providers::ScanContext& context) {
  return provider_row(provider_id).scan(context);
}

inline const detection::launchers::UninstallFilter& uninstall_of(std::string_view provider_id) {
  const detection::launchers::UninstallFilter* words = provider_row(provider_id).uninstall;
  if (words == nullptr) throw std::logic_error("no uninstall words in row " + std::string(provider_id));
  return *words;
}

inline std::vector<detection::providers::KnownGame> uninstall_scan(
    std::string_view provider_id, const platform::winside::WindowsSide& windows) {
  return detection::launchers::scan_uninstall_registry(windows, provider_row(provider_id).source,
                                                       uninstall_of(provider_id));
}

}  // namespace quorlane::testing
