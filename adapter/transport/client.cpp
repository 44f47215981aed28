/*
 * Runs one end of a message connection: Hello makes the handshake under a deadline, then Serve
 * reads messages one by one and passes each to Dispatch. Dispatch answers pings and shutdown
 * itself and finds other types in a table, whose functions decode the body, call the handler and
 * encode the reply. Hello must come first, as it takes the next message read for its
 * acknowledgement. Handlers run on Serve's own thread, so a slow one delays later messages, pings
 * included; a second thread only watches for the end of the context.
 */
#include "adapter/transport/client.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "adapter/protocol/bodies.h"

namespace norva::adapter::transport {

namespace client_impl {

// One row of the dispatch table: a request type, whether it needs the service, the code for a body
// that does not decode, and what answers it.
struct Route {
  std::string_view type;
  // Set in every row of kRoutes. Dispatch dereferences handler_ for the call, and this check is
  // what ensures it is not null there.
  bool needs_service;
  std::string_view undecodable_code;
  // A bad body is reported through undecodable and not through the Status, because a failed Status
  // ends Serve while a bad body only earns an error reply.
  Status (*answer)(Client& client, Handler& handler, const Context& ctx, const protocol::Message& m,
                   bool& undecodable, std::string& reply_type, std::string& reply_body);
};

template <class Body>
bool Decode(const protocol::Message& m, Body& out) {
  return protocol::DecodeBody(m.Body, out).has_value();
}

Status AnswerPrint(Client&, Handler& h, const Context& ctx, const protocol::Message& m, bool& undecodable,
                   std::string& type, std::string& body) {
  protocol::PrintSendPayload p;
  // The comma expression sets the flag and still returns Ok, so Dispatch goes on to send the error
  // reply. The handler is not called.
  if (!Decode(m, p)) return undecodable = true, Ok();
  PrintOutcome out = h.SendPrint(ctx, m.ID, p.Transport, p.Address, p.Port, p.BindingRef, p.QueueName,
                                 p.PayloadBase64, p.TimeoutMS, p.JobID, p.CopyMarked);
  type = protocol::kTypePrintResult;
  // The last field is true only for an unsent job whose write had begun: a status other than sent
  // with WriteBegun set gives true, while sent gives false even with WriteBegun set.
  body = protocol::EncodeBody(
      protocol::PrintResultPayload{out.Status, out.ErrorCode, out.SafeDetail, out.Status != "sent" && out.WriteBegun});
  return Ok();
}

Status AnswerDelete(Client&, Handler& h, const Context& ctx, const protocol::Message& m, bool& undecodable,
                    std::string& type, std::string& body) {
  protocol::QueueDeletePayload p;
  if (!Decode(m, p)) return undecodable = true, Ok();
  // A deletion that fails is still an ordinary reply: its status and code travel in the body and
  // the connection stays in use.
  Outcome out = h.DeleteQueue(ctx, p.BindingRef, p.QueueName);
  type = protocol::kTypeQueueDeleteResult;
  body = protocol::EncodeBody(protocol::QueueDeleteResultPayload{out.Status, out.ErrorCode});
  return Ok();
}

Status AnswerEnsure(Client&, Handler& h, const Context& ctx, const protocol::Message& m, bool& undecodable,
                    std::string& type, std::string& body) {
  protocol::QueueEnsurePayload p;
  if (!Decode(m, p)) return undecodable = true, Ok();
  Outcome out = h.EnsureQueue(ctx, p.BindingRef, p.QueueName, p.DriverName);
  type = protocol::kTypeQueueEnsureResult;
  body = protocol::EncodeBody(protocol::QueueEnsureResultPayload{out.Status, out.ErrorCode});
  return Ok();
}

Status AnswerUpdate(Client&, Handler& h, const Context& ctx, const protocol::Message& m, bool& undecodable,
                    std::string& type, std::string& body) {
  protocol::QueueUpdatePayload p;
  if (!Decode(m, p)) return undecodable = true, Ok();
  Outcome out = h.UpdateQueue(ctx, p.BindingRef, p.QueueName, p.NewQueueName, p.DriverName);
  type = protocol::kTypeQueueUpdateResult;
  body = protocol::EncodeBody(protocol::QueueUpdateResultPayload{out.Status, out.ErrorCode});
  return Ok();
}

Status AnswerDiscover(Client&, Handler& h, const Context& ctx, const protocol::Message& m, bool& undecodable,
                      std::string& type, std::string& body) {
  protocol::DiscoverRequestPayload p;
  if (!Decode(m, p)) return undecodable = true, Ok();
  protocol::DiscoverResultPayload out;
  out.Devices = h.Discover(ctx, p.ScanUSB, p.ScanNetwork, p.ScanQueues, p.NetworkPorts, p.NetworkTargets, p.TimeoutMS);
  type = protocol::kTypeDiscoverResult;
  body = protocol::EncodeBody(out);
  return Ok();
}

// A new request type needs a row here; without one, Dispatch answers it with kCodeUnknown.
constexpr Route kRoutes[] = {
    {protocol::kTypePrintSend, true, protocol::kCodeUnsupportedFormat, AnswerPrint},
    {protocol::kTypeQueueDelete, true, protocol::kCodeUnknown, AnswerDelete},
    {protocol::kTypeQueueEnsure, true, protocol::kCodeUnknown, AnswerEnsure},
    {protocol::kTypeQueueUpdate, true, protocol::kCodeUnknown, AnswerUpdate},
    {protocol::kTypeDiscoverRequest, true, protocol::kCodeUnknown, AnswerDiscover},
};

// Closes the connection when the context ends before Serve returns.
class Closer {
 public:
  // Members are set up in the order of declaration, so the mutex, condition variable and flags
  // that Trip uses exist before it is registered. The thread starts in the body, once conn_ is
  // bound too.
  Closer(const Context& ctx, Conn& conn) : registration_(ctx.OnCancel([this] { Trip(); })), conn_(conn) {
    thread_ = std::thread([this, ctx] {
      std::unique_lock lock(mu_);
      for (;;) {
        // Tested before tripped_, so if Serve has finished by the time the thread looks, the
        // connection is left open.
        if (done_) return;
        if (tripped_ || ctx.Done()) break;
        if (auto d = ctx.Deadline()) {
          cv_.wait_until(lock, *d);
        } else {
          cv_.wait(lock);
        }
      }
      // Close runs without the lock, so neither Trip nor the destructor has to wait for it to get
      // the mutex.
      lock.unlock();
      (void)conn_.Close();  // the blocked read fails; Serve sees the context has ended
    });
  }
  // Joins the thread, so conn_ is no longer used by it once Serve has returned.
  ~Closer() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void Trip() {
    {
      // Setting the flag under the mutex keeps the wake-up from falling between the thread's check
      // and its wait.
      std::lock_guard lock(mu_);
      tripped_ = true;
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool tripped_ = false;
  CancelRegistration registration_;
  Conn& conn_;
  std::thread thread_;
};

}  // namespace client_impl

Result<HelloAck> Client::Hello(const Context& ctx, std::string_view id, Context::Clock::duration timeout,
                               std::string_view kind, std::string_view adapter_version,
                               const std::vector<std::string>& capabilities, std::string_view instance_id,
                               std::string_view token) {
  protocol::HelloPayload hello{std::string(kind), std::string(adapter_version), capabilities, std::string(instance_id),
                               std::string(token)};
  const std::string body = protocol::EncodeBody(hello);
  auto deadline = Context::Clock::now() + timeout;
  // The earlier limit wins: a timeout of 5 s under a context that ends in 2 s gives 2 s, shared by
  // the write and the read.
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  if (Status s = conn_.SetDeadline(deadline); !s) return Fail(Wrap("transport: set hello deadline", s.error()));
  // Clears the deadline on every return below, failures included; left in place, it would later
  // cut off the reads in Serve.
  struct ClearDeadline {
    Conn& conn;
    ~ClearDeadline() { (void)conn.SetDeadline(std::nullopt); }  // never fails on a socket
  } clear{conn_};
  if (Status s = protocol::EncodeMessage(conn_, protocol::kVersion, id, protocol::kTypeHello, body); !s) {
    return Fail(Wrap("transport: write adapter.hello", s.error()));
  }
  auto ack = protocol::DecodeMessage(conn_);
  if (!ack) return Fail(Wrap("transport: read adapter.hello.ack", ack.error()));
  // Any other type fails the handshake, even a ping; nothing is skipped while waiting for the
  // acknowledgement.
  if (ack->Type != protocol::kTypeHelloAck) {
    return Fail(Errorf("transport: expected {}, got {}", protocol::kTypeHelloAck, ack->Type));
  }
  protocol::HelloAckPayload payload;
  if (Status s = protocol::DecodeBody(ack->Body, payload); !s) {
    return Fail(Wrap("transport: decode adapter.hello.ack", s.error()));
  }
  return HelloAck{payload.CoreVersion, payload.HeartbeatIntervalMS};
}

Status Client::Serve(const Context& ctx) {
  client_impl::Closer closer(ctx, conn_);
  for (;;) {
    auto m = protocol::DecodeMessage(conn_);
    if (!m) {
      // Closer makes the read fail by closing the connection, so an error after the context has
      // ended counts as a normal stop.
      if (ctx.Done()) return Ok();
      return Fail(Wrap("transport: read message", m.error()));
    }
    bool done = false;
    NORVA_TRY_VOID(Dispatch(ctx, *m, done));
    if (done) return Ok();
  }
}

Status Client::Dispatch(const Context& ctx, const protocol::Message& m, bool& done) {
  if (m.Type == protocol::kTypePing) {
    if (Status s = writeFrame(m.ID, protocol::kTypePong, ""); !s) return Fail(Wrap("transport: write health.pong", s.error()));
    return Ok();
  }
  if (m.Type == protocol::kTypeShutdown) {
    if (Status s = writeFrame(m.ID, protocol::kTypeBye, ""); !s) return Fail(Wrap("transport: write adapter.bye", s.error()));
    done = true;
    return Ok();
  }
  for (const auto& route : client_impl::kRoutes) {
    if (m.Type != route.type) continue;
    // Comes before decoding, so without a handler even a malformed body is answered with
    // kCodeAgentOffline.
    if (route.needs_service && handler_ == nullptr) return writeError(m.ID, protocol::kCodeAgentOffline);
    bool undecodable = false;
    std::string reply_type, reply_body;
    NORVA_TRY_VOID(route.answer(*this, *handler_, ctx, m, undecodable, reply_type, reply_body));
    if (undecodable) return writeError(m.ID, route.undecodable_code);
    if (Status s = writeFrame(m.ID, reply_type, reply_body); !s) return Fail(Wrap(fmt::format("transport: write {}", reply_type), s.error()));
    return Ok();
  }
  // An unknown type does not end the connection; once the error reply is written, Serve reads on.
  return writeError(m.ID, protocol::kCodeUnknown);
}

Status Client::writeError(std::string_view request_id, std::string_view code) {
  // The request ID goes out twice, in the frame and inside the error body.
  const std::string body = protocol::EncodeBody(protocol::ErrorPayload{std::string(code), std::string(request_id)});
  if (Status s = writeFrame(request_id, protocol::kTypeError, body); !s) return Fail(Wrap("transport: write error", s.error()));
  return Ok();
}

Status Client::writeFrame(std::string_view request_id, std::string_view type, std::string_view body) {
  return protocol::EncodeMessage(conn_, protocol::kVersion, request_id, type, body);
}

}  // namespace norva::adapter::transport
