#pragma once
// The program's log on standard error begins each of its lines with the
// local time, "HH:MM:SS.mmm ". Tests that compare what a program said take
// that off and compare the texts.

#include <regex>
#include <string>

namespace quorlane::testing {

// The text with the time stamp at the start of each line removed.
inline std::string unstamped(const std::string& text) {
  static const std::regex stamp(R"((^|\n)\d\d:\d\d:\d\d\.\d\d\d )");
  return std::regex_replace(text, stamp, "$1");
}

}  // namespace quorlane::testing
