#pragma once
// norva-adapter-dbtool: offline maintenance of the printer adapter's store ("windows-printers"):
// inspection, verified snapshots, checkpoint, optimize, VACUUM, VACUUM INTO, and the adoption of the
// store's known legacy histories by one run of the migration runner.

#include <string>

#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/dbmigrate/migrate.h"
#include "common/platform/dbtool/flags.h"
#include "common/platform/dbtool/tool.h"

namespace norva::adapterdbtool {

inline constexpr std::string_view kDefaultModule = "windows-printers";

struct maintenanceOptions : dbtool::MaintenanceOptions {
  bool adoptLegacy = false;
};

void addFlags(dbtool::FlagSet& flags, maintenanceOptions& opts);
Result<dbmigrate::MigrationOptions> ownerOptions(const dbtool::MaintenanceOptions& opts);
Result<std::string> runMaintenance(const Context& ctx, maintenanceOptions opts);

}  // namespace norva::adapterdbtool
