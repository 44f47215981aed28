#include "backend/edgeruntime/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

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
    // Missing folders are made 0755; an existing one keeps its bits (a private folder stays private).
    if (auto made = privatefs::CreateMissingDirs(dir.string(), 0755); !made) {
      return Fail(Wrap("create POS_LOG_FILE directory", made.error()));
    }
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Wrap("open POS_LOG_FILE", Errorf("open {}: {}", path, std::strerror(errno))));
  auto file = std::make_shared<logging::FdWriter>(fd, path);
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
