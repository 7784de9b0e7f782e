#pragma once
// An environment for tests: exactly the variables that were set, names
// compared without regard to case; nothing comes from the real environment.

#include <string>
#include <utility>
#include <vector>

#include "platform/winside/environment.hpp"

namespace quorlane::platform::winside {

class FakeEnvironment final : public Environment {
 public:
  void set(std::string_view name, std::string_view value);
  // A value that is not valid Unicode; `rendering` is what EnvValue::text
  // carries for it.
  void set_not_unicode(std::string_view name, std::string_view rendering = "\xEF\xBF\xBD");
  void unset(std::string_view name);

  [[nodiscard]] EnvValue get(std::string_view name) const override;

 private:
  void put(std::string_view name, EnvValue value);
  std::vector<std::pair<std::string, EnvValue>> values_;
};

}  // namespace quorlane::platform::winside
