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

// The refusal of a command line that names no mode ("--help" included): the program prints Usage()
// and exits with status 2, starting nothing.
inline constexpr ErrorKind kErrUsage{"unknown command line"};

// The program's usage text, one mode a line.
std::string_view Usage();

// Dispatches the arguments after the program's name. Options match byte for byte; no argument at all
// runs the service, and any other command line that is not one of the modes fails with kErrUsage.
Status run(const std::vector<std::string>& args, const Modes& modes);

// The modes of this build.
Modes ProgramModes();


}  // namespace norva::backendcmd
