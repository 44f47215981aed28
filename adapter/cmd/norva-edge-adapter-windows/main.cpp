// Norva.Edge.Adapter.Windows: the printer adapter, started by the back-end or on its own.

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "adapter/adapter/logline.h"
#include "adapter/cmd/norva-edge-adapter-windows/program.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  norva::Status result = norva::adaptercmd::run(norva::Context::Background(), args, std::cout);
  if (!result && norva::Is(result.error(), norva::adaptercmd::kErrUsage)) {
    const std::string_view usage = norva::adaptercmd::Usage();
    std::fwrite(usage.data(), 1, usage.size(), stderr);
    return 2;
  }
  if (!result) {
    norva::adapter::logline::Error("Norva.Edge.Adapter.Windows stopped", {{"error", result.error().message()}});
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
  }
  return 0;
}
