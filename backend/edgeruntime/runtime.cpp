#include "backend/edgeruntime/runtime.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "backend/auth/store/repository.h"
#include "backend/catalog/store/repository.h"
#include "backend/edgeruntime/guests_attachment.h"
#include "backend/edgeruntime/http_tree.h"
#include "backend/edgeruntime/plugins.h"
#include "backend/edgeruntime/provisioning_worker.h"
#include "backend/edgeruntime/pos_ui.h"
#include "backend/edgeruntime/settings.h"
#include "backend/edgeruntime/telemetry_collector.h"
#include "backend/edgeruntime/tx_observer.h"
#include "backend/edgeruntime/worker_group.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/pos/composition/composition.h"
#include "backend/terminal/cloudhttp/client.h"
#include "backend/reference/store/repository.h"
#include "backend/staff/store/repository.h"
#include "backend/terminal/store/repository.h"
#include "backend/topology/store/repository.h"
#include "backend/platform/endpoint/endpoint.h"
#include "backend/platform/httpserver/server.h"
#include "backend/platform/logging/logging.h"
#include "backend/migrations/catalog.h"
#include "backend/platform/sqlite/checkpointer.h"
#include "backend/platform/sqlite/migrate.h"
#include "backend/platform/sqlite/open.h"
#include "backend/platform/version/version.h"
#include "backend/pos/store/required_schema.h"
#include "backend/reference/domain/currency.h"
#include "backend/pos/api/api_router.h"
#include "backend/pos/api/httplib_adapter.h"
#include "backend/pos/api/event_streams.h"
#include "backend/pos/api/mobile_access.h"
#include "backend/pos/api/masterdata_handlers.h"
#include "backend/pos/api/session_handlers.h"
#include "backend/pos/api/system_handlers.h"
#include "backend/pos/api/shift_handlers.h"
#include "backend/pos/api/notification_handlers.h"
#include "backend/pos/api/middleware.h"
#include "backend/edgeruntime/pairing_hook.h"
#include "backend/pos/mobileaccess/resolver.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "common/platform/base/strings.h"
#include "common/platform/buildinfo/buildinfo.h"
#include "common/platform/config/config.h"
#include "common/platform/telemetry/telemetry.h"

namespace norva::edgeruntime {

namespace {

// One runtime per process.
std::atomic<int> g_started{0};

std::string Message(std::string_view text) { return std::string(kDeliverable) + " " + std::string(text); }

// "<fixed>: <cause>" where both the fixed error and the cause stay testable.
Error FixedWithCause(const Error& fixed, const Error& cause, std::string_view middle = "") {
  std::string text = fixed.message() + ": " + std::string(middle) + cause.message();
  return Error::Wrapping(std::move(text), {fixed, cause});
}

const ErrorKind kErrShutdownExceeded{"Norva.Edge.Backend runtime shutdown exceeded its bound"};
const ErrorKind kErrHTTPListenFailed{"Norva.Edge.Backend HTTP listen failed"};
const ErrorKind kErrHTTPServeFailed{"Norva.Edge.Backend HTTP server failed"};

// Clean-ups registered during start-up; they run last registered first on every way out of run.
class CleanupStack {
 public:
  void Push(std::function<void()> fn) { fns_.push_back(std::move(fn)); }
  void RunAll() {
    while (!fns_.empty()) {
      auto fn = std::move(fns_.back());
      fns_.pop_back();
      fn();
    }
  }
  ~CleanupStack() { RunAll(); }

