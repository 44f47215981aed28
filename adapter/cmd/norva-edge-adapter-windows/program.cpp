/*
 * Starts the printer adapter and keeps it connected to its back-end. run handles the options,
 * loads the configuration, opens and migrates the store, then builds the service and gives it to
 * runSession, which dials, shakes hands and serves until the connection ends. In standalone mode
 * reconnectLoop repeats that session with growing pauses. One cancellable context ties these
 * together: a signal cancels it, and the session and the pauses both watch it.
 */
#include "adapter/cmd/norva-edge-adapter-windows/program.h"

#include <pthread.h>
#include <signal.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <filesystem>
#include <memory>

#include "adapter/adapter/linux_io.h"
#include "adapter/adapter/logline.h"
#include "adapter/adapter/service.h"
#include "adapter/store/store.h"
#include "adapter/transport/conn.h"
#include "common/platform/base/strings.h"
#include "common/platform/buildinfo/buildinfo.h"
#include "common/platform/config/config.h"
#include "common/platform/dbmigrate/errors.h"
#include "common/platform/json/codec.h"
#include "common/platform/privatefs/privatefs.h"

namespace norva::adaptercmd {

namespace program {

constexpr std::string_view kPrefix = "Norva.Edge.Adapter.Windows ";

std::string Msg(std::string_view text) { return std::string(kPrefix) + std::string(text); }

// The result is trimmed whichever source it came from, so callers can use empty() to mean "not
// set".
std::string Trimmed(const config::Source& cfg, std::string_view key, std::string_view fallback) {
  return std::string(TrimSpace(cfg.Get(key, fallback)));
}

// Every key the program reads from its configuration file; WINDOWS_PRINTERS_CONFIG_PATH names the
// file and is read from the environment only.
constexpr std::string_view kFileKeys[] = {
    "WINDOWS_PRINTERS_BACKUP_DIR",     "WINDOWS_PRINTERS_CORE_ADDR",      "WINDOWS_PRINTERS_CORE_TOKEN",
    "WINDOWS_PRINTERS_CUPS_BIN_DIR",   "WINDOWS_PRINTERS_INSTANCE_ID",    "WINDOWS_PRINTERS_PDF_OUTPUT_DIR",
    "WINDOWS_PRINTERS_PIPE_NAME",      "WINDOWS_PRINTERS_STANDALONE",     "WINDOWS_PRINTERS_STORE_PATH",
    "WINDOWS_PRINTERS_USB_DEV_DIR",    "WINDOWS_PRINTERS_USB_SYSFS_DIR",
};
// A setting read with cfg.Bool belongs in this list as well as in kFileKeys, or a misspelt value
// goes unreported.
constexpr std::string_view kBooleanKeys[] = {"WINDOWS_PRINTERS_STANDALONE"};

// One warning per key of the file that nothing reads, per boolean whose value is neither word (the
// default applies), and for an absolute CUPS folder that does not exist, as the back-end checks its own
// settings.
void WarnAboutSettings(const config::Source& cfg) {
  for (const std::string& key : cfg.FileKeys()) {
    if (std::find(std::begin(kFileKeys), std::end(kFileKeys), key) != std::end(kFileKeys)) continue;
    adapter::logline::Warn(Msg("configuration setting ignored"),
                           {{"operation", "adapter.startup"}, {"action", "config.check"}, {"result", "ignored"},
                            {"config_key", key}, {"problem", "no setting of the adapter has this name"}});
  }
  // A fallback no real setting would hold, which tells a missing key from one that is present.
  constexpr std::string_view kAbsent = "\x01";
  for (std::string_view key : kBooleanKeys) {
    const std::string value = cfg.Get(key, kAbsent);
    // Bool returns its fallback for a word it does not know. If the answers for both fallbacks
    // agree, the value itself decided: "yes" gives true twice, while "maybe" gives true, then
    // false, and is reported.
    if (value == kAbsent || cfg.Bool(key, true) == cfg.Bool(key, false)) continue;
    adapter::logline::Warn(Msg("configuration setting ignored"),
                           {{"operation", "adapter.startup"}, {"action", "config.check"}, {"result", "ignored"},
                            {"config_key", key}, {"config_value", value},
                            {"problem", "the value is not one of true, false, yes, no, on, off, 1, 0; the default applies"}});
  }
  // An absolute CUPS folder that is not there is taken as it is (a relative one stops the program),
  // but every CUPS queue fails to print until it exists.
  const std::string cups_bin_dir = Trimmed(cfg, "WINDOWS_PRINTERS_CUPS_BIN_DIR", "");
  // With an error code the check does not throw; a folder that cannot be examined counts as
  // missing.
  std::error_code ec;
  if (cups_bin_dir.starts_with('/') && !std::filesystem::is_directory(cups_bin_dir, ec)) {
    adapter::logline::Warn(Msg("configuration setting names a missing folder"),
                           {{"operation", "adapter.startup"}, {"action", "config.check"}, {"result", "kept"},
                            {"config_key", "WINDOWS_PRINTERS_CUPS_BIN_DIR"}, {"config_value", cups_bin_dir},
                            {"problem", "no such folder; CUPS queues cannot be printed to until it exists"}});
  }
}

// Passes the migration runner's log records on to the adapter's log. An attribute is either text
// or a 64-bit integer; another type added to the variant would make std::get throw here. Levels
// other than error and warning are logged as information.
void LogMigration(dbmigrate::LogLevel level, std::string_view message, const std::vector<dbmigrate::LogAttr>& attrs) {
  std::vector<adapter::logline::Field> fields;
  for (const auto& a : attrs) {
    if (const auto* s = std::get_if<std::string>(&a.value)) fields.emplace_back(a.key, *s);
    else fields.emplace_back(a.key, std::get<std::int64_t>(a.value));
  }
  adapter::logline::Log(level == dbmigrate::LogLevel::kError  ? adapter::logline::Level::kError
                        : level == dbmigrate::LogLevel::kWarn ? adapter::logline::Level::kWarn
                                                              : adapter::logline::Level::kInfo,
                        message, fields);
}

// Cancels the run context at the first interrupt or terminate signal.
class SignalWatcher {
 public:
  explicit SignalWatcher(CancelFunc cancel) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // The signals are blocked before the thread starts, so the watcher and threads created later
    // from this one inherit the mask. A blocked signal waits until sigtimedwait collects it;
    // unblocked, its default action would end the process without any cleanup.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    thread_ = std::thread([this, set, cancel = std::move(cancel)] {
      // The wait is cut into steps of 100 ms so that the thread also notices stop_ when no signal
      // comes.
      const timespec tick{0, 100'000'000};
      while (!stop_.load()) {
        // A time-out or an interrupted wait returns -1 and simply leads to another round.
        if (sigtimedwait(&set, nullptr, &tick) > 0) {
          cancel();
          return;
        }
      }
    });
  }
  // Joining can take up to about one tick. It is required: the thread uses stop_, and destroying a
  // joinable std::thread ends the program.
  ~SignalWatcher() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace program

