#pragma once
// The printer-adapter link as the runtime runs it: the mode chosen from the settings, the client slot
// the printing service reaches the adapter through (made as the mode table says), and the worker
// "printer-adapter" that runs the mode's supervisor with the POS_ADAPTER_* settings.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backend/edgeruntime/settings.h"
#include "backend/printing/adapterhost/session.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/config/config.h"

namespace norva::telemetry {
class Runtime;
}
namespace norva::linkio {
class PipeClaim;
}

namespace norva::edgeruntime {

inline constexpr std::string_view kPrinterAdapterComponent = "printer-adapter";
// The adapter program the spawn mode starts when POS_WINDOWS_PRINTERS_EXE is not set, in the folder
// of the back-end's own program.
inline constexpr std::string_view kAdapterProgramName = "norva-edge-adapter-windows";

// Reads an environment-only key, trimmed.
using EnvReader = std::function<std::string(const char*)>;

struct printerAdapterLink {
  AdapterSupervisionMode mode = AdapterSupervisionMode::kSpawn;
  // Null in spawn mode with POS_WINDOWS_PRINTERS_ADAPTER_ENABLED false: no adapter, no worker.
  std::shared_ptr<adapterhost::ClientRef> client;
  // The pipe this back-end serves (spawn and external-pipe modes), claimed at start-up and held until
  // the runtime is gone, so no other back-end can take it, not even while the adapter restarts.
  std::shared_ptr<linkio::PipeClaim> pipe_claim;
};

// The mode and the client slot, or the mode's configuration error.
Result<printerAdapterLink> choosePrinterAdapterLink(const config::Source& cfg, const EnvReader& env);

// The body of the worker "printer-adapter": runs the mode's supervisor until the context ends. A
// supervisor that stops with an error writes "degraded" and one WARN record before the component ends.
void runPrinterAdapterSupervisor(const Context& ctx, telemetry::Runtime* metrics, const printerAdapterLink& link,
                                 const config::Source& cfg, const EnvReader& env, std::string_view module_version);

}  // namespace norva::edgeruntime
