/*
 * Writes and recognises the error text of a keyring that ran out of time, both through one shared
 * phrase.
 */
#include "platform/data_protection.hpp"

#include <fmt/format.h>

namespace quorlane::platform {

namespace {
constexpr std::string_view kUnanswered = "the keyring (Secret Service) did not answer within ";
}  // namespace

std::string keyring_unanswered_text(std::chrono::milliseconds bound) {
  // Whole seconds, cut down: 2500 ms reads as "2 s".
  return fmt::format("{}{} s", kUnanswered, std::chrono::duration_cast<std::chrono::seconds>(bound).count());
}

bool is_keyring_unanswered(std::string_view error) {
  return error.find(kUnanswered) != std::string_view::npos;
}

}  // namespace quorlane::platform
