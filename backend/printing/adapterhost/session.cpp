/*
 * Runs the back-end's side of one framed request-and-reply stream. Host::Accept reads and checks
 * the hello, acknowledges it and only then marks the session online; after that the typed request
 * methods go through request and exchange, while Run sends pings at its own pace. io_mu_ keeps one
 * exchange at a time on the connection, and mu_ guards the status fields for short moments; where
 * both are held, io_mu_ is taken first. A broken exchange ends in closeBroken, which keeps the
 * first cause and wakes Run so that it returns. ClientRef forwards calls to whichever session sits
 * in its slot at that moment.
 */
#include "backend/printing/adapterhost/session.h"

#include <openssl/crypto.h>

#include "backend/printing/adapterhost/frame.h"
#include "common/adapterlink/envelope.h"
#include "common/platform/base/strings.h"

namespace norva::adapterhost {

namespace session {

using linkio::Clock;

// Wall-clock time serves the status stamps alone; deadlines are reckoned in linkio::Clock, and the
// two are not mixed.
Time WallNow() { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

// A default Time stands for "has not happened yet" and comes out as an empty text instead of a
// date.
std::string FormatOptional(Time t) { return t == Time{} ? std::string() : FormatRFC3339(t); }

logging::LogFields Fields(std::string_view operation, std::string_view action, std::string_view result) {
  logging::LogFields f;
  f.Operation = std::string(operation);
  f.Action = std::string(action);
  f.Result = std::string(result);
  return f;
}

// The earlier of now + bound and the context's deadline.
Clock::time_point Bounded(const Context& ctx, Duration bound) {
  // With a bound of 5 s and a context that ends in 1 s the result is now + 1 s; without a context
  // deadline it is now + 5 s. A context deadline already past is returned as it stands.
  auto deadline = Clock::now() + bound;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  return deadline;
}

// Equal texts, compared in time that does not depend on where they differ.
bool TokensEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths have to be
  // settled first.
  if (a.size() != b.size()) return false;
  // Two empty texts are equal without the call, which keeps the possibly null data pointer of an
  // empty view out of it.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// True for a failure that leaves the stream where no later exchange can trust it.
bool FrameRefused(const Error& err) { return Is(err, kErrFrameTooLarge) || Is(err, kErrBadEnvelope); }

}  // namespace session

Config withDefaults(Config cfg) {
  if (cfg.HelloTimeout <= Duration::zero()) cfg.HelloTimeout = std::chrono::seconds(10);
  if (cfg.HeartbeatInterval <= Duration::zero()) cfg.HeartbeatInterval = std::chrono::seconds(5);
  if (cfg.PongTimeout <= Duration::zero()) cfg.PongTimeout = std::chrono::seconds(3);
  // Run compares after counting, so a limit of 0 would behave like 1 and give up at the first
  // miss.
  if (cfg.MaxMissedPongs < 1) cfg.MaxMissedPongs = 3;
  if (cfg.ShutdownTimeout <= Duration::zero()) cfg.ShutdownTimeout = std::chrono::seconds(5);
  if (!cfg.IDs) cfg.IDs = std::make_shared<idgen::UUIDGenerator>();
  if (!cfg.Logger) cfg.Logger = logging::Default();
  return cfg;
}

// ---- Session -----------------------------------------------------------------------------------

Session::Session(std::shared_ptr<linkio::Conn> conn, Config cfg) : conn_(std::move(conn)), cfg_(std::move(cfg)) {}

// The answer is a copy and may be out of date as soon as the lock is released; exchange therefore
// asks again once it holds io_mu_.
std::string Session::SessionStatus() const {
  std::lock_guard lock(mu_);
  return status_;
}

// Before the handshake is complete there is no hello, and the caller gets a default payload, not
// an error.
HelloPayload Session::Hello() const {
  std::lock_guard lock(mu_);
  return hello_.value_or(HelloPayload{});
}

// Status, hello and stamps are read under one lock, so they belong to the same moment. A blank
// kind is replaced by the one the adapter announced; any other kind is returned as passed, without
// being compared with the hello.
adapterhost::RuntimeStatus Session::RuntimeStatus(std::string_view kind) const {
  std::lock_guard lock(mu_);
  adapterhost::RuntimeStatus out;
  out.Kind = std::string(kind);
  out.Status = status_;
  if (hello_) {
    out.AdapterVersion = hello_->AdapterVersion;
    out.InstanceID = hello_->InstanceID;
    out.Capabilities = hello_->Capabilities;
    if (TrimSpace(out.Kind).empty()) out.Kind = hello_->Kind;
  }
  out.LastHeartbeatAt = session::FormatOptional(last_heartbeat_);
  out.LastExchangeAt = session::FormatOptional(last_exchange_);
  return out;
}

// Takes mu_ itself, so it must be called without it; its callers here hold io_mu_.
void Session::closeBroken(const Error& cause) {
  {
    std::lock_guard lock(mu_);
    status_ = kStatusOffline;
    // The first cause stays, so that Run reports what broke the stream and not a later consequence
    // of the closing.
    if (!broken_) broken_ = cause;
  }
  // Closed after mu_ is released, so that readers of the status do not wait for it. broken_ is
  // already set by then, so Run either finds it in its wait condition or is woken by the
  // notification.
  conn_->Close();
  wake_.notify_all();
}

// Sends one request and returns the body of its reply. Transport failures, mismatched replies and
// the adapter's own error frames all reach the caller as an adapter error code.
Result<std::string> Session::exchange(const Context& ctx, std::string_view type, std::string_view reply_type,
                                      const std::string& body, std::chrono::milliseconds timeout) {
  // Asked before the lock as well, so that a request to an offline session fails at once and does
  // not queue behind a running exchange.
  if (SessionStatus() != kStatusOnline) return Fail(NewAdapterError(kAdapterAgentOffline));
  std::lock_guard io(io_mu_);
  // A session closed while this request waited for the lock has nothing left to send on.
  if (SessionStatus() != kStatusOnline) return Fail(NewAdapterError(kAdapterAgentOffline));
  if (timeout <= std::chrono::milliseconds::zero()) timeout = kDefaultRequestTimeout;
  // Set once io_mu_ is held: time spent queueing does not use up the request's timeout, though the
  // context's own deadline keeps running. The one deadline covers the write and the read together.
  conn_->SetDeadline(session::Bounded(ctx, timeout));
  // The lambda bounds the life of the cancel registration, which is destroyed before the deadline
  // is cleared below. A callback still registered after that could cut short the next exchange.
  Result<adapterlink::Message> reply = [&]() -> Result<adapterlink::Message> {
    // A caller that gives up ends a blocked read or write at once.
    auto registration = ctx.OnCancel([conn = conn_] { conn->SetDeadline(linkio::Clock::now()); });
    const std::string id = cfg_.IDs->NewID();
    auto m = [&]() -> Result<adapterlink::Message> {
      NORVA_TRY_VOID(writeMessage(*conn_, adapterlink::kVersion, id, type, body));
      NORVA_TRY(adapterlink::Message got, readMessage(*conn_));
      // The mismatch wraps the code "unknown", which is how the failure branch below tells it from
      // an I/O failure: a reply of another id ends as "unknown", a timeout as "agent_lost".
      if (got.ID != id) {
        return Fail(Error::Wrapping(fmt::format("adapterhost: {} answered by id {:?}, expected {:?}", type, got.ID, id),
                                    {NewAdapterError(kAdapterUnknown)}));
      }
      return got;
    }();
    return m;
  }();
  // Cleared after success and failure alike, so that this deadline does not reach into the next
  // use of the connection.
  conn_->SetDeadline(std::nullopt);
  if (!reply) {
    const std::string code = AdapterErrorCode(reply.error());
    // Every way this exchange failed leaves the stream out of step, except a request refused for its
    // size before anything was written: close the session.
    if (!Is(reply.error(), kErrEnvelopeTooLarge)) closeBroken(reply.error());
    // The caller receives a bare code; the detailed cause handed to closeBroken comes out in Run's
    // error.
    if (code == kAdapterUnknown) return Fail(NewAdapterError(kAdapterUnknown));
    return Fail(NewAdapterError(kAdapterAgentLost));
  }
  {
    std::lock_guard lock(mu_);
    // Stamped as soon as a reply with the right id is in, before its type is looked at. The stamp
    // says that the adapter answered, not that the request succeeded.
    last_seen_ = last_exchange_ = session::WallNow();
  }
  // An error frame was read whole and carries the right id, so the stream is still in step and the
  // session stays online. A code such as "printer_offline" passes through unchanged; a missing or
  // undecodable body or an empty code becomes "unknown".
  if (reply->Type == adapterlink::kTypeError) {
    ErrorPayload err;
    if (reply->Body.empty() || !adapterlink::DecodeBody(reply->Body, err) || err.ErrorCode.empty()) {
      return Fail(NewAdapterError(kAdapterUnknown));
    }
    return Fail(NewAdapterError(err.ErrorCode));
  }
  // The id matched but the type did not: the request fails, and the session stays online.
  if (reply->Type != reply_type) return Fail(NewAdapterError(kAdapterUnknown));
  return std::move(reply->Body);
}

// Encodes the payload, runs the exchange and decodes the reply. The early status check spares an
// offline session the encoding. An empty or undecodable reply body gives "unknown" without closing
// the session. The template is defined in this source file, so typed methods that instantiate it
// belong here too.
template <class Reply, class Request>
Result<Reply> Session::request(const Context& ctx, std::string_view type, std::string_view reply_type,
                               const Request& payload, std::chrono::milliseconds timeout) {
  if (SessionStatus() != kStatusOnline) return Fail(NewAdapterError(kAdapterAgentOffline));
  const std::string body = adapterlink::EncodeBody(payload);
  NORVA_TRY(std::string reply_body, exchange(ctx, type, reply_type, body, timeout));
  Reply out;
  if (reply_body.empty() || !adapterlink::DecodeBody(reply_body, out)) return Fail(NewAdapterError(kAdapterUnknown));
  return out;
}

Result<DiscoverResultPayload> Session::Discover(const Context& ctx, const DiscoverRequestPayload& request,
                                                std::chrono::milliseconds timeout) {
  // The parameter named request hides the member template of the same name, hence the this-> here
  // and in the methods below.
  return this->request<DiscoverResultPayload>(ctx, adapterlink::kTypeDiscoverRequest, adapterlink::kTypeDiscoverResult,
                                              request, timeout);
}
Result<QueueEnsureResultPayload> Session::EnsureQueue(const Context& ctx, const QueueEnsurePayload& request,
                                                      std::chrono::milliseconds timeout) {
  return this->request<QueueEnsureResultPayload>(ctx, adapterlink::kTypeQueueEnsure,
                                                 adapterlink::kTypeQueueEnsureResult, request, timeout);
}
Result<QueueUpdateResultPayload> Session::UpdateQueue(const Context& ctx, const QueueUpdatePayload& request,
                                                      std::chrono::milliseconds timeout) {
  return this->request<QueueUpdateResultPayload>(ctx, adapterlink::kTypeQueueUpdate,
                                                 adapterlink::kTypeQueueUpdateResult, request, timeout);
}
Result<QueueDeleteResultPayload> Session::DeleteQueue(const Context& ctx, const QueueDeletePayload& request,
                                                      std::chrono::milliseconds timeout) {
  return this->request<QueueDeleteResultPayload>(ctx, adapterlink::kTypeQueueDelete,
                                                 adapterlink::kTypeQueueDeleteResult, request, timeout);
}
// A job the adapter reports as failed is still a successful exchange, with the outcome in the
// payload's Status and ErrorCode. An Error means an error frame or no usable reply.
Result<PrintResultPayload> Session::SendPrint(const Context& ctx, const PrintSendPayload& request,
                                              std::chrono::milliseconds timeout) {
  return this->request<PrintResultPayload>(ctx, adapterlink::kTypePrintSend, adapterlink::kTypePrintResult, request,
                                           timeout);
}

// One round trip under io_mu_, so pings and requests wait for each other. Unlike in exchange, a
// timeout or a pong of another id does not close the session; it is a miss for Run to count.
Status Session::ping() {
  std::lock_guard io(io_mu_);
  const std::string id = cfg_.IDs->NewID();
  // Set after the lock is taken, so that waiting for a long request is not charged to the pong
  // time-out.
  conn_->SetDeadline(linkio::Clock::now() + cfg_.PongTimeout);
  Status s = [&]() -> Status {
    if (Status w = writeMessage(*conn_, adapterlink::kVersion, id, adapterlink::kTypePing, ""); !w) {
      return Fail(Wrap("adapterhost: write health.ping", w.error()));
    }
    auto m = readMessage(*conn_);
    if (!m) {
      // A frame that cannot be read past leaves nothing to trust in the stream.
      if (session::FrameRefused(m.error())) closeBroken(m.error());
      return Fail(Wrap("adapterhost: read health.pong", m.error()));
    }
    if (m->Type != adapterlink::kTypePong) {
      return Fail(Errorf("adapterhost: expected {}, got {}", adapterlink::kTypePong, m->Type));
    }
    // A pong of another id answers an earlier ping that gave up: missed, like its own.
    if (m->ID != id) return Fail(Errorf("adapterhost: health.pong answers id {:?}, expected {:?}", m->ID, id));
    return Ok();
  }();
  conn_->SetDeadline(std::nullopt);
  // A miss leaves the stamps alone, so last_heartbeat_ keeps the time of the last matching pong.
  if (s) {
    std::lock_guard lock(mu_);
    last_seen_ = last_heartbeat_ = session::WallNow();
  }
  return s;
}

// Blocks the calling thread. The first ping goes out one interval after the start, and the count
// of misses is local, so it begins at zero with each call.
Status Session::Run(const Context& ctx) {
  const auto interval = std::chrono::duration_cast<linkio::Clock::duration>(cfg_.HeartbeatInterval);
  auto next = linkio::Clock::now() + interval;
  std::int64_t missed = 0;
  // The callback takes mu_ before it notifies; otherwise a cancel could fall between the check of
  // the wait condition and the wait itself and go unnoticed until the next tick.
  auto registration = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    wake_.notify_all();
  });
  for (;;) {
    {
      std::unique_lock lock(mu_);
      auto until = next;
      if (auto d = ctx.Deadline(); d && *d < until) until = *d;
      wake_.wait_until(lock, until, [&] { return broken_.has_value() || ctx.Done(); });
      // Asked before the context, so a broken session is reported as an error even if the context
      // has ended too.
      if (broken_) return Fail(Wrap("adapterhost: session closed", *broken_));
      if (ctx.Done()) return Ok();
      // The wait may end at the context's deadline before the tick is due; going round again
      // avoids an early ping.
      if (linkio::Clock::now() < next) continue;
    }
    Status s = ping();
    // Ticks that fell during the ping are coalesced: at most one waits, and it fires at once.
    const auto now = linkio::Clock::now();
    // With a 5 s interval, a ping due at 5 s that returns at 6 s leaves the next one at 10 s. With
    // 30 ms, a ping due at 30 ms that times out after 3 s has passed the tick at 60 ms, so next
    // becomes now and the following ping starts without a wait.
    if (next + interval <= now) {
      next = now;
    } else {
      next += interval;
    }
    if (s) {
      missed = 0;
      continue;
    }
    ++missed;
    logging::Log(ctx, cfg_.Logger.get(), logging::kLevelWarn, "adapter heartbeat missed",
                 {{"missed_count", missed}, {"max_missed", cfg_.MaxMissedPongs}, {"error", s.error().message()}},
                 session::Fields("adapterhost.heartbeat", "ping", "missed"));
    {
      // An unreadable frame in the ping, or a request that failed meanwhile, has already closed
      // the session; that ends Run at once, whatever the count.
      std::lock_guard lock(mu_);
      if (broken_) return Fail(Wrap("adapterhost: session closed", *broken_));
    }
    // Misses count only in a row. With a limit of 3 the third one ends Run; the status goes
    // offline, but the connection is not closed here and broken_ stays empty.
    if (missed >= cfg_.MaxMissedPongs) {
      {
        std::lock_guard lock(mu_);
        status_ = kStatusOffline;
      }
      return Fail(Error::New("adapterhost: adapter is offline"));
    }
  }
}

