#pragma once
// The adapter program Norva.Edge.Adapter.Windows: configuration, its store (opened and migrated before
// anything else), the service over the device layer, and one session with the back-end, or in
// standalone mode a reconnect loop with back-off until a stop signal.

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "adapter/transport/client.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::adaptercmd {

inline constexpr std::string_view kAdapterKind = "windows-printers";
inline constexpr std::string_view kAdapterVersion = "0.4.0-windows-queue";
const std::vector<std::string>& Capabilities();

// {"storages":[<the store's migration information>]} and a line feed; touches no store.
Status writeMigrationInfo(std::ostream& out);

// A new UUIDv7 as 36 lower-case characters.
Result<std::string> newID();

// One connection: dial (the pipe when named, else TCP), hello, serve.
Status runSession(const Context& ctx, adapter::transport::Handler* service, const std::string& pipe_name,
                  const std::string& address, const std::string& token, const std::string& instance_id);

// The loop's clock: the present time and a wait that returns false when the context ended first.
struct LoopClock {
  std::function<Context::Clock::time_point()> now;
  std::function<bool(const Context&, std::chrono::milliseconds)> sleep;
};
LoopClock SystemLoopClock();

// Runs sessions until the context ends: after a quick failure the wait doubles from 1 s up to 30 s; a
// clean session or one of more than 30 s starts again at 1 s.
void reconnectLoop(const Context& ctx, const std::function<Status()>& session, const LoopClock& clock);

// An option the program does not know: main prints the usage on standard error and exits 2.
inline constexpr ErrorKind kErrUsage{"unknown option"};
// The command-line summary "--help" prints.
std::string_view Usage();

// The whole program. out receives the migration information, or the usage for "--help" or "-h"
// (then nothing is read or made). Any other word beginning with "-" fails with kErrUsage before
// anything is read; words that are not options are ignored.
Status run(const Context& ctx, const std::vector<std::string>& args, std::ostream& out);

}  // namespace norva::adaptercmd
