#include "backend/edgeruntime/runtime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "backend/auth/store/repository.h"
#include "backend/cash/store/repository.h"
#include "backend/catalog/store/repository.h"
#include "backend/edgeruntime/guests_attachment.h"
#include "backend/edgeruntime/http_tree.h"
#include "backend/edgeruntime/pairing_hook.h"
#include "backend/edgeruntime/plugins.h"
#include "backend/edgeruntime/printer_adapter.h"
#include "backend/edgeruntime/pos_ui.h"
#include "backend/edgeruntime/delivery_scheduler.h"
#include "backend/edgeruntime/delivery_wiring.h"
#include "backend/edgeruntime/manual_checkpoint_worker.h"
#include "backend/edgeruntime/provisioning_worker.h"
#include "backend/edgeruntime/settings.h"
#include "backend/edgeruntime/sync_sender.h"
#include "backend/edgeruntime/telemetry_collector.h"
#include "backend/edgeruntime/tx_observer.h"
#include "backend/edgeruntime/worker_group.h"
#include "backend/inventory/store/repository.h"
#include "backend/kitchen/store/repository.h"
#include "backend/menu/store/repository.h"
#include "backend/modifier/store/repository.h"
#include "backend/recipe/store/repository.h"
#include "backend/migrations/catalog.h"
#include "backend/platform/allocator/allocator.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/endpoint/endpoint.h"
#include "backend/platform/httpserver/server.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/logging/logging.h"
#include "backend/platform/sqlite/backup.h"
#include "backend/platform/sqlite/checkpointer.h"
#include "backend/platform/sqlite/migrate.h"
#include "backend/platform/sqlite/open.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/platform/version/version.h"
#include "backend/printing/app/worker.h"
#include "backend/printing/store/repository.h"
// Delivery.
#include "backend/delivery/store/repository.h"
#include "backend/delivery/store/inbox_repository.h"
#include "backend/delivery/store/sync_diagnostic_repository.h"
#include "backend/pos/api/api_router.h"
#include "backend/pos/api/httplib_adapter.h"
#include "backend/pos/api/middleware.h"
#include "backend/pos/api/mount_all.h"
#include "backend/pos/composition/composition.h"
#include "backend/pos/mobileaccess/resolver.h"
#include "backend/migrations/required_schema.h"
#include "backend/reference/domain/currency.h"
#include "backend/reference/store/repository.h"
#include "backend/sales/order/store/repository.h"
#include "backend/sales/pricing/store/repository.h"
// Kitchen tickets.
#include "backend/kitchen/store/repository.h"
#include "backend/staff/store/repository.h"
#include "backend/terminal/cloudhttp/client.h"
#include "backend/terminal/store/repository.h"
#include "backend/topology/store/repository.h"
// Checkout, payments and financial operations.
#include "backend/payment/store/repository.h"
#include "backend/sales/checkout/store/repository.h"
#include "common/platform/base/strings.h"
#include "common/platform/buildinfo/buildinfo.h"
#include "common/platform/config/config.h"
#include "common/platform/pipepath/pipepath.h"
#include "common/platform/privatefs/privatefs.h"
#include "common/platform/telemetry/telemetry.h"

namespace norva::edgeruntime {

namespace runtime {

// One runtime per process.
std::atomic<int> g_started{0};

std::string Message(std::string_view text) { return std::string(kDeliverable) + " " + std::string(text); }

// Orders III: the order service's guest profile look-up over the attached guests plugin.
class OrderGuestProfiles final : public order::app::GuestProfileResolver {
 public:
  explicit OrderGuestProfiles(std::shared_ptr<guestOrderResolver> resolver) : resolver_(std::move(resolver)) {}
  Result<order::app::GuestProfileSnapshot> ResolveGuestForOrder(const Context& ctx,
                                                                std::string_view profile_id) override {
    NORVA_TRY(resolvedGuestProfile profile, resolver_->ResolveGuestForOrder(ctx, profile_id));
    return order::app::GuestProfileSnapshot{.ProfileID = std::move(profile.ID),
                                            .DisplayLabel = std::move(profile.DisplayName)};
  }

 private:
  std::shared_ptr<guestOrderResolver> resolver_;
};

// An environment-only setting, trimmed.
std::string EnvTrimmed(const char* key) {
  const char* value = std::getenv(key);
  return std::string(TrimSpace(value == nullptr ? "" : value));
}

// Archives go beside the database unless POS_SQLITE_ARCHIVE_DIR names a folder (they hold financial
// rows: never the system's temporary folder).
std::string archiveDir(const config::Source& cfg, const std::string& db_path) {
  std::string dir(TrimSpace(cfg.Get("POS_SQLITE_ARCHIVE_DIR", "")));
  if (dir.empty()) dir = (std::filesystem::path(db_path).parent_path() / "archives").string();
  return dir;
}

// A record of the runtime's own, through the process default logger (the one start-up installed).
void Log(logging::Level level, std::string_view text, std::vector<logging::Attr> attrs = {}) {
  logging::Default()->Log(Context::Background(), level, Message(text), std::move(attrs));
}

// "<fixed>: <cause>" where both the fixed error and the cause stay testable.
Error FixedWithCause(const Error& fixed, const Error& cause, std::string_view middle = "") {
  std::string text = fixed.message() + ": " + std::string(middle) + cause.message();
  return Error::Wrapping(std::move(text), {fixed, cause});
}

const ErrorKind kErrShutdownExceeded{"Norva.Edge.Backend runtime shutdown exceeded its bound"};
const ErrorKind kErrHTTPListenFailed{"Norva.Edge.Backend HTTP listen failed"};
const ErrorKind kErrHTTPServeFailed{"Norva.Edge.Backend HTTP server failed"};

// Clean-ups registered during start-up, each by a name; they run last registered first on every way
// out of run, each told to the probe (when set) as it runs.
class CleanupStack {
 public:
  explicit CleanupStack(std::function<void(std::string_view)> probe) : probe_(std::move(probe)) {}
  void Push(std::string_view name, std::function<void()> fn) { entries_.push_back({name, std::move(fn)}); }
  void RunAll() {
    while (!entries_.empty()) {
      Entry entry = std::move(entries_.back());
      entries_.pop_back();
      if (probe_) probe_(entry.name);
      entry.fn();
    }
  }
  ~CleanupStack() { RunAll(); }

