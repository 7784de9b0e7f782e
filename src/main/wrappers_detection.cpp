/*
 * Answers the detection commands by handing decoded parameters to the detection bodies and
 * replying with what they return. The snapshot and readiness commands read the managed
 * DetectionState directly, while the others work on the services that detection_services gives for
 * the application. A state or argument that cannot be had is answered as an error before the body
 * runs.
 */
#include "main/wrappers_detection.hpp"

#include "detection/commands.hpp"
#include "main/detection_host.hpp"
#include "main/wrappers.hpp"

namespace quorlane::main_app {

void wrap_detection_snapshot(framework::CommandCall& call) {
  CallArgs args(call);
  auto state = args.state<detection::DetectionState>("state");
  if (!state) return fail(call, state.error());
  reply(call, detection::detection_snapshot(**state));
}

void wrap_detection_is_ready(framework::CommandCall& call) {
  CallArgs args(call);
  auto state = args.state<detection::DetectionState>("state");
  if (!state) return fail(call, state.error());
  reply(call, detection::detection_is_ready(**state));
}

// Blocks the calling thread for the whole build, as the command is defined.
void wrap_detection_rescan_now(framework::CommandCall& call) {
  CallArgs args(call);
  reply(call, detection::detection_rescan_now(*detection_services(args.app())));
}

void wrap_detection_debug_dump(framework::CommandCall& call) {
  CallArgs args(call);
  // The state serves only as a precondition here; the dump itself is built from the services.
  auto state = args.state<detection::DetectionState>("state");
  if (!state) return fail(call, state.error());
  reply(call, detection::detection_debug_dump(*detection_services(args.app())));
}

void wrap_detection_identify_unknown(framework::CommandCall& call) {
  CallArgs args(call);
  auto id = args.arg<std::string>("id");
  if (!id) return fail(call, id.error());
  // Decoded after id, so when both are bad the answer carries the error for id.
  auto name = args.arg<std::string>("name");
  if (!name) return fail(call, name.error());
  reply(call, detection::detection_identify_unknown(*detection_services(args.app()), *id, *name));
}

}  // namespace quorlane::main_app