// The list is sent to the back-end in the handshake of each session.
const std::vector<std::string>& Capabilities() {
  static const std::vector<std::string> caps{"usb_discovery", "raw_print", "queue_management", "queue_discovery",
                                             "queue_print"};
  return caps;
}

// Works from the built-in catalog alone, so it opens no store and reads no configuration.
Status writeMigrationInfo(std::ostream& out) {
  auto catalog = adapter::store::Catalog();
  if (!catalog) {
    return Fail(dbmigrate::NewError(dbmigrate::kDBMigrationCatalogInvalid, adapter::store::kStorageID, 0, catalog.error()));
  }
  json::OrderedJson doc = json::OrderedJson::object();
  doc["storages"] = json::OrderedJson::array({json::Encode(catalog->Info(adapter::store::kStorageID))});
  const std::string text = json::Dump(doc) + "\n";
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // The flush comes before the check because a failed write may show only when the buffer is
  // emptied.
  out.flush();
  if (!out) return Fail(Error::New("write migration info: output stream failed"));
  return Ok();
}

// Makes a version 7 UUID: 48 bits of Unix time in milliseconds, then random bits around the fixed
// version and variant marks. Ids from different milliseconds therefore sort by time as long as the
// clock does not step back; within one millisecond their order is random.
Result<std::string> newID() {
  unsigned char b[16];
  std::size_t got = 0;
  // getrandom may be interrupted or deliver fewer bytes than asked, so the loop goes on until all
  // 16 are there.
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("generate uuidv7: {}", std::strerror(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  const std::uint64_t ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // The time is stored highest byte first, over the first six random bytes: 0x0123456789AB becomes
  // 01 23 45 67 89 AB.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(ms >> (40 - 8 * i));
  // The upper half of byte 6 becomes the version, 7, and the top two bits of byte 8 become the
  // variant, binary 10. So 0xAB turns into 0x7B, and 0xFF into 0xBF; the other bits stay random.
  b[6] = static_cast<unsigned char>(0x70 | (b[6] & 0x0F));
  b[8] = static_cast<unsigned char>(0x80 | (b[8] & 0x3F));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xF];
  }
  return out;
}