// Waits for a running exchange to finish, then says goodbye. Only a received bye takes the session
// offline; a failure leaves the status as it was. Run is not woken by this and ends through its
// own context.
Status Session::Shutdown(const Context& ctx) {
  std::lock_guard io(io_mu_);
  conn_->SetDeadline(session::Bounded(ctx, cfg_.ShutdownTimeout));
  Status s = [&]() -> Status {
    const std::string id = cfg_.IDs->NewID();
    if (Status w = writeMessage(*conn_, adapterlink::kVersion, id, adapterlink::kTypeShutdown, ""); !w) {
      return Fail(Wrap("adapterhost: write adapter.shutdown", w.error()));
    }
    NORVA_TRY(adapterlink::Message m, [&]() -> Result<adapterlink::Message> {
      auto got = readMessage(*conn_);
      if (!got) return Fail(Wrap("adapterhost: adapter.bye not received", got.error()));
      return got;
    }());
    if (m.Type != adapterlink::kTypeBye) return Fail(Errorf("adapterhost: expected {}, got {}", adapterlink::kTypeBye, m.Type));
    return Ok();
  }();
  conn_->SetDeadline(std::nullopt);
  if (s) {
    std::lock_guard lock(mu_);
    status_ = kStatusOffline;
  }
  return s;
}

