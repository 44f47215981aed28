#pragma once
// The back-end's end of one connection with the printer adapter: the handshake (Host::Accept), the
// heartbeat (Session::Run), one request at a time matched by id, the orderly shutdown exchange, and
// the one slot holding the current session (ClientRef), through which the printing service reaches
// the adapter.
//
// The link never stays one frame behind: a request that breaks off ("agent_lost": deadline,
// cancellation, broken stream), that reads a reply of another id, or that meets an oversized or
// undecodable frame closes the session; it goes "offline", its heartbeat returns, and the supervisor
// empties the slot and takes a fresh connection. A pong of another id counts as a missed pong.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "backend/platform/idgen/idgen.h"
#include "backend/platform/linkio/conn.h"
#include "backend/platform/logging/logging.h"
#include "backend/printing/adapterhost/print_client.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"

namespace norva::adapterhost {

inline constexpr char kWindowsPrintersKind[] = "windows-printers";
// The request timeout when the caller gives none.
inline constexpr std::chrono::seconds kDefaultRequestTimeout{5};

// The host configuration; withDefaults fills every zero or negative duration, a MaxMissedPongs below
// 1, and an absent generator or logger.
struct Config {
  std::string CoreVersion;
  Duration HelloTimeout{};       // 10 s
  Duration HeartbeatInterval{};  // 5 s
  Duration PongTimeout{};        // 3 s
  std::int64_t MaxMissedPongs = 0;  // 3
  Duration ShutdownTimeout{};    // 5 s
  std::string ExpectedHelloToken;  // blank: no token check
  std::shared_ptr<idgen::Generator> IDs;
  std::shared_ptr<logging::Logger> Logger;
};
Config withDefaults(Config cfg);

class Session : public AdapterClient {
 public:
  Session(std::shared_ptr<linkio::Conn> conn, Config cfg);

  // Runs the heartbeat until the context ends (no error), the adapter is given up ("adapterhost:
  // adapter is offline"), or the session was closed by a broken exchange ("adapterhost: session
  // closed: ...").
  Status Run(const Context& ctx);
  // The "adapter.shutdown" / "adapter.bye" exchange, bounded by ShutdownTimeout.
  Status Shutdown(const Context& ctx);

  // "connecting", "online" or "offline" (the status the operators see).
  std::string SessionStatus() const;
  HelloPayload Hello() const;
  adapterhost::RuntimeStatus RuntimeStatus(std::string_view kind) const;

  Result<DiscoverResultPayload> Discover(const Context& ctx, const DiscoverRequestPayload& request,
                                         std::chrono::milliseconds timeout) override;
  Result<QueueEnsureResultPayload> EnsureQueue(const Context& ctx, const QueueEnsurePayload& request,
                                               std::chrono::milliseconds timeout) override;
  Result<QueueUpdateResultPayload> UpdateQueue(const Context& ctx, const QueueUpdatePayload& request,
                                               std::chrono::milliseconds timeout) override;
  Result<QueueDeleteResultPayload> DeleteQueue(const Context& ctx, const QueueDeletePayload& request,
                                               std::chrono::milliseconds timeout);
  Result<PrintResultPayload> SendPrint(const Context& ctx, const PrintSendPayload& request,
                                       std::chrono::milliseconds timeout) override;

 private:
  friend class Host;
  // One request exchange: the reply's body, or an error (AdapterError, or the two local failures).
  template <class Reply, class Request>
  Result<Reply> request(const Context& ctx, std::string_view type, std::string_view reply_type, const Request& payload,
                        std::chrono::milliseconds timeout);
  Result<std::string> exchange(const Context& ctx, std::string_view type, std::string_view reply_type,
                               const std::string& body, std::chrono::milliseconds timeout);
  Status ping();
  // Ends the session for good: "offline", the connection closed, the heartbeat woken.
  void closeBroken(const Error& cause);

  const std::shared_ptr<linkio::Conn> conn_;
  const Config cfg_;
  std::mutex io_mu_;  // held for the whole of every exchange after the handshake
  mutable std::mutex mu_;  // over the fields below
  std::condition_variable wake_;
  std::string status_ = kStatusConnecting;
  std::optional<HelloPayload> hello_;
  Time last_seen_{};
  Time last_heartbeat_{};
  Time last_exchange_{};
  std::optional<Error> broken_;
};

// Turns an accepted connection into an online session by the handshake.
class Host {
 public:
  Host(std::string kind, Config cfg);
  // Runs the handshake. On failure the connection is left open for the caller to close; nothing
  // starts the heartbeat.
  Result<std::shared_ptr<Session>> Accept(const Context& ctx, std::shared_ptr<linkio::Conn> conn);
  const Config& config() const { return cfg_; }

 private:
  const std::string kind_;
  const Config cfg_;
};

// The one slot holding the current session. Without a session every request answers
// "agent_offline" and touches nothing; the status is "offline".
class ClientRef final : public AdapterClient, public AdapterStatusSource {
 public:
  void SetSession(std::shared_ptr<Session> session);
  std::shared_ptr<Session> current() const;

  adapterhost::RuntimeStatus AdapterStatus(std::string_view kind) override;
  Result<DiscoverResultPayload> Discover(const Context& ctx, const DiscoverRequestPayload& request,
                                         std::chrono::milliseconds timeout) override;
  Result<QueueEnsureResultPayload> EnsureQueue(const Context& ctx, const QueueEnsurePayload& request,
                                               std::chrono::milliseconds timeout) override;
  Result<QueueUpdateResultPayload> UpdateQueue(const Context& ctx, const QueueUpdatePayload& request,
                                               std::chrono::milliseconds timeout) override;
  Result<QueueDeleteResultPayload> DeleteQueue(const Context& ctx, const QueueDeletePayload& request,
                                               std::chrono::milliseconds timeout);
  Result<PrintResultPayload> SendPrint(const Context& ctx, const PrintSendPayload& request,
                                       std::chrono::milliseconds timeout) override;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<Session> session_;
};
std::shared_ptr<ClientRef> NewClientRef();

}  // namespace norva::adapterhost