 private:
  std::vector<std::function<void()>> fns_;
};

}  // namespace

Result<std::shared_ptr<Runtime>> Runtime::Start(const Context* ctx, Options options) {
  if (ctx == nullptr) return Fail(Error::New("Norva.Edge.Backend runtime context is required"));
  int expected = 0;
  if (!g_started.compare_exchange_strong(expected, 1)) {
    return Fail(Error::New("Norva.Edge.Backend runtime is already running in this process"));
  }
  std::shared_ptr<Runtime> rt(new Runtime());
  auto [rt_ctx, cancel] = ctx->WithCancel();
  rt->cancel_ = cancel;

  auto ready = std::make_shared<std::atomic<bool>>(false);
  std::thread([rt, rt_ctx = rt_ctx, cancel = cancel, ready, options] {
    Status result = rt->run(
        rt_ctx,
        [rt, ready] {
          std::lock_guard lock(rt->mu_);
          ready->store(true);
          rt->cv_.notify_all();
        },
        options);
    cancel();
    std::lock_guard lock(rt->mu_);
    if (!result) rt->err_ = result.error();
    g_started.exchange(0);
    rt->done_ = true;
    rt->cv_.notify_all();
  }).detach();

  std::unique_lock lock(rt->mu_);
  rt->cv_.wait(lock, [&] { return ready->load() || rt->done_; });
  if (ready->load()) return rt;
  return Fail(rt->err_ ? *rt->err_ : Error::New("Norva.Edge.Backend runtime stopped during start-up"));
}

std::string Runtime::Addr() const {
  std::lock_guard lock(mu_);
  return addr_;
}

void Runtime::Stop() { cancel_(); }

bool Runtime::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

Status Runtime::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_; });
  if (err_) return Fail(*err_);
  return Ok();
}

