/*
 * Plays the adapter's end of the link for tests, on a thread that starts in the constructor and
 * runs one session: hello, its answer, then one request after another. Each request is recorded
 * before it is answered, so a test can wait for its arrival even when the reply is withheld. The
 * test's thread and the serving thread share the script, the received messages and the flags under
 * one mutex, and one condition variable wakes the waiters. A frame is a four-byte length followed
 * by the envelope.
 */
#include "backend/printing/adapterhost/testing/fake_adapter_fixture.h"

#include <algorithm>

namespace norva::adapterhost::testing {

namespace fake_adapter {

// The length goes out with the high byte first: 258 becomes the bytes 0, 0, 1, 2, which ReadFrame
// turns back into 1 * 256 + 2.
std::string Header(std::uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}

}  // namespace fake_adapter

Result<adapterlink::Message> ReadFrame(linkio::Conn& conn) {
  unsigned char h[4];
  NORVA_TRY_VOID(conn.ReadFull(reinterpret_cast<char*>(h), 4));
  const std::uint32_t n = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3];
  // The limit is checked before the body is allocated, so a wrong length cannot ask for up to 4
  // GiB.
  if (n > adapterlink::kMaxFrameBytes) return Fail(Errorf("fake adapter: frame too large: {}", n));
  std::string body(n, '\0');
  if (n > 0) NORVA_TRY_VOID(conn.ReadFull(body.data(), n));
  return adapterlink::DecodeEnvelope(body);
}

Status WriteFrame(linkio::Conn& conn, std::int64_t version, std::string_view id, std::string_view type,
                  std::string_view body) {
  const std::string env = adapterlink::EncodeEnvelope(version, id, type, body);
  NORVA_TRY_VOID(conn.Write(fake_adapter::Header(static_cast<std::uint32_t>(env.size()))));
  return conn.Write(env);
}

Result<std::unique_ptr<FakeAdapter>> FakeAdapter::Dial(const std::string& address, FakeAdapterScript script) {
  auto conn = address.starts_with("\\\\.\\pipe\\") ? linkio::DialPipe(address, std::chrono::seconds(5))
                                                  : linkio::DialTCP(address, std::chrono::seconds(5));
  if (!conn) return Fail(conn.error());
  return std::make_unique<FakeAdapter>(std::move(*conn), std::move(script));
}

FakeAdapter::FakeAdapter(std::unique_ptr<linkio::Conn> conn, FakeAdapterScript script)
    : conn_(std::move(conn)), script_(std::move(script)) {
  // Started in the body, once all members are initialised, because serve uses the mutex, the flags
  // and the connection at once.
  thread_ = std::thread([this] { serve(); });
}

FakeAdapter::~FakeAdapter() {
  // Close must come before the join: it wakes a reply that is being held, which would otherwise
  // keep the thread waiting and the join with it.
  Close();
  if (thread_.joinable()) thread_.join();
}

void FakeAdapter::Close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  conn_->Close();
}

void FakeAdapter::ReleaseHeld() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

void FakeAdapter::SetScript(FakeAdapterScript script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

std::optional<adapterlink::Message> FakeAdapter::WaitForAck(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  // An answer that arrived before the session ended is still returned; a timeout without one gives
  // nothing.
  cv_.wait_for(lock, bound, [&] { return ack_.has_value() || ended_; });
  return ack_;
}

bool FakeAdapter::WaitForRequest(std::string_view type, std::size_t n, std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] {
    return static_cast<std::size_t>(std::count_if(received_.begin(), received_.end(),
                                                  [&](const auto& m) { return m.Type == type; })) >= n;
  });
}

bool FakeAdapter::WaitEnded(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return ended_; });
}

