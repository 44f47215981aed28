// Norva.Edge.Adapter.Windows: the printer adapter, started by the back-end or on its own.

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "adapter/adapter/logline.h"
#include "adapter/cmd/norva-edge-adapter-windows/program.h"
#include "common/platform/base/process_end.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  norva::Status result = norva::adaptercmd::run(norva::Context::Background(), args, std::cout);
  if (!result && norva::Is(result.error(), norva::adaptercmd::kErrUsage)) {
    const std::string_view usage = norva::adaptercmd::Usage();
    std::fwrite(usage.data(), 1, usage.size(), stderr);
    norva::EndProcess(2);
  }
  if (!result) {
    norva::adapter::logline::Error("Norva.Edge.Adapter.Windows stopped", {{"error", result.error().message()}});
    norva::EndProcess(1);
  }
  // Not a return from main: see EndProcess.
  norva::EndProcess(0);
}