// One connection from dialling to its end. A pipe name takes precedence over the TCP address.
// Failure to connect or shake hands is an error, while a served session that ends cleanly or by
// cancellation is a success.
Status runSession(const Context& ctx, adapter::transport::Handler* service, const std::string& pipe_name,
                  const std::string& address, const std::string& token, const std::string& instance_id) {
  using namespace std::chrono_literals;
  std::unique_ptr<adapter::transport::Conn> conn;
  if (!pipe_name.empty()) {
    auto c = adapter::transport::DialNamedPipe(ctx, pipe_name, 10s);
    if (!c) return Fail(Wrap(fmt::format("connect to core pipe {}", pipe_name), c.error()));
    conn = std::move(*c);
  } else {
    auto c = adapter::transport::DialTCP(ctx, address, 10s);
    if (!c) return Fail(Wrap(fmt::format("connect to core at {}", address), c.error()));
    conn = std::move(*c);
  }
  // Declared after conn and before client, so on return the client goes first, then the connection
  // is closed, then it is freed.
  struct CloseOnReturn {
    adapter::transport::Conn& conn;
    ~CloseOnReturn() { (void)conn.Close(); }  // the session is over either way
  } close_on_return{*conn};
  // Each session gets a fresh id for its hello message, whereas instance_id stays the same across
  // reconnects.
  NORVA_TRY(std::string hello_id, newID());
  adapter::transport::Client client(*conn, service);
  auto ack = client.Hello(ctx, hello_id, 10s, kAdapterKind, kAdapterVersion, Capabilities(), instance_id, token);
  if (!ack) return Fail(Wrap("adapter.hello handshake failed", ack.error()));
  adapter::logline::Info(program::Msg("connected to backend"),
                         {{"operation", "adapter.startup"}, {"action", "handshake"}, {"result", "success"},
                          {"core_version", ack->CoreVersion}, {"instance_id", instance_id}});
  Status served = client.Serve(ctx);
  // Cancellation is the normal way to stop, so it must not reach the caller as a failure.
  if (served || Is(served.error(), kErrCanceled)) return Ok();
  return Fail(Wrap("adapter session ended", served.error()));
}

// The real clock for reconnectLoop. Its sleep returns false when the context ended during the
// pause, hence the negation. Passing the clock in lets the loop run on another one.
LoopClock SystemLoopClock() {
  return {[] { return Context::Clock::now(); },
          [](const Context& ctx, std::chrono::milliseconds d) { return !ctx.WaitFor(d); }};
}

