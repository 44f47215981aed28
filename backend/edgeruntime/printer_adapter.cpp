/*
 * Decides at start-up how this back-end reaches its printer adapter, then runs the matching
 * supervisor for as long as the context lasts. choosePrinterAdapterLink resolves the mode, makes
 * the client slot and claims the pipe. The resulting link is handed to
 * runPrinterAdapterSupervisor, which fills a config for one of three supervisors and blocks in its
 * Run. The choice has to come first, because the supervisor fills the client slot the link carries
 * and works on the pipe name already claimed. Component health goes to the telemetry runtime when
 * there is one, and a failed run ends in one warning.
 */
#include "backend/edgeruntime/printer_adapter.h"

#include <filesystem>

#include "backend/edgeruntime/worker_group.h"
#include "backend/platform/linkio/conn.h"
#include "backend/platform/linkio/process.h"
#include "backend/platform/logging/logging.h"
#include "backend/printing/adapterhost/supervisor.h"
#include "common/platform/base/strings.h"
#include "common/platform/telemetry/telemetry.h"

namespace norva::edgeruntime {

namespace printer_adapter {

// The link settings every mode shares.
adapterhost::Config LinkSettings(const config::Source& cfg, std::string_view module_version) {
  // The result becomes HostConfig of whichever supervisor runs, so a change here reaches listen,
  // external pipe and spawn alike.
  adapterhost::Config c;
  c.CoreVersion = std::string(module_version);
  c.HeartbeatInterval = envDuration(cfg.Get("POS_ADAPTER_HEARTBEAT_INTERVAL", ""), std::chrono::seconds(5));
  c.PongTimeout = envDuration(cfg.Get("POS_ADAPTER_PONG_TIMEOUT", ""), std::chrono::seconds(3));
  // Unlike the durations around it, this is a plain count, 3 when the key is not set.
  c.MaxMissedPongs = cfg.Int("POS_ADAPTER_MAX_MISSED_PONGS", 3);
  c.ShutdownTimeout = envDuration(cfg.Get("POS_ADAPTER_SHUTDOWN_TIMEOUT", ""), std::chrono::seconds(5));
  c.Logger = logging::Default();
  return c;
}

std::string DefaultAdapterProgram() {
  const std::string dir = linkio::ExecutableDir();
  // When the program's own folder cannot be told, the name is taken relative to the working
  // directory, as "./" plus the adapter name.
  return (std::filesystem::path(dir.empty() ? "." : dir) / kAdapterProgramName).string();
}

// The mode-dependent parts of the one warning written when a supervisor stops with an error. The
// views point at string literals, so copies stay valid for the whole run.
struct StopTexts {
  std::string_view message;
  std::string_view action;
  std::string_view error_code;
};

// Maps each mode to its log texts. The action and error code are what tells the modes apart in the
// log, since operation and result are the same for all three.
StopTexts TextsFor(AdapterSupervisionMode mode) {
  switch (mode) {
    case AdapterSupervisionMode::kListen:
      return {"Norva.Edge.Adapter.Windows listen supervisor stopped", "listen", "PRINT_ADAPTER_LISTEN_FAILED"};
    case AdapterSupervisionMode::kExternalPipe:
      return {"Norva.Edge.Adapter.Windows external pipe supervisor stopped", "external_pipe",
              "PRINT_ADAPTER_EXTERNAL_PIPE_FAILED"};
    case AdapterSupervisionMode::kSpawn:
      // Leaves the switch for the spawn texts below, which also serve as the result for a value
      // outside the enumeration.
      break;
  }
  return {"Norva.Edge.Adapter.Windows supervisor stopped", "supervise", "PRINT_ADAPTER_SUPERVISOR_FAILED"};
}

}  // namespace printer_adapter

// Fails in two cases: the settings do not resolve to a mode, or the pipe cannot be claimed. The
// listen address comes from the configuration source, while the mode, pipe name and pipe token are
// read through env.
Result<printerAdapterLink> choosePrinterAdapterLink(const config::Source& cfg, const EnvReader& env) {
  NORVA_TRY(AdapterSupervisionMode mode,
            resolveAdapterSupervisionMode(TrimSpace(cfg.Get("POS_ADAPTER_LISTEN_ADDR", "")),
                                          env("POS_ADAPTER_SUPERVISION_MODE"), env("POS_ADAPTER_PIPE_NAME"),
                                          env("POS_ADAPTER_PIPE_TOKEN")));
  printerAdapterLink link{.mode = mode};
  // The enable switch only counts in spawn mode. Listen and external pipe get a client slot even
  // when it is false.
  if (mode != AdapterSupervisionMode::kSpawn || cfg.Bool("POS_WINDOWS_PRINTERS_ADAPTER_ENABLED", true)) {
    link.client = adapterhost::NewClientRef();
  }
  // A pipe another running back-end of this user has claimed or serves stops the start: taking it
  // over would hand that back-end's adapter to this one. The claim is atomic, so of two back-ends
  // started at the same instant exactly one goes on.
  if (link.client && mode != AdapterSupervisionMode::kListen) {
    // The claimed name must be the one the supervisor will serve: the configured name in
    // external-pipe mode, the derived one in spawn mode.
    const std::string pipe = mode == AdapterSupervisionMode::kExternalPipe
                                 ? std::string(TrimSpace(env("POS_ADAPTER_PIPE_NAME")))
                                 : [] {
                                     // The empty program and version do not matter here, as only
                                     // Kind and Instance are read. The spawn supervisor gets its
                                     // config from the same function and neither field is changed
                                     // there. Overriding one of them in only one place would claim
                                     // a different pipe from the one served.
                                     const adapterhost::SupervisorConfig spawn =
                                         adapterhost::DefaultWindowsPrintersSupervisorConfig("", "");
                                     return adapterhost::PipeName(spawn.Kind, spawn.Instance);
                                   }();
    auto claim = linkio::ClaimPipe(pipe);
    // A name already taken gets its own message, so the operator can tell a second running
    // back-end from other claim failures. Both stop the start.
    if (!claim && Is(claim.error(), linkio::kErrPipeInUse)) {
      return Fail(Wrap("printer adapter pipe is in use by another running back-end", claim.error()));
    }
    if (!claim) return Fail(Wrap("claim printer adapter pipe", claim.error()));
    // Ownership moves into the link, so the claim lasts as long as some copy of the link holds it.
    link.pipe_claim = std::move(*claim);
  }
  return link;
}

// Blocks until the supervisor's Run returns. In each mode the supervisor is given link.client, so
// this expects a link whose client slot was made.
void runPrinterAdapterSupervisor(const Context& ctx, telemetry::Runtime* metrics, const printerAdapterLink& link,
                                 const config::Source& cfg, const EnvReader& env, std::string_view module_version) {
  const adapterhost::Config settings = printer_adapter::LinkSettings(cfg, module_version);
  Status run = Ok();
  switch (link.mode) {
    case AdapterSupervisionMode::kListen: {
      adapterhost::ListenConfig lc{.Kind = adapterhost::kWindowsPrintersKind,
                                   .Addr = std::string(TrimSpace(cfg.Get("POS_ADAPTER_LISTEN_ADDR", ""))),
                                   .Token = std::string(TrimSpace(cfg.Get("POS_ADAPTER_LISTEN_TOKEN", ""))),
                                   .HostConfig = settings,
                                   .Logger = logging::Default()};
      // Degraded while the address cannot be listened on (its name not answered yet), tried again
      // with the back-off; healthy again once it is.
      lc.OnHealth = [metrics](bool healthy) {
        // The callback keeps a bare pointer, so the telemetry runtime has to outlive the
        // supervisor. A null runtime means health is not recorded.
        if (metrics == nullptr) return;
        metrics->SetWorkerState(Context::Background(), kPrinterAdapterComponent,
                                healthy ? kComponentHealthy : kComponentDegraded);
      };
      run = adapterhost::NewListenSupervisor(link.client, std::move(lc))->Run(ctx);
      break;
    }
    case AdapterSupervisionMode::kExternalPipe: {
      // No health callback is set in this mode; the only state written from here is "degraded"
      // after a failed run.
      adapterhost::ExternalPipeConfig pc{.Kind = adapterhost::kWindowsPrintersKind,
                                         .PipeName = env("POS_ADAPTER_PIPE_NAME"),
                                         .Token = env("POS_ADAPTER_PIPE_TOKEN"),
                                         .HostConfig = settings,
                                         .Logger = logging::Default()};
      run = adapterhost::NewExternalPipeSupervisor(link.client, std::move(pc))->Run(ctx);
      break;
    }
    case AdapterSupervisionMode::kSpawn: {
      // The empty POS_WINDOWS_PRINTERS_EXE case is left to cfg.Get, which is handed the program
      // beside the back-end as the default.
      adapterhost::SupervisorConfig sc = adapterhost::DefaultWindowsPrintersSupervisorConfig(
          cfg.Get("POS_WINDOWS_PRINTERS_EXE", printer_adapter::DefaultAdapterProgram()), std::string(module_version));
      sc.HostConfig = settings;
      // The two back-off bounds exist only in spawn mode, where a child process is restarted: 1 s
      // and 30 s unless configured.
      sc.RestartMinBackoff = envDuration(cfg.Get("POS_ADAPTER_RESTART_MIN_BACKOFF", ""), std::chrono::seconds(1));
      sc.RestartMaxBackoff = envDuration(cfg.Get("POS_ADAPTER_RESTART_MAX_BACKOFF", ""), std::chrono::seconds(30));
      sc.Logger = logging::Default();
      // Degraded from a failed attempt until a session with the next child is online again.
      sc.OnHealth = [metrics](bool healthy) {
        if (metrics == nullptr) return;
        metrics->SetWorkerState(Context::Background(), kPrinterAdapterComponent,
                                healthy ? kComponentHealthy : kComponentDegraded);
      };
      run = adapterhost::NewSupervisor(link.client, std::move(sc))->Run(ctx);
      break;
    }
  }
  // An orderly stop ends here, whether Run reports success or cancellation, so a normal shutdown
  // leaves no degraded state and no warning.
  if (run || Is(run.error(), kErrCanceled)) return;
  // Written with a background context, so the record does not depend on the worker's own context
  // still being live.
  if (metrics != nullptr) metrics->SetWorkerState(Context::Background(), kPrinterAdapterComponent, kComponentDegraded);
  const printer_adapter::StopTexts texts = printer_adapter::TextsFor(link.mode);
  logging::Default()->Log(Context::Background(), logging::kLevelWarn, texts.message,
                          {{"operation", "printing.adapter"},
                           {"action", texts.action},
                           {"result", "failed"},
                           {"error_code", texts.error_code},
                           {"internal_error", run.error().message()}});
}

}  // namespace norva::edgeruntime
