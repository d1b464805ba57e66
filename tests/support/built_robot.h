// The daemon's robot client as this build makes it: each send in the build's robot-send helper.
#pragma once

#include <memory>
#include <string>

#include "alarm/robot_process.h"

namespace gw::test {

inline const std::string kRobotSendPath = GATEWARDEN_BINARY_DIR "/lib/gatewarden/robot-send";

inline Result<std::unique_ptr<RobotClient>> NewBuiltRobotClient(RobotSettings settings,
                                                                Clock& clock) {
  return NewRobotProcessClient(std::move(settings), RobotProcessOptions{kRobotSendPath}, clock);
}

}  // namespace gw::test