// Repeats the session until the context ends. Sessions that keep failing quickly are followed by
// pauses of 1, 2, 4, 8, 16 and then 30 seconds.
void reconnectLoop(const Context& ctx, const std::function<Status()>& session, const LoopClock& clock) {
  using namespace std::chrono_literals;
  std::chrono::milliseconds backoff = 1s;
  for (;;) {
    const auto started = clock.now();
    Status result = session();
    // Checked before the log call, so a shutdown is not announced as a reconnect.
    if (ctx.Done()) return;
    // A clean end or a session of more than 30 seconds shows that the back-end was reachable, so
    // the pause starts again at one second.
    if (result || clock.now() - started > 30s) backoff = 1s;
    adapter::logline::Warn(program::Msg("standalone session ended; reconnecting"),
                           {{"operation", "adapter.startup"}, {"action", "reconnect"}, {"result", "scheduled"},
                            {"backoff_ms", static_cast<std::int64_t>(backoff.count())},
                            {"error", result ? std::string() : result.error().message()}});
    if (!clock.sleep(ctx, backoff)) return;
    // Doubled only after the pause, so the logged value is the one really waited; 16 seconds would
    // become 32 and is cut to 30.
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, 30s);
  }
}

std::string_view Usage() {
  return "usage: norva-edge-adapter-windows                   run the printer adapter\n"
         "       norva-edge-adapter-windows --migration-info  print the store's migration information\n"
         "       norva-edge-adapter-windows --help            print this text\n"
         "Settings come from config/windows-printers.json (WINDOWS_PRINTERS_CONFIG_PATH) and the\n"
         "WINDOWS_PRINTERS_* environment variables.\n";
}

