/*
 * Keeps variables as a list of name and value pairs that is searched from the front.
 */
#include "platform/fake/fake_environment.hpp"

#include <algorithm>

namespace quorlane::platform::winside {

void FakeEnvironment::put(std::string_view name, EnvValue value) {
  // Removing the old entry first keeps one per name: after Path and then PATH, only PATH is left.
  // Otherwise get() would find the older value.
  unset(name);
  values_.emplace_back(std::string(name), std::move(value));
}

void FakeEnvironment::set(std::string_view name, std::string_view value) {
  put(name, {EnvState::unicode, std::string(value)});
}

void FakeEnvironment::set_not_unicode(std::string_view name, std::string_view rendering) {
  put(name, {EnvState::not_unicode, std::string(rendering)});
}

void FakeEnvironment::unset(std::string_view name) {
  std::erase_if(values_, [&](const auto& entry) { return env_names_equal(entry.first, name); });
}

EnvValue FakeEnvironment::get(std::string_view name) const {
  for (const auto& [known, value] : values_) {
    if (env_names_equal(known, name)) return value;
  }
  return {};
}

}  // namespace quorlane::platform::winside
