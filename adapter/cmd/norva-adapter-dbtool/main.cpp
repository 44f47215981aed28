// norva-adapter-dbtool: one job on the printer adapter's store per run; see tool.h.

#include "adapter/cmd/norva-adapter-dbtool/tool.h"

int main(int argc, char** argv) {
  norva::adapterdbtool::maintenanceOptions opts;
  norva::dbtool::FlagSet flags(argc > 0 ? argv[0] : "norva-adapter-dbtool");
  norva::adapterdbtool::addFlags(flags, opts);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return norva::dbtool::Main(flags, args, [&] { return norva::adapterdbtool::runMaintenance(norva::Context::Background(), opts); });
}
