#pragma once
// The back-end program's command line: six one-shot modes and the long-running service.

#include <functional>
#include <string>
#include <vector>

#include "common/platform/base/result.h"

namespace norva::backendcmd {

// What each mode runs. The two-argument modes get the deployment id and the node device id as given.
struct Modes {
  std::function<Status()> service;
  std::function<Status()> release_info;
  std::function<Status()> migration_info;
  std::function<Status()> verify_update_release;
  std::function<Status(const std::string& deployment_id, const std::string& node_device_id)> verify_update_command;
  std::function<Status(const std::string& deployment_id, const std::string& node_device_id)>
      verify_update_command_recovery;
  std::function<Status(const std::string& deployment_id, const std::string& node_device_id)> remote_update_control;
};

// Dispatches the arguments after the program's name. Options match byte for byte; anything that is
// not one of the modes runs the service.
Status run(const std::vector<std::string>& args, const Modes& modes);

// The modes of this build.
Modes ProgramModes();

}  // namespace norva::backendcmd
