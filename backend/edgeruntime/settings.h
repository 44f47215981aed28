#pragma once
// The back-end's settings that turn into working values: durations, the two forms of the cloud URL,
// the printer-adapter link mode, and the process logger.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/config/config.h"

namespace norva::edgeruntime {

inline constexpr std::string_view kDeliverable = "Norva.Edge.Backend";
inline constexpr std::string_view kDefaultConfigPath = "config/Norva.Edge.Backend.json";
inline constexpr std::string_view kSyncExchangePath = "/api/v1/sync/exchange";

// A duration text such as 5s, 250ms or 1m30s; text that does not parse, or a value of zero or less,
// gives the default. A bare number has no unit and does not parse.
Duration envDuration(std::string_view text, Duration fallback);

// The cloud sync exchange endpoint of a cloud URL (base address or full endpoint); empty when blank.
std::string syncEndpoint(std::string_view cloud_url);
// The cloud base address of a cloud URL (base address or full endpoint).
std::string cloudBaseURL(std::string_view cloud_url);

enum class AdapterSupervisionMode { kSpawn, kListen, kExternalPipe };

// How the printer adapter is linked: an adapter started by the back-end (spawn), one that connects to
// a TCP address (listen), or one started by someone else on a named pipe (external pipe).
Result<AdapterSupervisionMode> resolveAdapterSupervisionMode(std::string_view listen_addr, std::string_view mode,
                                                             std::string_view pipe_name, std::string_view pipe_token);

// One finding of the start-up check of the configuration: the key and what is wrong with it.
struct ConfigWarning {
  std::string key;
  std::string problem;
  std::string value;  // the value found for a key that is read (empty for a key nothing reads)
};

// The keys of the configuration file that no program reads from it (a misspelt key, or one read from
// the environment only), and the settings whose value lies outside the values their kind accepts
// (a log level, a boolean, a duration, an integer) so that the default applies instead; in key order,
// each key once.
std::vector<ConfigWarning> configurationWarnings(const config::Source& cfg);

// What configureLogger installed: the log file in use (empty when none), the function that puts
// back the logger that was in place before and writes out and closes its outputs, and the function
// that writes out what the outputs hold so far.
struct LoggerSetup {
  std::string log_file;
  std::function<void()> restore;
  std::function<void()> flush;
};

// Reads POS_LOG_LEVEL and POS_LOG_FILE (default: logs/pos-edge.log beside the database file) and
// installs the process logger: JSON on standard output and text in the file, or JSON only when the
// file setting is empty. Both outputs are buffered (logging::BufferedWriter); the file is a
// logging::RotatingFileWriter, so it never passes logging::kLogFileMaxBytes.
Result<LoggerSetup> configureLogger(const config::Source& cfg, std::string_view db_path);

}  // namespace norva::edgeruntime
