#include "backend/cmd/norva-edge-backend/entry.h"

#include <iostream>

#include "backend/edgeruntime/migration_info.h"
#include "backend/edgeruntime/runtime.h"
#include "backend/edgeruntime/signals.h"

namespace norva::backendcmd {

namespace entry {
Status InvalidUpdateCommand() { return Fail(Error::New("EDGE_UPDATE_COMMAND_INVALID")); }

// A mode whose subsystem this build does not have yet.
Status NotAvailable(std::string_view option, std::string_view what) {
  return Fail(Errorf("{} is not available in this build: {} is not built yet", option, what));
}
}  // namespace entry

Status run(const std::vector<std::string>& args, const Modes& modes) {
  const std::size_t n = args.size();
  if (n >= 1 && args[0] == "--verify-update-command-recovery") {
    if (n != 3) return entry::InvalidUpdateCommand();
    return modes.verify_update_command_recovery(args[1], args[2]);
  }
  if (n >= 1 && args[0] == "--remote-update-control") {
    if (n != 3) return entry::InvalidUpdateCommand();
    return modes.remote_update_control(args[1], args[2]);
  }
  if (n >= 1 && args[0] == "--verify-update-command") {
    if (n != 3) return entry::InvalidUpdateCommand();
    return modes.verify_update_command(args[1], args[2]);
  }
  if (n == 1) {
    if (args[0] == "--release-info") return modes.release_info();
    if (args[0] == "--migration-info") return modes.migration_info();
    if (args[0] == "--verify-update-release") return modes.verify_update_release();
  }
  return modes.service();
}

Modes ProgramModes() {
  Modes modes;
  modes.service = [] {
    edgeruntime::SignalContext signals(Context::Background());
    Status result = edgeruntime::Run(signals.context());
    signals.Stop();
    return result;
  };
  modes.release_info = [] { return entry::NotAvailable("--release-info", "release identity"); };
  modes.migration_info = [] { return edgeruntime::WriteMigrationInfo(std::cout); };
  modes.verify_update_release = [] { return entry::NotAvailable("--verify-update-release", "release verification"); };
  modes.verify_update_command = [](const std::string&, const std::string&) {
    return entry::NotAvailable("--verify-update-command", "update command verification");
  };
  modes.verify_update_command_recovery = [](const std::string&, const std::string&) {
    return entry::NotAvailable("--verify-update-command-recovery", "update command verification");
  };
  modes.remote_update_control = [](const std::string&, const std::string&) {
    return entry::NotAvailable("--remote-update-control", "remote update control");
  };
  return modes;
}

}  // namespace norva::backendcmd