// ---- Host --------------------------------------------------------------------------------------

Host::Host(std::string kind, Config cfg) : kind_(TrimSpace(kind)), cfg_(withDefaults(std::move(cfg))) {}

// The session is made up front as "connecting" and goes online only after every check has passed
// and the acknowledgement is written. On failure it is dropped, and the caller still holds the
// connection.
Result<std::shared_ptr<Session>> Host::Accept(const Context& ctx, std::shared_ptr<linkio::Conn> conn) {
  auto s = std::make_shared<Session>(conn, cfg_);
  auto hello = [&]() -> Result<HelloPayload> {
    // The bound applies to the hello alone and is lifted right after the read, whether or not a
    // hello came.
    conn->SetReadDeadline(session::Bounded(ctx, cfg_.HelloTimeout));
    auto m = readMessage(*conn);
    conn->SetReadDeadline(std::nullopt);
    if (!m) return Fail(Wrap("adapterhost: read adapter.hello", m.error()));
    if (m->Version != adapterlink::kVersion) return Fail(Errorf("adapterhost: unsupported protocol version {}", m->Version));
    if (m->Type != adapterlink::kTypeHello) {
      return Fail(Errorf("adapterhost: expected {}, got {}", adapterlink::kTypeHello, m->Type));
    }
    HelloPayload h;
    if (m->Body.empty()) return Fail(Error::New("adapterhost: invalid adapter.hello payload: no payload"));
    if (Status d = adapterlink::DecodeBody(m->Body, h); !d) {
      return Fail(Wrap("adapterhost: invalid adapter.hello payload", d.error()));
    }
    // kind_ was trimmed in the constructor, so only the hello's side is trimmed here. Case counts:
    // "  windows-printers " matches, "Windows-Printers" does not. A blank kind_ accepts any
    // adapter.
    if (!kind_.empty() && TrimSpace(h.Kind) != kind_) {
      return Fail(Errorf("adapterhost: adapter kind mismatch: expected {}, got {}", kind_, h.Kind));
    }
    const std::string_view expected = TrimSpace(cfg_.ExpectedHelloToken);
    // Spaces around either token do not count, so " secret " matches "secret  ".
    if (!expected.empty() && !session::TokensEqual(TrimSpace(h.Token), expected)) {
      return Fail(Error::New("adapterhost: adapter token mismatch"));
    }
    // The adapter learns the heartbeat interval in milliseconds: 5 s goes out as 5000.
    const std::string ack = adapterlink::EncodeBody(HelloAckPayload{
        cfg_.CoreVersion, std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.HeartbeatInterval).count()});
    // The write gets a HelloTimeout of its own, counted from now, so with 10 s the reading and the
    // writing may together take about 20 s.
    conn->SetWriteDeadline(linkio::Clock::now() + cfg_.HelloTimeout);
    Status w = writeMessage(*conn, adapterlink::kVersion, m->ID, adapterlink::kTypeHelloAck, ack);
    conn->SetWriteDeadline(std::nullopt);
    if (!w) return Fail(Wrap("adapterhost: write adapter.hello.ack", w.error()));
    return h;
  }();
  if (!hello) {
    logging::Log(ctx, cfg_.Logger.get(), logging::kLevelWarn, "adapter handshake failed",
                 {{"adapter_kind", kind_}, {"error", hello.error().message()}},
                 session::Fields("adapterhost.handshake", "accept", "failed"));
    return Fail(hello.error());
  }
  {
    // Status and hello change under one lock, so no reader finds an online session without its
    // hello. The handshake counts as the first heartbeat, while last_exchange_ stays unset until a
    // request is answered.
    std::lock_guard lock(s->mu_);
    s->status_ = kStatusOnline;
    s->last_seen_ = s->last_heartbeat_ = session::WallNow();
    s->hello_ = *hello;
  }
  logging::Log(ctx, cfg_.Logger.get(), logging::kLevelInfo, "adapter connected",
               {{"adapter_kind", kind_.empty() ? hello->Kind : kind_},
                {"adapter_instance_id", hello->InstanceID},
                {"adapter_version", hello->AdapterVersion}},
               session::Fields("adapterhost.handshake", "accept", "success"));
  return s;
}