// The order of the steps matters: options first, then configuration, store and migration, and only
// then the back-end. Each failure returns at once, and the local objects undo their own part.
Status run(const Context& parent, const std::vector<std::string>& args, std::ostream& out) {
  if (args.size() == 1 && args[0] == "--migration-info") return writeMigrationInfo(out);
  // Options are looked at before anything is read or made: a help request or a mistyped option
  // touches no file.
  for (const std::string& arg : args) {
    // The whole list is searched for a help request before unknown options are refused, so help
    // wins even after a mistyped option.
    if (arg == "--help" || arg == "-h") {
      out << Usage();
      return Ok();
    }
  }
  for (const std::string& arg : args) {
    if (arg.starts_with("-") && arg != "--migration-info") return Fail(Error(kErrUsage));
  }
  const buildinfo::Info build = buildinfo::Current();
  adapter::logline::Info(program::Msg("build identity"),
                         {{"operation", "adapter.startup"}, {"build_revision", build.Revision},
                          {"build_time", build.Time}, {"build_modified", build.Modified}});
  NORVA_TRY(config::Source cfg, config::Load("WINDOWS_PRINTERS_CONFIG_PATH", "config/windows-printers.json"));
  program::WarnAboutSettings(cfg);

  const std::string store_path = cfg.Get("WINDOWS_PRINTERS_STORE_PATH", "data/windows-printers.db");
  const std::filesystem::path store_dir = std::filesystem::path(store_path).parent_path();
  // A bare file name has no parent folder, so there is nothing to create. Folders that are made
  // get mode 0700, open to the owner alone.
  if (!store_dir.empty() && store_dir != ".") {
    if (Status s = privatefs::CreateMissingDirs(store_dir.string(), 0700); !s) {
      return Fail(Wrap("create local store directory", s.error()));
    }
  }
  // Backups go beside the store unless set otherwise: "data/windows-printers.db" gives
  // "data/backups".
  const std::string backup_dir =
      cfg.Get("WINDOWS_PRINTERS_BACKUP_DIR", (store_dir.empty() ? std::filesystem::path("backups") : store_dir / "backups").string());
  auto db = adapter::store::OpenDatabase(store_path);
  if (!db) return Fail(Wrap("open local store", db.error()));
  // Declared ahead of the service and the store object, so it is destroyed after them and the
  // database is closed last.
  struct CloseStore {
    std::shared_ptr<sqldb::Db> db;
    ~CloseStore() { (void)db->Close(); }  // the program is ending; nothing is left to write
  } close_store{*db};
  // Must finish before the Store below is used, since that code relies on the current schema.
  if (Status s = adapter::store::MigrateDatabase(parent, *db, store_path, std::string(kAdapterVersion), backup_dir,
                                                 program::LogMigration);
      !s) {
    return Fail(Wrap("migrate local store", s.error()));
  }

  const std::string pipe_name = program::Trimmed(cfg, "WINDOWS_PRINTERS_PIPE_NAME", "");
  const std::string address = program::Trimmed(cfg, "WINDOWS_PRINTERS_CORE_ADDR", "");
  // Having no endpoint is not an error. The store has been created and migrated by now, and the
  // program ends successfully.
  if (pipe_name.empty() && address.empty()) {
    adapter::logline::Info(program::Msg("idle: no backend endpoint configured"),
                           {{"operation", "adapter.startup"}, {"action", "connect"}, {"result", "skipped"}});
    return Ok();
  }
  const bool standalone = cfg.Bool("WINDOWS_PRINTERS_STANDALONE", false);
  const std::string token = program::Trimmed(cfg, "WINDOWS_PRINTERS_CORE_TOKEN", "");
  // Over TCP anyone may listen on the address: without a token it would receive receipts and could
  // send forged requests.
  if (pipe_name.empty() && token.empty()) {
    return Fail(Error::New("WINDOWS_PRINTERS_CORE_TOKEN is required for a TCP back-end"));
  }
  std::string instance_id = program::Trimmed(cfg, "WINDOWS_PRINTERS_INSTANCE_ID", "");
  // Chosen once per run, so that all sessions of this process present the same instance. Without a
  // configured id, a restart gets a new one.
  if (instance_id.empty()) {
    NORVA_TRY(instance_id, newID());
  }

  adapter::LinuxIOOptions io_options;
  io_options.cups_bin_dir = program::Trimmed(cfg, "WINDOWS_PRINTERS_CUPS_BIN_DIR", "");
  // An unacceptable folder stops the start here, before the signal thread and the service exist.
  NORVA_TRY_VOID(adapter::ValidateCUPSBinDir(io_options.cups_bin_dir));
  io_options.usb_dev_dir = program::Trimmed(cfg, "WINDOWS_PRINTERS_USB_DEV_DIR", "/dev/usb");
  io_options.usb_sysfs_dir = program::Trimmed(cfg, "WINDOWS_PRINTERS_USB_SYSFS_DIR", "/sys/class/usbmisc");

  // The watcher holds a copy of cancel, and run calls it too when the work is over. The watcher is
  // destroyed before ctx and joins its thread then.
  auto [ctx, cancel] = parent.WithCancel();
  program::SignalWatcher signals(cancel);

  adapter::store::Store store(*db);
  adapter::LinuxIO io(io_options);
  // The service is given the address of io, so io is declared first and outlives it.
  auto service = adapter::NewService(store, &io,
                                     {adapter::WithPDFOutputDir(program::Trimmed(cfg, "WINDOWS_PRINTERS_PDF_OUTPUT_DIR", ""))});
  auto session = [&] { return runSession(ctx, service.get(), pipe_name, address, token, instance_id); };
  // Without standalone mode there is one session, and its outcome is the program's outcome;
  // whoever started the adapter decides about another run.
  if (!standalone) {
    Status s = session();
    cancel();
    return s;
  }
  // Returns only when the context has ended, so standalone mode finishes with success however its
  // last session went.
  reconnectLoop(ctx, session, SystemLoopClock());
  cancel();
  return Ok();
}

}  // namespace norva::adaptercmd
