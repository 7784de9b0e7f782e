#pragma once
// The wrappers of the five detection commands (see wrappers.hpp for the form).

#include "framework/call.hpp"

namespace quorlane::main_app {

void wrap_detection_snapshot(framework::CommandCall& call);
void wrap_detection_is_ready(framework::CommandCall& call);
void wrap_detection_rescan_now(framework::CommandCall& call);
void wrap_detection_debug_dump(framework::CommandCall& call);
void wrap_detection_identify_unknown(framework::CommandCall& call);

}  // namespace quorlane::main_app
