#include "main/wrappers.hpp"

#include <chrono>
#include <fmt/format.h>

#include "detection/detection_state.hpp"
#include "detection/providers/provider_commands.hpp"
#include "main/system_services.hpp"
#include "platform/clock.hpp"
#include "state/app_state.hpp"

namespace quorlane::main_app {

std::string CallArgs::state_missing_text(std::string_view key) const {
  return fmt::format("state for key `{}` of command `{}` is not registered with the application", key, call_.name);
}

const wire::CommandArgs* CallArgs::arguments(std::string_view key) {
  if (parsed_) return &*parsed_;
  if (call_.payload.is_bytes()) {
    parsed_.emplace(wire::RawBytes{*call_.payload.bytes});
    return &*parsed_;
  }
  auto parsed = wire::CommandArgs::parse(call_.payload.json);
  if (!parsed) {
    parse_error_ = wire::invalid_args_text(key, call_.name, parsed.error());
    return nullptr;
  }
  parsed_.emplace(std::move(*parsed));
  return &*parsed_;
}

// The renderer answered the watchdog's ping. Never fails: a poisoned lock
// stores nothing and the answer is null all the same.
void wrap_watchdog_pong(framework::CommandCall& call) {
  CallArgs args(call);
  auto state = args.state<state::AppState>("state");
  if (!state) return fail(call, state.error());
  state::record_watchdog_pong(**state, std::chrono::steady_clock::now());
  reply_null(call);
}

// Takes the icon's kind and path and, on this platform, extracts nothing.
void wrap_providers_extract_icon(framework::CommandCall& call) {
  CallArgs args(call);
  auto kind = args.arg<std::string>("kind");
  if (!kind) return fail(call, kind.error());
  auto path = args.arg<std::string>("path");
  if (!path) return fail(call, path.error());
  reply_null(call);
}

// The catalogue commands read the detection service's catalogue through a
// copy taken under its lock (empty while the lock is poisoned); all probing
// runs on the copy with no lock held.

void wrap_providers_status(framework::CommandCall& call) {
  CallArgs args(call);
  const auto catalog = detection::copy_catalog(args.app().state<detection::DetectionState>());
  reply(call, detection::providers::providers_status(windows_side(), catalog));
}

void wrap_providers_list_games(framework::CommandCall& call) {
  CallArgs args(call);
  auto& state = args.app().state<detection::DetectionState>();
  auto provider_id = args.arg<std::string>("providerId");
  if (!provider_id) return fail(call, provider_id.error());
  const auto catalog = detection::copy_catalog(state);
  reply(call, detection::providers::providers_list_games(windows_side(), catalog, *provider_id));
}

// The catalogue is consulted only to accept a game id that holds
// characters outside its launcher's id characters.
void wrap_providers_launch(framework::CommandCall& call) {
  CallArgs args(call);
  auto request = args.arg<detection::providers::LaunchRequest>("request");
  if (!request) return fail(call, request.error());
  const auto catalog = detection::copy_catalog(args.app().state<detection::DetectionState>());
  const detection::providers::LaunchServices services{windows_side(), system_opener(), system_children(),
                                                      platform::system_clock()};
  reply(call, detection::providers::providers_launch(*request, catalog, services));
}

}  // namespace quorlane::main_app
