#include "backend/edgeruntime/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <span>

#include "backend/platform/endpoint/endpoint.h"
#include "backend/platform/logging/logging.h"
#include "backend/printing/adapterhost/external_pipe.h"
#include "common/platform/base/strings.h"
#include "common/platform/privatefs/privatefs.h"

namespace norva::edgeruntime {

Duration envDuration(std::string_view text, Duration fallback) {
  auto parsed = ParseDuration(text);
  if (!parsed || parsed->count() <= 0) return fallback;
  return *parsed;
}

namespace settings {
std::string NormalizedOrTrimmed(std::string_view cloud_url) {
  auto base = endpoint::NormalizeHTTPBase(cloud_url);
  if (base) return *base;
  return std::string(TrimRight(TrimSpace(cloud_url), '/'));
}
}  // namespace settings

std::string syncEndpoint(std::string_view cloud_url) {
  std::string base = settings::NormalizedOrTrimmed(cloud_url);
  if (base.empty()) return "";
  if (base.ends_with(kSyncExchangePath)) return base;
  return base + std::string(kSyncExchangePath);
}

std::string cloudBaseURL(std::string_view cloud_url) {
  std::string base = settings::NormalizedOrTrimmed(cloud_url);
  if (base.ends_with(kSyncExchangePath)) base.resize(base.size() - kSyncExchangePath.size());
  return base;
}

namespace settings_internal {

// Every key a program reads from the back-end's configuration file: the back-end itself, remote
// update control and the database tool. The environment-only keys (POS_CONFIG_PATH and the
// external-pipe settings) are not among them: in the file they have no effect.
constexpr std::string_view kFileKeys[] = {
    "NORVA_POS_VERSION",
    "POS_ADAPTER_HEARTBEAT_INTERVAL",
    "POS_ADAPTER_LISTEN_ADDR",
    "POS_ADAPTER_LISTEN_TOKEN",
    "POS_ADAPTER_MAX_MISSED_PONGS",
    "POS_ADAPTER_PONG_TIMEOUT",
    "POS_ADAPTER_RESTART_MAX_BACKOFF",
    "POS_ADAPTER_RESTART_MIN_BACKOFF",
    "POS_ADAPTER_SHUTDOWN_TIMEOUT",
    "POS_ADVERTISED_URL",
    "POS_CLOUD_ALLOW_INSECURE_HTTP",
    "POS_CLOUD_CA_FILE",
    "POS_CLOUD_SYNC_URL",
    "POS_DELIVERY_SCHEDULER_INTERVAL",
    "POS_EDGE_DISPLAY_NAME",
    "POS_HTTP_ADDR",
    "POS_HTTP_PROXY_FROM_ENV",
    "POS_LAN_ADDRESS_REFRESH_INTERVAL",
    "POS_LAN_ADDRESS_REFRESH_RETRY_DELAY",
    "POS_LAN_ADDRESS_REFRESH_TIMEOUT",
    "POS_LAN_ADDRESS_STALE_AFTER",
    "POS_LOG_FILE",
    "POS_LOG_LEVEL",
    "POS_PRINT_CONFIRMATION_WAIT_SECONDS",
    "POS_PRINT_WORKER_ENABLED",
    "POS_PRINT_WORKER_ID",
    "POS_PRINT_WORKER_POLL_INTERVAL",
    "POS_PRINT_WORKER_SEND_TIMEOUT",
    "POS_PROVISIONING_POLL_INTERVAL",
    "POS_RECIPE_SUGGESTION_MAX_TIME_DELTA_MINUTES",
    "POS_SQLITE_ARCHIVE_DIR",
    "POS_SQLITE_BACKUP_DIR",
    "POS_SQLITE_PATH",
    "POS_SYNC_SENDER_BATCH_SIZE",
    "POS_SYNC_SENDER_CLOUD_PACKAGE_BURST_THRESHOLD",
    "POS_SYNC_SENDER_CLOUD_PULL_INTERVAL",
    "POS_SYNC_SENDER_EMERGENCY_PENDING_THRESHOLD",
    "POS_SYNC_SENDER_ENABLED",
    "POS_SYNC_SENDER_ID",
    "POS_SYNC_SENDER_MAX_BACKOFF",
    "POS_SYNC_SENDER_POLL_INTERVAL",
    "POS_SYNC_SENDER_POLL_JITTER",
    "POS_SYNC_SENDER_RECLAIM_AFTER",
    "POS_SYNC_SENDER_SEND_TIMEOUT",
    "POS_TELEGRAM_BOT_TOKEN",
    "POS_TELEGRAM_CHAT_ID",
    "POS_TELEGRAM_WORKER_ENABLED",
    "POS_TELEMETRY_COLLECTOR_INTERVAL",
    "POS_UI_DIST_DIR",
    "POS_UPDATE_SIGNAL_FILE",
    "POS_WINDOWS_PRINTERS_ADAPTER_ENABLED",
    "POS_WINDOWS_PRINTERS_EXE",
};

// The boolean settings: any other text than the boolean words gives the default.
constexpr std::string_view kBooleanKeys[] = {
    "POS_CLOUD_ALLOW_INSECURE_HTTP", "POS_HTTP_PROXY_FROM_ENV",     "POS_PRINT_WORKER_ENABLED",
    "POS_SYNC_SENDER_ENABLED",       "POS_TELEGRAM_WORKER_ENABLED", "POS_WINDOWS_PRINTERS_ADAPTER_ENABLED",
};

// The duration settings (envDuration): a text without unit, or one of zero or less, gives the default.
constexpr std::string_view kDurationKeys[] = {
    "POS_ADAPTER_HEARTBEAT_INTERVAL",      "POS_ADAPTER_PONG_TIMEOUT",
    "POS_ADAPTER_RESTART_MAX_BACKOFF",     "POS_ADAPTER_RESTART_MIN_BACKOFF",
    "POS_ADAPTER_SHUTDOWN_TIMEOUT",        "POS_DELIVERY_SCHEDULER_INTERVAL",
    "POS_LAN_ADDRESS_REFRESH_INTERVAL",    "POS_LAN_ADDRESS_REFRESH_RETRY_DELAY",
    "POS_LAN_ADDRESS_REFRESH_TIMEOUT",     "POS_LAN_ADDRESS_STALE_AFTER",
    "POS_PRINT_WORKER_POLL_INTERVAL",      "POS_PRINT_WORKER_SEND_TIMEOUT",
    "POS_PROVISIONING_POLL_INTERVAL",      "POS_SYNC_SENDER_CLOUD_PULL_INTERVAL",
    "POS_SYNC_SENDER_MAX_BACKOFF",         "POS_SYNC_SENDER_POLL_INTERVAL",
    "POS_SYNC_SENDER_POLL_JITTER",         "POS_SYNC_SENDER_RECLAIM_AFTER",
    "POS_SYNC_SENDER_SEND_TIMEOUT",        "POS_TELEMETRY_COLLECTOR_INTERVAL",
};

// The integer settings (config Int): anything but a whole number above zero gives the default.
constexpr std::string_view kIntegerKeys[] = {
    "POS_ADAPTER_MAX_MISSED_PONGS",
    "POS_PRINT_CONFIRMATION_WAIT_SECONDS",
    "POS_RECIPE_SUGGESTION_MAX_TIME_DELTA_MINUTES",
    "POS_SYNC_SENDER_BATCH_SIZE",
    "POS_SYNC_SENDER_CLOUD_PACKAGE_BURST_THRESHOLD",
    "POS_SYNC_SENDER_EMERGENCY_PENDING_THRESHOLD",
};

bool Listed(std::span<const std::string_view> keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace settings_internal

std::vector<ConfigWarning> configurationWarnings(const config::Source& cfg) {
  using namespace settings_internal;
  std::map<std::string, std::string, std::less<>> found;
  // The value as the look-up finds it (file, else a non-empty environment variable); none when absent.
  constexpr std::string_view kAbsent = "\x01";
  auto value_of = [&](std::string_view key) -> std::optional<std::string> {
    std::string v = cfg.Get(key, kAbsent);
    if (v == kAbsent) return std::nullopt;
    return v;
  };
  for (const std::string& key : cfg.FileKeys()) {
    if (!Listed(kFileKeys, key)) found.emplace(key, "no program reads this key from the configuration file");
  }
  // A level word the logger does not know: INFO applies.
  constexpr logging::Level kUnknown = 1000;
  const std::string level(TrimSpace(cfg.Get("POS_LOG_LEVEL", "")));
  if (!level.empty() && logging::ParseLevel(level, kUnknown) == kUnknown) {
    found.emplace("POS_LOG_LEVEL", "the value is not one of TRACE, DEBUG, INFO, WARN, ERROR; INFO applies");
  }
  // A boolean found (in the file or the environment) that is neither word: the default applies.
  for (std::string_view key : kBooleanKeys) {
    if (cfg.Bool(key, true) != cfg.Bool(key, false)) {
      if (!value_of(key)) continue;
      found.emplace(std::string(key), "the value is not one of true, false, yes, no, on, off, 1, 0; the default applies");
    }
  }
  // A duration found that does not read as one above zero: the default applies.
  for (std::string_view key : kDurationKeys) {
    const auto value = value_of(key);
    if (!value) continue;
    if (envDuration(*value, Duration(-1)).count() < 0) {
      found.emplace(std::string(key),
                    "the value is not a duration above zero with its unit (such as 5s, 250ms or 1m30s); the default applies");
    }
  }
  // An integer found that is not a whole number above zero: the default applies.
  for (std::string_view key : kIntegerKeys) {
    if (!value_of(key)) continue;
    if (cfg.Int(key, 1) != cfg.Int(key, 2)) {
      found.emplace(std::string(key), "the value is not a whole number above zero; the default applies");
    }
  }
  std::vector<ConfigWarning> out;
  for (auto& [key, problem] : found) {
    // A key no program reads has no value worth showing; every other warning names the value.
    std::string value = Listed(kFileKeys, key) ? value_of(key).value_or("") : std::string();
    out.push_back({key, std::move(problem), std::move(value)});
  }
  return out;
}

Result<AdapterSupervisionMode> resolveAdapterSupervisionMode(std::string_view listen_addr, std::string_view mode,
                                                             std::string_view pipe_name, std::string_view pipe_token) {
  listen_addr = TrimSpace(listen_addr);
  mode = TrimSpace(mode);
  if (!mode.empty() && mode != "external-pipe") {
    return Fail(Errorf("unsupported POS_ADAPTER_SUPERVISION_MODE {}", Quote(mode)));
  }
  if (mode == "external-pipe") {
    if (!listen_addr.empty()) {
      return Fail(Error::New("POS_ADAPTER_SUPERVISION_MODE=external-pipe conflicts with POS_ADAPTER_LISTEN_ADDR"));
    }
    adapterhost::ExternalPipeConfig pipe{.PipeName = std::string(TrimSpace(pipe_name)), .Token = std::string(TrimSpace(pipe_token))};
    if (auto s = adapterhost::ValidateExternalPipeConfig(pipe); !s) {
      return Fail(Wrap("invalid external-pipe configuration", s.error()));
    }
    return AdapterSupervisionMode::kExternalPipe;
  }
  if (!listen_addr.empty()) return AdapterSupervisionMode::kListen;
  return AdapterSupervisionMode::kSpawn;
}

Result<LoggerSetup> configureLogger(const config::Source& cfg, std::string_view db_path) {
  const logging::Level level = logging::ParseLevel(cfg.Get("POS_LOG_LEVEL", ""), logging::kLevelInfo);
  std::filesystem::path db_dir = std::filesystem::path(std::string(db_path)).parent_path();
  const std::string default_path = (db_dir / "logs" / "pos-edge.log").string();
  const std::string path(TrimSpace(cfg.Get("POS_LOG_FILE", default_path)));

  std::shared_ptr<logging::Logger> previous = logging::Default();
  // Requests never wait for the terminal or the file: both outputs write through a buffer, flushed at
  // least every 100 ms and when the logger is put back.
  auto out = std::make_shared<logging::BufferedWriter>(logging::StdoutWriter(), [level](std::shared_ptr<logging::Writer> w) {
    return logging::NewJSONHandler(std::move(w), level);
  });
  if (path.empty()) {
    logging::SetDefault(logging::NewJSONLogger(out, level));
    return LoggerSetup{"",
                       [previous, out] {
                         logging::SetDefault(previous);
                         out->Close();
                       },
                       [out] { out->Flush(); }};
  }

  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    // Missing folders are made owner-only (0700); an existing one is narrowed by the runtime's start.
    if (auto made = privatefs::CreateMissingDirs(dir.string(), 0700); !made) {
      return Fail(Wrap("create POS_LOG_FILE directory", made.error()));
    }
  }
  // The file never passes logging::kLogFileMaxBytes between logrotate's runs: a full one is moved
  // aside to "<path>.0".
  auto opened = logging::RotatingFileWriter::Open(path);
  if (!opened) return Fail(Wrap("open POS_LOG_FILE", opened.error()));
  auto file = *opened;
  auto buffered_file = std::make_shared<logging::BufferedWriter>(file, [level](std::shared_ptr<logging::Writer> w) {
    return logging::NewTextHandler(std::move(w), level, true);
  });
  logging::SetDefault(logging::NewProcessLogger(out, buffered_file, level));
  return LoggerSetup{path,
                     [previous, out, buffered_file, file] {
                       logging::SetDefault(previous);
                       out->Close();
                       buffered_file->Close();
                       // At shutdown nobody is left to report a failed close of the log file to.
                       (void)file->Close();
                     },
                     [out, buffered_file] {
                       out->Flush();
                       buffered_file->Flush();
                     }};
}

}  // namespace norva::edgeruntime