Status Runtime::run(const Context& ctx, const std::function<void()>& ready, const Options& options) {
  std::vector<Error> errors;  // the final error, in the order the failures happened
  CleanupStack cleanups;
  // A failed step comes first; the clean-ups then see that start-up failed and add their own errors.
  auto fail = [&](Error err) -> Status {
    errors.insert(errors.begin(), std::move(err));
    cleanups.RunAll();
    return Fail(Join(errors));
  };

  // 1. A context that ended before anything started.
  if (auto err = ctx.Err()) return Fail(*err);

  // 2. Configuration file and environment.
  auto loaded = options.ConfigPath.empty() ? config::Load("POS_CONFIG_PATH", kDefaultConfigPath)
                                           : config::LoadFile(options.ConfigPath);
  if (!loaded) return Fail(loaded.error());
  const config::Source cfg = std::move(*loaded);

  // 3. Listen address and database file.
  const std::string http_addr = cfg.Get("POS_HTTP_ADDR", ":8080");
  const std::string db_path = cfg.Get("POS_SQLITE_PATH", "data/pos-edge.db");

  // 4. Logging; put back the previous logger as the very last clean-up.
  auto logger_setup = configureLogger(cfg, db_path);
  if (!logger_setup) return Fail(logger_setup.error());
  cleanups.Push(logger_setup->restore);
  auto log = [](logging::Level level, std::string_view text, std::vector<logging::Attr> attrs = {}) {
    logging::Default()->Log(Context::Background(), level, Message(text), std::move(attrs));
  };
  // The last record of the runtime's own log tells how it ended.
  cleanups.Push([&errors, log] {
    log(errors.empty() ? logging::kLevelInfo : logging::kLevelWarn, "runtime stopped",
        {{"operation", "pos.shutdown"}, {"action", "runtime.stop"}, {"result", errors.empty() ? "success" : "failed"}});
  });

  // 5-7. Build identity, configuration file and file logging records.
  const buildinfo::Info build = buildinfo::Current();
  log(logging::kLevelInfo, "build identity",
      {{"operation", "pos.startup"}, {"build_revision", build.Revision}, {"build_time", build.Time},
       {"build_modified", build.Modified}});
  if (!cfg.Path().empty()) log(logging::kLevelInfo, "config file applied", {{"config_path", cfg.Path()}});
  if (!logger_setup->log_file.empty()) {
    std::string level_text = ToUpperASCII(TrimSpace(cfg.Get("POS_LOG_LEVEL", "")));
    if (level_text.empty()) level_text = "INFO";
    log(logging::kLevelInfo, "file logging enabled",
        {{"operation", "pos.startup"}, {"action", "logging.configure"}, {"result", "success"},
         {"log_file", logger_setup->log_file}, {"log_level", level_text}});
  }

  // The currency catalogue is fixed for the life of the process; an empty one stops start-up.
  if (Status catalog = reference::InitCurrencyCatalog(); !catalog) return fail(catalog.error());

  // 8. Telemetry; shut down after the database is closed.
  auto telemetry = telemetry::New("norva-edge-backend");
  if (!telemetry) return fail(Wrap("initialize telemetry", telemetry.error()));
  cleanups.Push([shutdown = telemetry->shutdown] { (void)shutdown(Context::Background()); });
  const std::shared_ptr<telemetry::Runtime> metrics = telemetry->runtime;

  // 9. Backup folder and module version.
  const std::string backup_dir = cfg.Get("POS_SQLITE_BACKUP_DIR", "data/backups");
  const std::string module_version = cfg.Get("NORVA_POS_VERSION", version::Resolve("NORVA_POS_VERSION"));

  // 11. The cloud URL: an address that does not normalise stops start-up before the database opens.
  auto cloud_url = endpoint::NormalizeHTTPBase(TrimSpace(cfg.Get("POS_CLOUD_SYNC_URL", "")));
  if (!cloud_url) return fail(Wrap("POS_CLOUD_SYNC_URL is invalid", cloud_url.error()));

  // The allocator keeps what a transaction frees for the next one (sqlite/checkpointer.h).
  sqlite::ConfigureAllocator();
  // 13-14. The database, behind its runtime gate; closed after the plugins.
  const sqlitedriver::Driver* driver = options.SQLiteDriver ? options.SQLiteDriver : &sqlitedriver::Default();
  auto db = sqlite::OpenWithDriver(db_path, driver);
  if (!db) return fail(Wrap("open sqlite and verify runtime gate", db.error()));
  cleanups.Push([db = *db] { (void)db->Close(); });

  // 15. The plugin host; every plugin is closed after the workers have stopped.
  auto plugins = newPluginHost(options.Plugins);
  if (!plugins) return fail(plugins.error());
  cleanups.Push([host = plugins->host] { host->CloseAll(); });

  // 16-17. The embedded schema, applied with a context a signal cannot interrupt.
  if (!migrations::Tree().HasFolder("sqlite")) {
    return fail(Wrap("open embedded sqlite migrations", Error::New("folder sqlite is not embedded")));
  }
  static const embed::FileTree migration_folder = migrations::Tree().Sub("sqlite");
  if (Status migrated = sqlite::MigrateFSWithPolicy(Context::Background(), *db, db_path, migration_folder, "pos-backend",
                                                    module_version, posstore::RequiredSchema(), driver, backup_dir);
      !migrated) {
    return fail(migrated.error());
  }

  // 18. A signal during start-up ends it here.
  if (auto err = ctx.Err()) return fail(*err);

  // 19. The module stores and the composite repository over the same handle.
  std::shared_ptr<posstore::Repository> repository =
      posstore::NewRepository(*db, posstore::WithAuthRepository(auth::store::NewRepository(*db)),
                              posstore::WithStaffRepository(staff::store::NewRepository(*db)),
                              posstore::WithTerminalRepository(terminal::store::NewRepository(*db)),
                              posstore::WithReferenceRepository(reference::store::NewRepository(*db)),
                              posstore::WithTopologyRepository(topology::store::NewRepository(*db)),
                              posstore::WithCatalogRepository(catalog::store::NewRepository(*db)));

  // 20. The printer-adapter link settings: a mode that cannot work stops start-up.
  auto env = [](const char* key) {
    const char* value = std::getenv(key);
    return std::string(TrimSpace(value == nullptr ? "" : value));
  };
  if (auto mode = resolveAdapterSupervisionMode(TrimSpace(cfg.Get("POS_ADAPTER_LISTEN_ADDR", "")),
                                                env("POS_ADAPTER_SUPERVISION_MODE"), env("POS_ADAPTER_PIPE_NAME"),
                                                env("POS_ADAPTER_PIPE_TOKEN"));
      !mode) {
    return fail(mode.error());
  }

  // 21. Telegram reports moved to the cloud; their old keys are only noted.
  if (cfg.Bool("POS_TELEGRAM_WORKER_ENABLED", false) || !TrimSpace(cfg.Get("POS_TELEGRAM_BOT_TOKEN", "")).empty() ||
      !TrimSpace(cfg.Get("POS_TELEGRAM_CHAT_ID", "")).empty()) {
    log(logging::kLevelWarn, "Telegram worker config ignored; Telegram reports are Cloud-side",
        {{"operation", "pos.startup"}, {"action", "telegram_worker_config"}, {"result", "ignored"},
         {"error_code", "POS_TELEGRAM_MOVED_TO_CLOUD"}});
  }

  // 23. Worker context and group; the worker stop runs on every way out from here.
  auto [worker_ctx, cancel_workers] = ctx.WithCancel();
  const auto bound = options.ShutdownTimeout.count() >= 1 ? options.ShutdownTimeout
                                                          : std::chrono::nanoseconds(kDefaultShutdownTimeout);
  auto workers = std::make_shared<workerGroup>();
  cleanups.Push([&, workers, cancel_workers = cancel_workers] {
    cancel_workers();
    if (!workers->Wait(bound)) {
      log(logging::kLevelWarn, "workers did not stop in time; closing database",
          {{"operation", "pos.shutdown"}, {"action", "workers.wait"}, {"result", "timeout"},
           {"error_code", "EDGE_WORKERS_STOP_TIMEOUT"}});
      Error fixed(kErrShutdownExceeded);
      errors.push_back(Error::Wrapping(fixed.message() + ": workers", {fixed}));
    }
  });
  // Starts a named component in the group with the worker context.
  const pluginhost::SpawnFunc spawn = [workers, worker_ctx = worker_ctx, metrics](const std::string& name,
                                                                                 pluginhost::RunFunc body) {
    workers->Go([worker_ctx, metrics, name, body = std::move(body)] {
      runEdgeComponent(worker_ctx, metrics.get(), name, body);
    });
  };

  // 24. The mobile-access resolver: one bounded scan now, then its own refresh loop in the worker group.
  mobileaccess::Config mobile_config{
      .ListenAddr = http_addr,
      .DeploymentOverride = cfg.Get("POS_ADVERTISED_URL", ""),
      .RefreshInterval = mobileaccess::ParseConfigDuration(cfg.Get("POS_LAN_ADDRESS_REFRESH_INTERVAL", "")),
      .StaleAfter = mobileaccess::ParseConfigDuration(cfg.Get("POS_LAN_ADDRESS_STALE_AFTER", "")),
      .RefreshTimeout = mobileaccess::ParseConfigDuration(cfg.Get("POS_LAN_ADDRESS_REFRESH_TIMEOUT", "")),
      .RefreshRetryDelay = mobileaccess::ParseConfigDuration(cfg.Get("POS_LAN_ADDRESS_REFRESH_RETRY_DELAY", ""))};
  std::shared_ptr<mobileaccess::Resolver> resolver = mobileaccess::NewResolver(
      mobileaccess::NormalizeConfig(std::move(mobile_config)), logging::Default(), nullptr,
      std::make_shared<clock::SystemClock>());
  {
    auto [refresh_ctx, cancel_refresh] = worker_ctx.WithTimeout(resolver->config().RefreshTimeout);
    const mobileaccess::Snapshot first = resolver->Refresh(refresh_ctx, false);
    cancel_refresh();
    if (first.Status == "unavailable") {
      log(logging::kLevelWarn, "LAN address is unavailable",
          {{"operation", "mobile_access.initial_refresh"}, {"action", "interfaces.scan"}, {"result", "unavailable"},
           {"error_code", "MOBILE_ACCESS_LAN_UNAVAILABLE"}, {"reason_code", first.ReasonCode}});
    }
  }
  workers->Go([resolver, worker_ctx = worker_ctx] { resolver->Run(worker_ctx); });
  // The log's checkpoints run beside the commands, not inside them (sqlite/checkpointer.h).
  workers->Go([worker_ctx = worker_ctx, db = *db, db_path, log] {
    if (Status s = sqlite::RunCheckpointer(worker_ctx, db_path, *db); !s) {
      log(logging::kLevelWarn, "sqlite checkpointer stopped",
          {{"operation", "sqlite.checkpoint"}, {"result", "failed"}, {"internal_error", s.error().message()}});
    }
  });

  // 25. The transaction manager, timing every transaction; the observer lives as long as the manager.
  auto tx_observer = std::make_shared<telemetryTxObserver>(metrics);
  std::shared_ptr<sqlite::TxManager> tx_manager(new sqlite::TxManager(*db, tx_observer.get()),
                                                [tx_observer](sqlite::TxManager* m) { delete m; });

  // 27. The services.
  composition::BuildOptions build_options;
  build_options.ModuleVersion = module_version;
  build_options.MobileAccessResolver = resolver;
  // Terminal provisioning: the cloud client bounded at 10 s; plain http only as a development setting.
  const bool allow_insecure_cloud_http = cfg.Bool("POS_CLOUD_ALLOW_INSECURE_HTTP", false);
  build_options.CloudURL = *cloud_url;
  build_options.AllowInsecureCloudHTTP = allow_insecure_cloud_http;
  // The sync-sender flag and the pairing hook: a completed assignment saves the node's cloud URL into
  // the configuration file loaded at start. No dynamic start function is installed: this build has no
  // sync sender to start.
  auto pairing_hook = std::make_shared<PairingHook>(cfg.Path(), cfg.Bool("POS_SYNC_SENDER_ENABLED", true));
  build_options.PersistCloudURL = [pairing_hook](const Context& c, std::string_view url) {
    return pairing_hook->Persist(c, url);
  };
  build_options.CloudClient = terminal::cloudhttp::NewCloudClient(
      {.Timeout = std::chrono::seconds(10),
       .ProxyFromEnvironment = cfg.Bool("POS_HTTP_PROXY_FROM_ENV", false),
       .AllowInsecureHTTP = allow_insecure_cloud_http});
  std::shared_ptr<composition::Deps> deps =
      composition::Build(repository, tx_manager, std::make_shared<idgen::UUIDGenerator>(),
                         std::make_shared<clock::SystemClock>(), std::move(build_options));

  // 29. The HTTP handler set; no cloud connection has been observed ("unknown").
  posapi::Handler handlers;
  handlers.CloudConnection = [] { return posapi::CloudConnectionState{}; };
  handlers.RequestScope = posapi::DatabaseLease(*db);
  posapi::MountSessionHandlers(handlers, deps->Auth);
  posapi::MountSystemHandlers(handlers, {.Devices = deps->Devices,
                                         .Provisioning = deps->Provisioning,
                                         .StartupStatus = [deps](const Context& c) {
                                           return composition::GetStartupStatus(*deps, c);
                                         }});
  // Provisioning: the worker only while a cloud URL is configured; otherwise a paired node's stored
  // URL is handed back to the runtime configuration.
  if (!cloud_url->empty()) {
    const auto poll_interval =
        envDuration(cfg.Get("POS_PROVISIONING_POLL_INTERVAL", ""), kDefaultProvisioningPollInterval);
    workers->Go([worker_ctx = worker_ctx, metrics, deps, cfg, poll_interval, base_url = *cloud_url, module_version] {
      runEdgeComponent(worker_ctx, metrics.get(), kProvisioningComponent, [&](const Context& c) {
        runProvisioningWorker(c, metrics.get(), poll_interval, [&](const Context& pass_ctx) -> Status {
          auto view = composition::MaintainCloudProvisioning(
              *deps, pass_ctx, base_url, cfg.Get("POS_EDGE_DISPLAY_NAME", "POS Terminal"), module_version);
          if (!view) return Fail(view.error());
          return Ok();
        });
      });
    });
  } else if (Status backfilled = deps->Provisioning->BackfillPairedCloudURL(ctx); !backfilled) {
    log(logging::kLevelWarn, "paired cloud url backfill failed",
        {{"operation", "pos.startup"}, {"action", "cloud_url.backfill"}, {"result", "failed"},
         {"internal_error", backfilled.error().message()}});
  }
  posapi::MountMasterDataHandlers(handlers,
                                  {.Topology = deps->Topology, .Catalog = deps->Catalog, .Restaurants = deps->Restaurants});
  posapi::MountShiftHandlers(handlers, deps->Shifts);
  posapi::MountNotificationHandlers(handlers, deps->Notifications);
  if (Status mounted = posapi::MountEventStreams(handlers, composition::EventStreamSourcesOf(*deps)); !mounted) {
    return fail(mounted.error());
  }
  if (Status mounted = posapi::MountMobileAccess(
          handlers, {.Auth = composition::SessionReaderOf(*deps), .MobileAccessResolver = deps->MobileAccessResolver});
      !mounted) {
    return fail(mounted.error());
  }

  // 30. Plugins: opened with the worker context (a failure is reported there and start-up goes on),
  // the guests directory attached when that plugin is ready, then every ready plugin started.
  pluginEnvironment plugin_env;
  plugin_env.dataDir = std::filesystem::path(db_path).parent_path().string();
  if (plugin_env.dataDir.empty()) plugin_env.dataDir = ".";
  plugin_env.backupDir = backup_dir;
  plugin_env.driver = driver;
  plugin_env.moduleVersion = module_version;
  plugins->host->OpenAll(worker_ctx, plugin_env.hostFor(plugins->registrations));
  [[maybe_unused]] const guestAttachment guests = attachGuestPlugin(plugins->host, plugins->registrations);
  plugins->host->RunAll(spawn);

  // 33. The handler tree and the server, then the workers.
  auto server = std::make_shared<httpserver::Server>();
  server->SetHandler(newHTTPHandlerTree(
      withOptionalPOSUI(posapi::HTTPLibHandler(posapi::NewRouter(handlers)), cfg.Get("POS_UI_DIST_DIR", "")), metrics,
      telemetry->metrics));
  const auto collector_interval =
      envDuration(cfg.Get("POS_TELEMETRY_COLLECTOR_INTERVAL", ""), kDefaultTelemetryCollectorInterval);
  workers->Go([worker_ctx = worker_ctx, db = *db, repository, metrics, collector_interval] {
    runEdgeTelemetryCollector(
        worker_ctx, db, [repository](const Context& c) { return repository->GetSyncStatus(c); }, metrics.get(),
        collector_interval);
  });

  // 34. Bind last.
  auto bound_addr = server->Bind(http_addr);
  if (!bound_addr) {
    log(logging::kLevelError, "HTTP listen failed",
        {{"operation", "pos.startup"}, {"action", "http.listen"}, {"result", "failed"},
         {"error_code", "EDGE_HTTP_LISTEN_FAILED"}, {"addr", http_addr}, {"internal_error", bound_addr.error().message()}});
    return fail(FixedWithCause(Error(kErrHTTPListenFailed), bound_addr.error()));
  }

  // 35. Serve in the worker group; report readiness.
  {
    std::lock_guard lock(mu_);
    addr_ = *bound_addr;
  }
  struct ServeFailure {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Error> err;
  };
  auto serve_failure = std::make_shared<ServeFailure>();
  workers->Go([server, serve_failure, addr = *bound_addr, db_path, log] {
    log(logging::kLevelInfo, "listening", {{"addr", addr}, {"sqlite", db_path}});
    if (Status s = server->Serve(); !s) {
      std::lock_guard lock(serve_failure->mu);
      if (!serve_failure->err) serve_failure->err = s.error();
      serve_failure->cv.notify_all();
    }
  });
  ready();

  // 36. Wait for a serving failure or the end of the worker context.
  auto wake = worker_ctx.OnCancel([serve_failure] {
    std::lock_guard lock(serve_failure->mu);
    serve_failure->cv.notify_all();
  });
  {
    std::unique_lock lock(serve_failure->mu);
    serve_failure->cv.wait(lock, [&] { return serve_failure->err.has_value() || worker_ctx.Done(); });
    if (serve_failure->err) {
      log(logging::kLevelError, "HTTP server failed",
          {{"operation", "pos.serve"}, {"action", "http.serve"}, {"result", "failed"},
           {"error_code", "EDGE_HTTP_SERVE_FAILED"}, {"internal_error", serve_failure->err->message()}});
      errors.push_back(FixedWithCause(Error(kErrHTTPServeFailed), *serve_failure->err));
    }
  }

  // Shutdown: stop the workers' context, drain the server within its own bound, then the clean-ups.
  cancel_workers();
  if (Status drained = server->Shutdown(bound); !drained) {
    errors.push_back(FixedWithCause(Error(kErrShutdownExceeded), drained.error(), "http drain: "));
  }
  cleanups.RunAll();
  if (errors.empty()) return Ok();
  return Fail(Join(errors));
}

Status Run(const Context& ctx) {
  auto rt = Runtime::Start(&ctx, Options{});
  if (!rt) {
    if (ctx.Done() && (Is(rt.error(), kErrCanceled) || Is(rt.error(), kErrDeadlineExceeded))) return Ok();
    return Fail(rt.error());
  }
  return (*rt)->Wait();
}

}  // namespace norva::edgeruntime