// ---- ClientRef ---------------------------------------------------------------------------------

std::shared_ptr<ClientRef> NewClientRef() { return std::make_shared<ClientRef>(); }

// A null pointer empties the slot. The session that was there is not closed, and a caller that
// already fetched it carries on with it.
void ClientRef::SetSession(std::shared_ptr<Session> session) {
  std::unique_lock lock(mu_);
  session_ = std::move(session);
}

// Hands out a shared pointer, so the lock is held for the copy and not for a whole exchange, and
// the session outlives a change of the slot during a request.
std::shared_ptr<Session> ClientRef::current() const {
  std::shared_lock lock(mu_);
  return session_;
}

// With the slot empty, the kind comes back as asked, even if blank, and the version, instance and
// stamps stay at their defaults.
adapterhost::RuntimeStatus ClientRef::AdapterStatus(std::string_view kind) {
  if (auto s = current()) return s->RuntimeStatus(kind);
  return adapterhost::RuntimeStatus{.Kind = std::string(kind), .Status = kStatusOffline};
}

// The session is fetched once per call. If it breaks during the request, the caller gets that
// error; the forwarders do not try again on a newer session.
Result<DiscoverResultPayload> ClientRef::Discover(const Context& ctx, const DiscoverRequestPayload& request,
                                                  std::chrono::milliseconds timeout) {
  if (auto s = current()) return s->Discover(ctx, request, timeout);
  return Fail(NewAdapterError(kAdapterAgentOffline));
}
Result<QueueEnsureResultPayload> ClientRef::EnsureQueue(const Context& ctx, const QueueEnsurePayload& request,
                                                        std::chrono::milliseconds timeout) {
  if (auto s = current()) return s->EnsureQueue(ctx, request, timeout);
  return Fail(NewAdapterError(kAdapterAgentOffline));
}
Result<QueueUpdateResultPayload> ClientRef::UpdateQueue(const Context& ctx, const QueueUpdatePayload& request,
                                                        std::chrono::milliseconds timeout) {
  if (auto s = current()) return s->UpdateQueue(ctx, request, timeout);
  return Fail(NewAdapterError(kAdapterAgentOffline));
}
Result<QueueDeleteResultPayload> ClientRef::DeleteQueue(const Context& ctx, const QueueDeletePayload& request,
                                                        std::chrono::milliseconds timeout) {
  if (auto s = current()) return s->DeleteQueue(ctx, request, timeout);
  return Fail(NewAdapterError(kAdapterAgentOffline));
}
Result<PrintResultPayload> ClientRef::SendPrint(const Context& ctx, const PrintSendPayload& request,
                                                std::chrono::milliseconds timeout) {
  if (auto s = current()) return s->SendPrint(ctx, request, timeout);
  return Fail(NewAdapterError(kAdapterAgentOffline));
}

}  // namespace norva::adapterhost
