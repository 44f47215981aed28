/*
 * Maps a command line to one callback of Modes and returns the Status of that callback. run only
 * chooses, so a caller can pass callbacks of its own, while ProgramModes binds them to the
 * edgeruntime functions and the standard streams. A wrong number of ids and an unknown command
 * line give different errors, which lets the caller answer them differently.
 */
#include "backend/cmd/norva-edge-backend/entry.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "backend/edgeruntime/migration_info.h"
#include "backend/edgeruntime/runtime.h"
#include "backend/edgeruntime/remote_update_control.h"
#include "backend/edgeruntime/signals.h"
#include "backend/edgeruntime/update_modes.h"

namespace norva::backendcmd {

namespace entry {
// Not kErrUsage, so main logs it and exits with 1 instead of printing the usage.
Status InvalidUpdateCommand() { return Fail(Error::New("EDGE_UPDATE_COMMAND_INVALID")); }
}  // namespace entry

Status run(const std::vector<std::string>& args, const Modes& modes) {
  const std::size_t n = args.size();
  if (n >= 1 && args[0] == "--verify-update-command-recovery") {
    // n counts the option itself, so 3 means the option and two ids;
    // "--verify-update-command-recovery dep" has n = 2 and is refused. The ids are passed on
    // unchecked.
    if (n != 3) return entry::InvalidUpdateCommand();
    return modes.verify_update_command_recovery(args[1], args[2]);
  }
  if (n >= 1 && args[0] == "--remote-update-control") {
    if (n != 3) return entry::InvalidUpdateCommand();
    return modes.remote_update_control(args[1], args[2]);
  }
  // The whole argument is compared, so this doesn't catch the longer "-recovery" option.
  if (n >= 1 && args[0] == "--verify-update-command") {
    if (n != 3) return entry::InvalidUpdateCommand();
    return modes.verify_update_command(args[1], args[2]);
  }
  // These options must stand alone: "--release-info extra" has n = 2 and falls through to the
  // usage error.
  if (n == 1) {
    if (args[0] == "--release-info") return modes.release_info();
    if (args[0] == "--migration-info") return modes.migration_info();
    if (args[0] == "--verify-update-release") return modes.verify_update_release();
  }
  // Only an empty command line starts the service, so a mistyped option can't.
  if (n == 0) return modes.service();
  return Fail(Error(kErrUsage));
}

std::string_view Usage() {
  return "usage: norva-edge-backend                 run the back-end service\n"
         "       norva-edge-backend --release-info\n"
         "       norva-edge-backend --migration-info\n"
         "       norva-edge-backend --verify-update-release\n"
         "       norva-edge-backend --verify-update-command DEPLOYMENT_ID NODE_DEVICE_ID\n"
         "       norva-edge-backend --verify-update-command-recovery DEPLOYMENT_ID NODE_DEVICE_ID\n"
         "       norva-edge-backend --remote-update-control DEPLOYMENT_ID NODE_DEVICE_ID\n";
}

Modes ProgramModes() {
  Modes modes;
  modes.service = [] {
    // Run works under this object's context, so it must live until Run returns; the result is held
    // while Stop is called.
    edgeruntime::SignalContext signals(Context::Background());
    Status result = edgeruntime::Run(signals.context());
    signals.Stop();
    return result;
  };
  // The update modes run with a context that is never cancelled.
  modes.release_info = [] { return edgeruntime::WriteReleaseInfo(std::cout); };
  modes.migration_info = [] { return edgeruntime::WriteMigrationInfo(std::cout); };
  modes.verify_update_release = [] {
    return edgeruntime::VerifyUpdateRelease(Context::Background(), std::cin, std::cout, edgeruntime::kUpdateComponent);
  };
  modes.verify_update_command = [](const std::string& deployment_id, const std::string& node_device_id) {
    return edgeruntime::WriteVerifiedUpdateCommand(Context::Background(), std::cin, std::cout, deployment_id,
                                                   node_device_id, edgeruntime::kUpdateComponent);
  };
  modes.verify_update_command_recovery = [](const std::string& deployment_id, const std::string& node_device_id) {
    return edgeruntime::writeVerifiedUpdateCommandRecovery(Context::Background(), std::cin, std::cout, deployment_id,
                                                           node_device_id, edgeruntime::kUpdateComponent);
  };
  modes.remote_update_control = [](const std::string& deployment_id, const std::string& node_device_id) {
    return edgeruntime::RemoteUpdateControl(Context::Background(), std::cin, std::cout, deployment_id, node_device_id,
                                            edgeruntime::kUpdateComponent);
  };
  return modes;
}


}  // namespace norva::backendcmd
