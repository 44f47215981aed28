// Norva.Edge.Backend: the on-site back-end service and its one-shot modes.

#include <cstdio>
#include <cstdlib>

#include "backend/cmd/norva-edge-backend/entry.h"
#include "backend/platform/logging/logging.h"
#include "common/platform/base/process_end.h"

// Turns the Status of run into the exit status: 2 for an unknown command line, 1 for any other
// failure, 0 for success. The usage case is tested first because the general failure test would
// match it too and log it as a stopped service.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  norva::Status result = norva::backendcmd::run(args, norva::backendcmd::ProgramModes());
  if (!result && norva::Is(result.error(), norva::backendcmd::kErrUsage)) {
    const std::string_view usage = norva::backendcmd::Usage();
    std::fwrite(usage.data(), 1, usage.size(), stderr);
    norva::EndProcess(2);
  }
  if (!result) {
    norva::logging::Default()->Error(norva::Context::Background(), "Norva.Edge.Backend stopped",
                                     {{"error", result.error()}});
    norva::EndProcess(1);
  }
  // Not a return from main: see EndProcess.
  norva::EndProcess(0);
}
