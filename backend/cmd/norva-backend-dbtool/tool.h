#pragma once
// norva-backend-dbtool: offline maintenance of the back-end's database ("pos-backend") and of the
// guests plugin's database ("edge-guests"): inspection, the update-readiness gate, the time of the last
// cash session close (what the off-site copy compares the newest named backup with), verified snapshots,
// checkpoint, optimize, VACUUM, VACUUM INTO, and the closed legacy 023 baseline transition.

#include <string>
#include <vector>

#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/dbmigrate/migrate.h"
#include "common/platform/dbtool/flags.h"
#include "common/platform/dbtool/tool.h"

namespace norva::backenddbtool {

inline constexpr std::string_view kDefaultModule = "pos-backend";

struct maintenanceOptions : dbtool::MaintenanceOptions {
  bool adoptLegacy023 = false;
  bool updateReadiness = false;
  bool lastCashClose = false;
  std::string expectedSourceSHA;
  std::string expectedWALSHA;
};

void addFlags(dbtool::FlagSet& flags, maintenanceOptions& opts);
Result<dbmigrate::MigrationOptions> ownerOptions(const dbtool::MaintenanceOptions& opts);
Result<std::string> runMaintenance(const Context& ctx, maintenanceOptions opts);

}  // namespace norva::backenddbtool