std::vector<adapterlink::Message> FakeAdapter::Received() {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<adapterlink::Message> FakeAdapter::Received(std::string_view type) {
  std::vector<adapterlink::Message> out;
  for (auto& m : Received()) {
    if (m.Type == type) out.push_back(m);
  }
  return out;
}

Status FakeAdapter::answer(const adapterlink::Message& m, const FakeAdapterScript& script, std::size_t n) {
  using namespace adapterlink;
  std::string reply_type;
  std::string body;
  if (m.Type == kTypePing) {
    reply_type = kTypePong;
  } else if (m.Type == kTypeShutdown) {
    reply_type = kTypeBye;
  } else if (auto e = script.ErrorFor.find(m.Type); e != script.ErrorFor.end()) {
    reply_type = kTypeError;
    body = EncodeBody(ErrorPayload{e->second, m.ID});
  } else if (m.Type == kTypeDiscoverRequest) {
    reply_type = kTypeDiscoverResult;
    body = EncodeBody(DiscoverResultPayload{script.Devices});
  } else if (m.Type == kTypeQueueEnsure) {
    reply_type = kTypeQueueEnsureResult;
    body = EncodeBody(script.Ensure);
  } else if (m.Type == kTypeQueueUpdate) {
    reply_type = kTypeQueueUpdateResult;
    body = EncodeBody(script.Update);
  } else if (m.Type == kTypeQueueDelete) {
    reply_type = kTypeQueueDeleteResult;
    body = EncodeBody(QueueDeleteResultPayload{"deleted", ""});
  } else if (m.Type == kTypePrintSend) {
    reply_type = kTypePrintResult;
    body = EncodeBody(script.Print);
  } else {
    reply_type = kTypeError;
    body = EncodeBody(ErrorPayload{"unknown", m.ID});
  }
  std::string id = m.ID;
  Misbehaviour how = Misbehaviour::kNone;
  // With InTurn {kStall, kNone} for a type, request 0 stalls, request 1 is answered even if
  // Misbehave says otherwise, and request 2 falls through to Misbehave.
  if (const auto turn = script.InTurn.find(m.Type); turn != script.InTurn.end() && n < turn->second.size()) {
    how = turn->second[n];
  } else if (const auto mis = script.Misbehave.find(m.Type); mis != script.Misbehave.end()) {
    how = mis->second;
  }
  switch (how) {
    case Misbehaviour::kNone:
      break;
    case Misbehaviour::kStall:
      return Ok();
    case Misbehaviour::kHeld: {
      std::unique_lock lock(mu_);
      // The wait releases the mutex, so requests can still be inspected meanwhile. Nothing resets
      // released_, so after one ReleaseHeld later held replies go out at once.
      cv_.wait(lock, [&] { return released_ || closing_; });
      if (closing_) return Ok();
      break;
    }
    case Misbehaviour::kWrongID:
      id = "not-" + m.ID;
      break;
    case Misbehaviour::kOversized:
      // Only the header is sent, with no body behind it, and the session goes on if the write
      // succeeds.
      return conn_->Write(fake_adapter::Header(adapterlink::kMaxFrameBytes + 1));
    case Misbehaviour::kExit:
      conn_->Close();
      return Fail(Error::New("fake adapter: exit"));
  }
  return WriteFrame(*conn_, kVersion, id, reply_type, body);
}

void FakeAdapter::serve() {
  FakeAdapterScript script;
  {
    std::lock_guard lock(mu_);
    script = script_;
  }
  auto finish = [this] {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  };
  const std::string hello = adapterlink::EncodeBody(adapterlink::HelloPayload{
      script.Kind, script.AdapterVersion, script.Capabilities, script.InstanceID, script.Token});
  if (!WriteFrame(*conn_, script.HelloVersion, "hello-1", adapterlink::kTypeHello, hello)) return finish();
  auto ack = ReadFrame(*conn_);
  if (!ack) return finish();
  {
    std::lock_guard lock(mu_);
    ack_ = *ack;
    cv_.notify_all();
  }
  std::map<std::string, std::size_t> seen;  // requests of each type so far
  for (;;) {
    auto m = ReadFrame(*conn_);
    if (!m) return finish();
    {
      std::lock_guard lock(mu_);
      // The script is copied under the same lock that records the request, so a SetScript made
      // after WaitForRequest has seen this request affects only later ones.
      script = script_;
      received_.push_back(*m);
      // Clears the recorded copy only; m keeps its body for the answer.
      if (!script.KeepBodies) received_.back().Body.clear();
      cv_.notify_all();
    }
    if (!answer(*m, script, seen[m->Type]++)) return finish();
    if (m->Type == adapterlink::kTypeShutdown) {
      conn_->Close();
      return finish();
    }
  }
}

}  // namespace norva::adapterhost::testing