 private:
  struct Entry {
    std::string_view name;
    std::function<void()> fn;
  };
  std::function<void(std::string_view)> probe_;
  std::vector<Entry> entries_;
};

// One start-up of the back-end, phase by phase. Each phase makes what the later ones use and
// registers the clean-up of everything it started; a phase that fails ends start-up, and fail()
// then undoes what the phases before it did.
class StartUp {
 public:
  StartUp(const Context& ctx, const Options& options)
      : ctx_(ctx), options_(options), cleanups_(options.Probe.CleanupRuns) {}

  Status configure();
  // The back-end's folders that exist already (database, log, backups, archives, pipe sockets) made
  // owner-only, each change logged; new ones are created so.
  void narrowFolders(const std::string& log_file);
  Status openStore();
  Status buildServices();
  Status buildHTTPTree();
  Status startWorkers();
  Status listen();
  // Serves on the bound listener (calling ready with its address), waits for a serving failure or the
  // end of the runtime's context, then shuts down; gives the final error.
  Status serve(const std::function<void(const std::string&)>& ready);

  // A failed start-up: the failure first, then what the clean-ups add to it.
  Status fail(Error err) {
    errors_.insert(errors_.begin(), std::move(err));
    cleanups_.RunAll();
    return Fail(Join(errors_));
  }

 private:
  const Context ctx_;
  const Options& options_;
  std::vector<Error> errors_;  // the final error, in the order the failures happened

