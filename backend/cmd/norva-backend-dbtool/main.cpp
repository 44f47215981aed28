// norva-backend-dbtool: one job on a back-end database file per run; see tool.h.

#include "backend/cmd/norva-backend-dbtool/tool.h"

int main(int argc, char** argv) {
  norva::backenddbtool::maintenanceOptions opts;
  norva::dbtool::FlagSet flags(argc > 0 ? argv[0] : "norva-backend-dbtool");
  norva::backenddbtool::addFlags(flags, opts);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return norva::dbtool::Main(flags, args, [&] { return norva::backenddbtool::runMaintenance(norva::Context::Background(), opts); });
}