  // Configuration and telemetry.
  config::Source cfg_;
  std::string http_addr_, db_path_, backup_dir_, module_version_, cloud_url_;
  std::shared_ptr<telemetry::Runtime> metrics_;
  telemetry::MetricsHandler metrics_page_;
  // The named backups' outcomes: the storage status's record and the telemetry's counts.
  std::shared_ptr<sqlitebackup::NamedBackupLedger> named_backups_ = std::make_shared<sqlitebackup::NamedBackupLedger>();
  composition::NamedBackupOutcomeFunc namedBackupOutcome() const {
    return [ledger = named_backups_, metrics = metrics_](const Context& c, const sqlitebackup::NamedBackupOutcome& o) {
      ledger->Record(o);
      if (metrics) metrics->ObserveNamedBackup(c, o.Backup, o.Succeeded, o.At);
    };
  }
  // The store.
  const sqlitedriver::Driver* driver_ = nullptr;
  std::shared_ptr<sqldb::Db> db_;
  pluginHostSetup plugins_;
  std::shared_ptr<posstore::Repository> repository_;
  std::shared_ptr<sqlite::TxManager> tx_manager_;
  std::shared_ptr<delivery::store::InboxRepository> delivery_inbox_;
  DeliveryWiring delivery_;
  std::shared_ptr<delivery::store::SyncDiagnosticRepository> delivery_diagnostics_;
  // The workers and the services.
  Context worker_ctx_ = Context::Background();  // set with the worker group
  CancelFunc cancel_workers_;
  std::chrono::nanoseconds bound_{0};
  std::shared_ptr<workerGroup> workers_;
  pluginhost::SpawnFunc spawn_;
  printerAdapterLink printer_adapter_;
  std::shared_ptr<composition::Deps> deps_;
  // Cloud sync: the values the sender shares with the handlers, the pairing hook and the sender's start.
  std::shared_ptr<syncHolders> sync_holders_ = std::make_shared<syncHolders>();
  std::shared_ptr<PairingHook> pairing_hook_;
  std::shared_ptr<syncSenderStarter> sync_sender_;
  // The HTTP side.
  posapi::Handler handlers_;
  std::shared_ptr<httpserver::Server> server_;
  std::string bound_addr_;
  // Declared last, so that anything still registered runs before the members above are gone.
  CleanupStack cleanups_;
};

// One start-up phase, by the name a test's probe knows it by.
struct Phase {
  std::string_view name;
  Status (StartUp::*run)();
};

// The start-up phases in their order; serving follows the last.
constexpr Phase kPhases[] = {
    {"configure", &StartUp::configure},
    {"open store", &StartUp::openStore},
    {"build services", &StartUp::buildServices},
    {"build HTTP tree", &StartUp::buildHTTPTree},
    {"start workers", &StartUp::startWorkers},
    {"listen", &StartUp::listen},
};

// Loads the configuration, installs the process logger, writes the start-up records, starts the
// telemetry runtime and checks the cloud URL, all before anything touches the database.
Status StartUp::configure() {
  auto loaded = options_.ConfigPath.empty() ? config::Load("POS_CONFIG_PATH", kDefaultConfigPath)
                                            : config::LoadFile(options_.ConfigPath);
  if (!loaded) return Fail(loaded.error());
  cfg_ = std::move(*loaded);
  http_addr_ = cfg_.Get("POS_HTTP_ADDR", ":8080");
  db_path_ = cfg_.Get("POS_SQLITE_PATH", "data/pos-edge.db");

  // The process logger; the previous one is put back as the very last clean-up.
  NORVA_TRY(LoggerSetup logger, configureLogger(cfg_, db_path_));
  cleanups_.Push("logger", logger.restore);
  // The last record of the runtime's own log tells how it ended.
  cleanups_.Push("stop record", [this] {
    Log(errors_.empty() ? logging::kLevelInfo : logging::kLevelWarn, "runtime stopped",
        {{"operation", "pos.shutdown"}, {"action", "runtime.stop"}, {"result", errors_.empty() ? "success" : "failed"}});
  });

  const buildinfo::Info build = buildinfo::Current();
  Log(logging::kLevelInfo, "build identity",
      {{"operation", "pos.startup"}, {"build_revision", build.Revision}, {"build_time", build.Time},
       {"build_modified", build.Modified}});
  if (!cfg_.Path().empty()) Log(logging::kLevelInfo, "config file applied", {{"config_path", cfg_.Path()}});
  // A misspelt key or a value outside its set takes no effect silently otherwise: one warning each.
  for (const ConfigWarning& warning : configurationWarnings(cfg_)) {
    std::vector<logging::Attr> attrs{{"operation", "pos.startup"}, {"action", "config.check"}, {"result", "ignored"},
                                     {"config_key", warning.key}};
    if (!warning.value.empty()) attrs.push_back({"config_value", warning.value});
    attrs.push_back({"problem", warning.problem});
    Log(logging::kLevelWarn, "configuration setting ignored", std::move(attrs));
  }
  if (!logger.log_file.empty()) {
    // The level in force: an unknown word was warned about above and INFO applies.
    const std::string level_text(
        logging::LevelName(logging::ParseLevel(cfg_.Get("POS_LOG_LEVEL", ""), logging::kLevelInfo)));
    Log(logging::kLevelInfo, "file logging enabled",
        {{"operation", "pos.startup"}, {"action", "logging.configure"}, {"result", "success"},
         {"log_file", logger.log_file}, {"log_level", level_text}});
  }

  // The currency catalogue is fixed for the life of the process; an empty one stops start-up.
  NORVA_TRY_VOID(reference::InitCurrencyCatalog());

  // Telemetry; shut down after the database is closed.
  auto telemetry = telemetry::New("norva-edge-backend");
  if (!telemetry) return Fail(Wrap("initialize telemetry", telemetry.error()));
  // Clean-ups run on the way out, when a failed flush has nobody left to stop.
  // Within the stop bound of each shutdown wait (set before the cleanups run).
  cleanups_.Push("telemetry", [this, shutdown = telemetry->shutdown] {
    const auto bound = bound_.count() >= 1 ? bound_ : std::chrono::nanoseconds(kDefaultShutdownTimeout);
    auto [ctx, cancel] = Context::Background().WithTimeout(bound);
    (void)shutdown(ctx);
    cancel();
  });
  metrics_ = telemetry->runtime;
  metrics_page_ = telemetry->metrics;

  backup_dir_ = cfg_.Get("POS_SQLITE_BACKUP_DIR", "data/backups");
  module_version_ = cfg_.Get("NORVA_POS_VERSION", version::Resolve("NORVA_POS_VERSION"));
  narrowFolders(logger.log_file);

  // A cloud URL that does not normalise stops start-up before the database opens; empty means no cloud.
  auto cloud_url = endpoint::NormalizeHTTPBase(TrimSpace(cfg_.Get("POS_CLOUD_SYNC_URL", "")));
  if (!cloud_url) return Fail(Wrap("POS_CLOUD_SYNC_URL is invalid", cloud_url.error()));
  cloud_url_ = std::move(*cloud_url);
  return Ok();
}

void StartUp::narrowFolders(const std::string& log_file) {
  const auto folder_of = [](const std::string& path) {
    const std::string dir = std::filesystem::path(path).parent_path().string();
    return dir == "." ? std::string() : dir;
  };
  const std::string data_dir = folder_of(db_path_);
  const std::vector<std::string> folders = {data_dir, folder_of(log_file), std::string(TrimSpace(backup_dir_)),
                                            archiveDir(cfg_, db_path_), pipepath::SocketDir()};
  std::vector<std::string> seen;
  for (const std::string& folder : folders) {
    if (folder.empty() || std::find(seen.begin(), seen.end(), folder) != seen.end()) continue;
    seen.push_back(folder);
    auto narrowed = privatefs::NarrowFolder(folder);
    const std::string previous = narrowed ? fmt::format("{:04o}", narrowed->previous_mode) : "";
    if (!narrowed) {
      Log(logging::kLevelWarn, "folder access could not be checked",
          {{"operation", "pos.startup"}, {"action", "folder.protect"}, {"result", "failed"}, {"folder", folder},
           {"internal_error", narrowed.error().message()}});
    } else if (narrowed->outcome == privatefs::FolderNarrowing::Outcome::kNarrowed) {
      Log(logging::kLevelWarn, "folder narrowed to owner-only access",
          {{"operation", "pos.startup"}, {"action", "folder.protect"}, {"result", "success"}, {"folder", folder},
           {"previous_mode", previous}, {"mode", "0700"}});
    } else if (narrowed->outcome == privatefs::FolderNarrowing::Outcome::kLeft) {
      Log(logging::kLevelWarn, "folder left open to other accounts",
          {{"operation", "pos.startup"}, {"action", "folder.protect"}, {"result", "ignored"}, {"folder", folder},
           {"previous_mode", previous}, {"reason", narrowed->reason}});
    }
  }
}

// Opens the database behind its runtime gate, makes the plugin host, applies the embedded schema and
// builds the composite repository. A signal during start-up takes effect once the schema is applied.
Status StartUp::openStore() {
  // The allocator keeps the buffers it reuses and gives back what a burst leaves (allocator/allocator.h).
  allocator::Configure();
  driver_ = options_.SQLiteDriver ? options_.SQLiteDriver : &sqlitedriver::Default();
  auto db = sqlite::OpenWithDriver(db_path_, driver_);
  if (!db) return Fail(Wrap("open sqlite and verify runtime gate", db.error()));
  db_ = std::move(*db);
  // Closed last on the way out; everything that wrote to it has stopped by then.
  cleanups_.Push("database", [db = db_] { (void)db->Close(); });

  // Every plugin is closed after the workers have stopped, before the database.
  auto plugins = newPluginHost(options_.Plugins);
  if (!plugins) return Fail(plugins.error());
  plugins_ = std::move(*plugins);
  cleanups_.Push("plugins", [host = plugins_.host] { host->CloseAll(); });

  // The migration itself runs with a context a signal cannot interrupt; only the wait for a lock
  // another process holds ends with the runtime's context, and after a bounded time.
  if (!migrations::Tree().HasFolder("sqlite")) {
    return Fail(Wrap("open embedded sqlite migrations", Error::New("folder sqlite is not embedded")));
  }
  static const embed::FileTree migration_folder = migrations::Tree().Sub("sqlite");
  const std::chrono::milliseconds lock_wait = options_.MigrationLockWait.count() > 0
                                                  ? options_.MigrationLockWait
                                                  : std::chrono::milliseconds(sqlite::kStartupMigrationLockWait);
  NORVA_TRY_VOID(sqlite::MigrateFSWithPolicy(Context::Background(), db_, db_path_, migration_folder, "pos-backend",
                                             module_version_, migrations::RequiredSchema(), driver_, backup_dir_,
                                             sqlite::MigrationLockWait{lock_wait, ctx_}));
  if (auto err = ctx_.Err()) return Fail(*err);
  // A named backup cut short by a kill left its copy under the temporary name: no run can be copying
  // now, so it goes (each with a warning). Failing to clear one stops nothing.
  if (Status cleared = sqlite::RemoveUnfinishedBackups(Context::Background(), db_path_, backup_dir_); !cleared) {
    Log(logging::kLevelWarn, "unfinished sqlite backups not removed",
        {{"operation", "db.backup"}, {"action", "unfinished_backup.remove"}, {"result", "failed"},
         {"error", cleared.error().message()}});
  }

  // The transaction manager times every transaction; the observer lives as long as the manager.
  auto tx_observer = std::make_shared<telemetryTxObserver>(metrics_);
  tx_manager_ = std::shared_ptr<sqlite::TxManager>(new sqlite::TxManager(db_, tx_observer.get()),
                                                   [tx_observer](sqlite::TxManager* m) { delete m; });

  // The module stores and the composite repository over the same handle.
  auto modifiers = modifier::store::NewRepository(db_);
  auto topology_store = topology::store::NewRepository(db_);
  repository_ = posstore::NewRepository(db_, posstore::WithAuthRepository(auth::store::NewRepository(db_)),
                                        posstore::WithStaffRepository(staff::store::NewRepository(db_)),
                                        posstore::WithTerminalRepository(terminal::store::NewRepository(db_)),
                                        posstore::WithReferenceRepository(reference::store::NewRepository(db_)),
                                        posstore::WithTopologyRepository(topology_store),
                                        posstore::WithCatalogRepository(catalog::store::NewRepository(db_)),
                                        // Modifiers, menu (reading groups through the modifier store),
                                        // recipes and inventory.
                                        posstore::WithModifierRepository(modifiers),
                                        posstore::WithMenuRepository(menu::store::NewRepository(
                                            db_, menu::store::ModifierReaderOf(modifiers))),
                                        posstore::WithRecipeRepository(recipe::store::NewRepository(db_)),
                                        posstore::WithInventoryRepository(inventory::store::NewRepository(db_)),
                                        // Orders and pricing.
                                        posstore::WithOrderRepository(order::store::NewRepository(db_)),
                                        posstore::WithPricingRepository(pricing::store::NewRepository(db_)),
                                        // Kitchen tickets (the order lines' tickets).
                                        posstore::WithKitchenRepository(kitchen::store::NewRepository(db_)),
                                        // Printing.
                                        posstore::WithPrintRepository(printing::store::NewRepository(db_, tx_manager_)),
                                        // Checkout, payments and financial operations.
                                        posstore::WithCheckoutRepository(checkout::store::NewRepository(db_)),
                                        posstore::WithPaymentRepository(payment::store::NewRepository(db_)),
                                        // Kitchen.
                                        posstore::WithKitchenRepository(kitchen::store::NewRepository(db_)),
                                        // Delivery: the references of the cloud's master data.
                                        posstore::WithDeliveryRepository(delivery::store::NewRepository(db_)),
                                        // Cash sessions: the summary reads sales points from the topology store.
                                        posstore::WithCashRepository(cash::store::NewRepository(
                                            db_, cash::store::SalesPointReaderOf(topology_store))));
  return Ok();
}

// Checks the printer-adapter link settings, notes the Telegram keys, makes the worker group (whose
// stop runs on every way out from here) and the mobile-access resolver, and builds the services.
Status StartUp::buildServices() {
  const EnvReader env = runtime::EnvTrimmed;
  // The printer-adapter link: its mode, and the client slot the printing service reaches it through.
  NORVA_TRY(printer_adapter_, choosePrinterAdapterLink(cfg_, env));

  // Telegram reports moved to the cloud; their old keys are only noted.
  if (cfg_.Bool("POS_TELEGRAM_WORKER_ENABLED", false) || !TrimSpace(cfg_.Get("POS_TELEGRAM_BOT_TOKEN", "")).empty() ||
      !TrimSpace(cfg_.Get("POS_TELEGRAM_CHAT_ID", "")).empty()) {
    Log(logging::kLevelWarn, "Telegram worker config ignored; Telegram reports are Cloud-side",
        {{"operation", "pos.startup"}, {"action", "telegram_worker_config"}, {"result", "ignored"},
         {"error_code", "POS_TELEGRAM_MOVED_TO_CLOUD"}});
  }

  // The worker context follows the runtime's; the worker stop cancels it and waits up to the bound.
  auto [worker_ctx, cancel_workers] = ctx_.WithCancel();
  worker_ctx_ = worker_ctx;
  cancel_workers_ = cancel_workers;
  bound_ = options_.ShutdownTimeout.count() >= 1 ? options_.ShutdownTimeout
                                                 : std::chrono::nanoseconds(kDefaultShutdownTimeout);
  workers_ = std::make_shared<workerGroup>();
  cleanups_.Push("workers", [this] {
    cancel_workers_();
    if (!workers_->Wait(bound_)) {
      Log(logging::kLevelWarn, "workers did not stop in time; closing database",
          {{"operation", "pos.shutdown"}, {"action", "workers.wait"}, {"result", "timeout"},
           {"error_code", "EDGE_WORKERS_STOP_TIMEOUT"}});
      Error fixed(kErrShutdownExceeded);
      errors_.push_back(Error::Wrapping(fixed.message() + ": workers", {fixed}));
    }
  });
  // Starts a named component in the group with the worker context.
  spawn_ = [workers = workers_, worker_ctx = worker_ctx_, metrics = metrics_](const std::string& name,
                                                                             pluginhost::RunFunc body) {
    workers->Go([worker_ctx, metrics, name, body = std::move(body)] {
      runEdgeComponent(worker_ctx, metrics.get(), name, body);
    });
  };

  // The mobile-access resolver: one bounded scan now, then its own refresh loop in the worker group.
  mobileaccess::Config mobile_config{
      .ListenAddr = http_addr_,
      .DeploymentOverride = cfg_.Get("POS_ADVERTISED_URL", ""),
      .RefreshInterval = mobileaccess::ParseConfigDuration(cfg_.Get("POS_LAN_ADDRESS_REFRESH_INTERVAL", "")),
      .StaleAfter = mobileaccess::ParseConfigDuration(cfg_.Get("POS_LAN_ADDRESS_STALE_AFTER", "")),
      .RefreshTimeout = mobileaccess::ParseConfigDuration(cfg_.Get("POS_LAN_ADDRESS_REFRESH_TIMEOUT", "")),
      .RefreshRetryDelay = mobileaccess::ParseConfigDuration(cfg_.Get("POS_LAN_ADDRESS_REFRESH_RETRY_DELAY", ""))};
  std::shared_ptr<mobileaccess::Resolver> resolver = mobileaccess::NewResolver(
      mobileaccess::NormalizeConfig(std::move(mobile_config)), logging::Default(), nullptr,
      std::make_shared<clock::SystemClock>());
  {
    auto [refresh_ctx, cancel_refresh] = worker_ctx_.WithTimeout(resolver->config().RefreshTimeout);
    const mobileaccess::Snapshot first = resolver->Refresh(refresh_ctx, false);
    cancel_refresh();
    if (first.Status == "unavailable") {
      Log(logging::kLevelWarn, "LAN address is unavailable",
          {{"operation", "mobile_access.initial_refresh"}, {"action", "interfaces.scan"}, {"result", "unavailable"},
           {"error_code", "MOBILE_ACCESS_LAN_UNAVAILABLE"}, {"reason_code", first.ReasonCode}});
    }
  }
  workers_->Go([resolver, worker_ctx = worker_ctx_] { resolver->Run(worker_ctx); });

  composition::BuildOptions build_options;
  build_options.ModuleVersion = module_version_;
  build_options.AdapterClient = printer_adapter_.client;
  build_options.MobileAccessResolver = resolver;
  // Terminal provisioning: the cloud client bounded at 10 s; plain http only as a development setting.
  const bool allow_insecure_cloud_http = cfg_.Bool("POS_CLOUD_ALLOW_INSECURE_HTTP", false);
  build_options.CloudURL = cloud_url_;
  build_options.AllowInsecureCloudHTTP = allow_insecure_cloud_http;
  // The sync-sender flag and the pairing hook: a completed assignment saves the node's cloud URL into
  // the configuration file loaded at start and starts the sync sender (startWorkers installs that).
  pairing_hook_ = std::make_shared<PairingHook>(cfg_.Path(), cfg_.Bool("POS_SYNC_SENDER_ENABLED", true));
  build_options.PersistCloudURL = [pairing_hook = pairing_hook_](const Context& c, std::string_view url) {
    return pairing_hook->Persist(c, url);
  };
  // The cloud's version as the sync sender last heard it.
  build_options.CloudVersion = [holders = sync_holders_] { return holders->cloudVersion(); };
  build_options.CloudClient = terminal::cloudhttp::NewCloudClient(
      {.Timeout = std::chrono::seconds(10),
       .ProxyFromEnvironment = cfg_.Bool("POS_HTTP_PROXY_FROM_ENV", false),
       .AllowInsecureHTTP = allow_insecure_cloud_http});
  // Cloud sync, inbound: a named backup of the database before a full snapshot is applied.
  build_options.BackupBeforeFullSnapshot = [db = db_, db_path = db_path_, backup_dir = backup_dir_,
                                            driver = driver_, outcome = namedBackupOutcome()](
                                               const Context& c, const exchange::apply::BackupRequest& request) -> Status {
    auto path = sqlite::BackupDatabase(c, *db, db_path, backup_dir, "backup_before_data_load", "pos-backend",
                                       "local_snapshot", "cloud_version_" + std::to_string(request.CloudVersion),
                                       request.FullSnapshotReason, driver, sqlite::BackupEnv{.outcome = outcome});
    if (!path) return Fail(path.error());
    return Ok();
  };
  // Checkout: how long a capture that closed a check waits for the check's print confirmation.
  build_options.PrintConfirmationWait =
      std::chrono::seconds(std::max<std::int64_t>(0, cfg_.Int("POS_PRINT_CONFIRMATION_WAIT_SECONDS", 3)));
  // Kitchen: the largest preparation-time change of a recipe suggestion (below 1: 120).
  build_options.RecipeSuggestionMaxPrepTimeDeltaMinutes = cfg_.Int("POS_RECIPE_SUGGESTION_MAX_TIME_DELTA_MINUTES", 120);
  // Cash sessions: a backup of the database after each committed close.
  build_options.CashSessionBackup =
      composition::NewCashSessionBackupFunc(db_, db_path_, backup_dir_, driver_, namedBackupOutcome());
  build_options.NamedBackups = named_backups_;
  // Data archive and retention.
  build_options.ArchiveDir = archiveDir(cfg_, db_path_);
  deps_ = composition::Build(repository_, tx_manager_, std::make_shared<idgen::UUIDGenerator>(),
                             options_.ServiceClock ? options_.ServiceClock : std::make_shared<clock::SystemClock>(),
                             std::move(build_options));
  // The delivery inbox: one store over the back-end's handle, with a transaction manager of its own
  // and no observer. Over it: the decision-outcome sink, the executors and the channel over them (for
  // the sync sender's delivery stage) and the provider projection sink of the delivery, pricing and
  // checkout services.
  delivery_inbox_ = std::make_shared<delivery::store::InboxRepository>(db_);
  delivery_ = WireDelivery(*deps_, delivery_inbox_);
  // The cloud's delivery sync diagnostics: the sender stores them, the delivery service shows them.
  delivery_diagnostics_ = delivery::store::NewSyncDiagnosticRepository(db_);
  if (deps_->Delivery) deps_->Delivery->WithSyncDiagnosticReader(delivery_diagnostics_);
  return Ok();
}

// Opens the plugins (a plugin that fails to open is reported there and start-up goes on), attaches
// the guests directory when that plugin is ready, mounts the API over the services and that directory,
// starts every ready plugin, then builds the handler tree and the server.
Status StartUp::buildHTTPTree() {
  // The cloud connection as the sync sender last observed it ("unknown" before its first report).
  handlers_.CloudConnection = [holders = sync_holders_] { return holders->connection(); };
  // The delivery channel as the sender's latest delivery exchange left it.
  handlers_.DeliveryChannel = [holders = sync_holders_] { return holders->deliveryChannel(); };
  // Each request's statements share one database lease.
  handlers_.RequestScope = posapi::DatabaseLease(db_);

  pluginEnvironment plugin_env;
  plugin_env.dataDir = std::filesystem::path(db_path_).parent_path().string();
  if (plugin_env.dataDir.empty()) plugin_env.dataDir = ".";
  plugin_env.backupDir = backup_dir_;
  plugin_env.driver = driver_;
  plugin_env.moduleVersion = module_version_;
  // Cloud sync: the plugins' gateways read the node's provisioning and share one HTTP client.
  plugin_env.provisioning = deps_->CloudProvisioning;
  plugin_env.cloudHTTP = newPluginCloudHTTP(cfg_.Bool("POS_HTTP_PROXY_FROM_ENV", false),
                                            cfg_.Bool("POS_CLOUD_ALLOW_INSECURE_HTTP", false));
  plugins_.host->OpenAll(worker_ctx_, plugin_env.hostFor(plugins_.registrations));
  const guestAttachment guests = attachGuestPlugin(plugins_.host, plugins_.registrations);
  // Orders III: guests that name a profile are resolved through the plugin; without it they are refused.
  if (guests.OrderResolver) {
    deps_->Orders->SetGuestProfileResolver(std::make_shared<runtime::OrderGuestProfiles>(guests.OrderResolver));
  }
  // The guest routes are mounted over the guarded directory, so the plugins open before the API.
  handlers_.Guests = guests.Guests;
  NORVA_TRY_VOID(posapi::MountAll(handlers_, *deps_));
  plugins_.host->RunAll(spawn_);

  server_ = std::make_shared<httpserver::Server>();
  server_->SetHandler(newHTTPHandlerTree(
      withOptionalPOSUI(posapi::HTTPLibHandler(posapi::NewRouter(handlers_)), cfg_.Get("POS_UI_DIST_DIR", "")),
      metrics_, metrics_page_));
  return Ok();
}

// Starts the background workers of the back-end in the worker group, in this order: the sync sender's
// turn, the telemetry collector, the printer-adapter supervisor when the link has a client slot, the
// print worker, the delivery scheduler, the manual-order checkpoint worker, and the provisioning worker
// while a cloud URL is configured.
Status StartUp::startWorkers() {
  // The sync sender starts at most once: now when a cloud URL is configured and the sender enabled,
  // else when a pairing (or the backfill of an earlier one) supplies the URL.
  sync_sender_ = std::make_shared<syncSenderStarter>(
      syncSenderSetup{.cfg = cfg_,
                      .moduleVersion = module_version_,
                      .coordinator = deps_->SyncCoordinator,
                      .holders = sync_holders_,
                      .metrics = metrics_.get(),
                      .spawn = spawn_,
                      .proxyFromEnvironment = cfg_.Bool("POS_HTTP_PROXY_FROM_ENV", false),
                      .allowInsecureHTTP = cfg_.Bool("POS_CLOUD_ALLOW_INSECURE_HTTP", false),
                      // The delivery exchange hands the cloud's commands to the channel's executors.
                      .delivery = {.inbox = delivery_inbox_,
                                   .diagnostics = delivery_diagnostics_,
                                   .channel = delivery_.Channel}},
      [hook = pairing_hook_] { return hook->SyncSenderEnabled(); });
  // The hook holds the starter weakly: the starter's flag reads the hook, and the services the
  // starter reaches hold the hook, so a strong hold would keep the whole runtime alive after stop.
  // Once the runtime let go of the starter, a pairing only saves and flags, as before start-up.
  pairing_hook_->SetDynamicStart([weak = std::weak_ptr<syncSenderStarter>(sync_sender_)](
                                     const Context&, std::string_view url) -> Status {
    const std::shared_ptr<syncSenderStarter> starter = weak.lock();
    if (!starter) return Ok();
    Log(logging::kLevelInfo, "Cloud URL resolved dynamically; starting sync sender without restart",
        {{"operation", "sync.sender"}, {"action", "worker.dynamic_start"}, {"result", "attempt"}});
    starter->start(url);
    return Ok();
  });
  if (!cloud_url_.empty()) sync_sender_->start(cloud_url_);
  if (cloud_url_.empty()) {
    // No cloud, no sync sender; a paired node's stored URL is handed back to the runtime configuration.
    Log(logging::kLevelInfo, "sync sender disabled");
    if (Status backfilled = deps_->Provisioning->BackfillPairedCloudURL(worker_ctx_); !backfilled) {
      Log(logging::kLevelWarn, "Cloud URL backfill from prior pairing failed",
          {{"operation", "pos.startup"}, {"action", "cloud_url.backfill"}, {"result", "failed"},
           {"error_code", "EDGE_CLOUD_URL_BACKFILL_FAILED"}, {"internal_error", backfilled.error().message()}});
    }
  }

  const auto collector_interval =
      envDuration(cfg_.Get("POS_TELEMETRY_COLLECTOR_INTERVAL", ""), kDefaultTelemetryCollectorInterval);
  workers_->Go([worker_ctx = worker_ctx_, db = db_, repository = repository_, metrics = metrics_, collector_interval] {
    runEdgeTelemetryCollector(
        worker_ctx, db, [repository](const Context& c) { return repository->GetSyncStatus(c); },
        [repository](const Context& c) { return repository->OldestWaitingOutboxAgeSeconds(c); }, metrics.get(),
        collector_interval);
  });
  // The log's checkpoints run beside the commands, not inside them (sqlite/checkpointer.h).
  workers_->Go([worker_ctx = worker_ctx_, db = db_, db_path = db_path_] {
    if (Status s = sqlite::RunCheckpointer(worker_ctx, db_path, *db); !s) {
      Log(logging::kLevelWarn, "sqlite checkpointer stopped",
          {{"operation", "sqlite.checkpoint"}, {"result", "failed"}, {"internal_error", s.error().message()}});
    }
  });
  // Printing: the printer-adapter supervisor of the chosen mode, whenever a client slot was made.
  if (printer_adapter_.client) {
    spawn_(std::string(kPrinterAdapterComponent),
           [link = printer_adapter_, cfg = cfg_, metrics = metrics_, version = module_version_](const Context& c) {
             runPrinterAdapterSupervisor(c, metrics.get(), link, cfg, runtime::EnvTrimmed, version);
           });
  }

  // Printing: the print worker over the printing service, only when enabled.
  if (cfg_.Bool("POS_PRINT_WORKER_ENABLED", false)) {
    auto print_worker = printing::app::NewWorker(
        deps_->Prints,
        printing::app::WorkerConfig{
            .WorkerID = cfg_.Get("POS_PRINT_WORKER_ID", "pos-print-worker-main"),
            .PollInterval = envDuration(cfg_.Get("POS_PRINT_WORKER_POLL_INTERVAL", ""), printing::app::kDefaultPrintPollInterval),
            .SendTimeout = envDuration(cfg_.Get("POS_PRINT_WORKER_SEND_TIMEOUT", ""), printing::app::kDefaultPrintSendTimeout),
            .OnIterationResult =
                [metrics = metrics_](const std::optional<Error>& err) {
                  const bool healthy = !err || Is(*err, kErrCanceled);
                  metrics->SetWorkerState(Context::Background(), printing::app::kPrintWorkerComponent,
                                          healthy ? kComponentHealthy : kComponentDegraded);
                },
            .Wake = deps_->Prints->QueueSignal()},
        logging::Default());
    spawn_(std::string(printing::app::kPrintWorkerComponent), [print_worker](const Context& c) { print_worker->Run(c); });
  } else {
    Log(logging::kLevelInfo, "print worker disabled");
  }

  // Delivery: the scheduler's release of due fulfilments.
  {
    const auto delivery_interval =
        envDuration(cfg_.Get("POS_DELIVERY_SCHEDULER_INTERVAL", ""), kDefaultDeliverySchedulerInterval);
    workers_->Go([worker_ctx = worker_ctx_, metrics = metrics_, delivery = deps_->Delivery, delivery_interval] {
      runEdgeComponent(worker_ctx, metrics.get(), kDeliverySchedulerComponent, [&](const Context& c) {
        runDeliveryScheduler(c, metrics.get(), delivery_interval, *delivery);
      });
    });
  }
  // Delivery: the current checkpoints of manual orders, at once and then every 5 seconds.
  workers_->Go([worker_ctx = worker_ctx_, metrics = metrics_, reconciler = deps_->ManualCheckpoints] {
    runEdgeComponent(worker_ctx, metrics.get(), kManualCheckpointComponent, [&](const Context& c) {
      runManualCheckpointWorker(c, metrics.get(), kManualCheckpointInterval, *reconciler);
    });
  });
  // Provisioning only when the cloud URL is set at start-up (a later pairing does not start it).
  if (!cloud_url_.empty()) {
    const auto poll_interval =
        envDuration(cfg_.Get("POS_PROVISIONING_POLL_INTERVAL", ""), kDefaultProvisioningPollInterval);
    workers_->Go([worker_ctx = worker_ctx_, metrics = metrics_, deps = deps_, cfg = cfg_, poll_interval,
                  base_url = cloud_url_, module_version = module_version_] {
      runEdgeComponent(worker_ctx, metrics.get(), kProvisioningComponent, [&](const Context& c) {
        runProvisioningWorker(c, metrics.get(), poll_interval, [&](const Context& pass_ctx) -> Status {
          auto view = composition::MaintainCloudProvisioning(
              *deps, pass_ctx, base_url, cfg.Get("POS_EDGE_DISPLAY_NAME", "POS Terminal"), module_version);
          if (!view) return Fail(view.error());
          return Ok();
        });
      });
    });
  }
  return Ok();
}

// Binds the listener, last, once everything behind it is ready.
Status StartUp::listen() {
  auto bound_addr = server_->Bind(http_addr_);
  if (!bound_addr) {
    Log(logging::kLevelError, "HTTP listen failed",
        {{"operation", "pos.startup"}, {"action", "http.listen"}, {"result", "failed"},
         {"error_code", "EDGE_HTTP_LISTEN_FAILED"}, {"addr", http_addr_}, {"internal_error", bound_addr.error().message()}});
    return Fail(FixedWithCause(Error(kErrHTTPListenFailed), bound_addr.error()));
  }
  bound_addr_ = std::move(*bound_addr);
  return Ok();
}

Status StartUp::serve(const std::function<void(const std::string&)>& ready) {

  // Serving runs in the worker group; its failure (at most one) wakes the wait below.
  struct ServeFailure {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Error> err;
  };
  auto serve_failure = std::make_shared<ServeFailure>();
  workers_->Go([server = server_, serve_failure, addr = bound_addr_, db_path = db_path_] {
    Log(logging::kLevelInfo, "listening", {{"addr", addr}, {"sqlite", db_path}});
    if (Status s = server->Serve(); !s) {
      std::lock_guard lock(serve_failure->mu);
      if (!serve_failure->err) serve_failure->err = s.error();
      serve_failure->cv.notify_all();
    }
  });
  ready(bound_addr_);

  // Running: until serving fails or the worker context ends (it follows the caller's signal).
  auto wake = worker_ctx_.OnCancel([serve_failure] {
    std::lock_guard lock(serve_failure->mu);
    serve_failure->cv.notify_all();
  });
  {
    std::unique_lock lock(serve_failure->mu);
    serve_failure->cv.wait(lock, [&] { return serve_failure->err.has_value() || worker_ctx_.Done(); });
    if (serve_failure->err) {
      Log(logging::kLevelError, "HTTP server failed",
          {{"operation", "pos.serve"}, {"action", "http.serve"}, {"result", "failed"},
           {"error_code", "EDGE_HTTP_SERVE_FAILED"}, {"internal_error", serve_failure->err->message()}});
      errors_.push_back(FixedWithCause(Error(kErrHTTPServeFailed), *serve_failure->err));
    }
  }

  // Shutdown: stop the workers' context, drain the server within its own bound, then the clean-ups.
  cancel_workers_();
  if (Status drained = server_->Shutdown(bound_); !drained) {
    errors_.push_back(FixedWithCause(Error(kErrShutdownExceeded), drained.error(), "http drain: "));
  }
  cleanups_.RunAll();
  if (errors_.empty()) return Ok();
  return Fail(Join(errors_));
}

}  // namespace runtime

Result<std::shared_ptr<Runtime>> Runtime::Start(const Context* ctx, Options options) {
  if (ctx == nullptr) return Fail(Error::New("Norva.Edge.Backend runtime context is required"));
  int expected = 0;
  if (!runtime::g_started.compare_exchange_strong(expected, 1)) {
    return Fail(Error::New("Norva.Edge.Backend runtime is already running in this process"));
  }
  std::shared_ptr<Runtime> rt(new Runtime());
  auto [rt_ctx, cancel] = ctx->WithCancel();
  rt->cancel_ = cancel;

  auto ready = std::make_shared<std::atomic<bool>>(false);
  std::thread([rt, rt_ctx = rt_ctx, cancel = cancel, ready, options = std::move(options)]() mutable {
    Status result = rt->run(
        rt_ctx,
        [rt, ready] {
          std::lock_guard lock(rt->mu_);
          ready->store(true);
          rt->cv_.notify_all();
        },
        options);
    cancel();
    // What the options hold (the plugins, the probe's functions) goes before the runtime is reported
    // done: whoever waits for that may end the process at once, and nothing of the runtime may still
    // be torn down beside the process's own exit.
    options = Options{};
    std::lock_guard lock(rt->mu_);
    if (!result) rt->err_ = result.error();
    runtime::g_started.exchange(0);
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

// The start-up phases in order, then serving until the end. Readiness is reported once the listener
// is bound and the serving task runs, never after a failed start-up.
Status Runtime::run(const Context& ctx, const std::function<void()>& ready, const Options& options) {
  // A context that ended before anything started.
  if (auto err = ctx.Err()) return Fail(*err);
  runtime::StartUp up(ctx, options);
  for (const runtime::Phase& phase : runtime::kPhases) {
    Status started = options.Probe.BeforePhase ? options.Probe.BeforePhase(phase.name) : Ok();
    if (started) started = (up.*phase.run)();
    if (!started) return up.fail(started.error());
  }
  return up.serve([&](const std::string& addr) {
    {
      std::lock_guard lock(mu_);
      addr_ = addr;
    }
    ready();
  });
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
