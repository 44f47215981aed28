/*
 * Turns revision changes into server-sent events by polling. A handler first checks that it may
 * open a stream, then hands the transport a body that sends one opening event and enters a shared
 * loop of heartbeats and polls. Each stream object keeps the last revision it accounted for, so
 * its Start must run before its Poll, and a failed read leaves that revision in place for the next
 * round to compare with. The scope tables translate changed master-data streams and local event
 * types into the names a terminal reloads. Only the system streams share state between requests,
 * through a counted budget.
 */
#include "backend/pos/api/event_streams.h"

#include <algorithm>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "backend/outbox/outbox_repository.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/http/httpx.h"
#include "backend/pos/api/conventions.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"

namespace norva::posapi {

namespace event_streams_internal {

// More new local events than this between two polls are answered with one snapshot demand.
constexpr std::int64_t kMaxInvalidatedEvents = 100;

// Plain, case-sensitive substring search, so the caller lowers the text first and passes
// lower-case words.
bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// The next tick of a period after now, skipping the ticks a slow round missed.
std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point tick, Duration period,
                                               std::chrono::steady_clock::time_point now) {
  // A period of zero or less would keep the loop below from ever passing now, so it becomes one
  // millisecond.
  if (period <= Duration::zero()) period = std::chrono::milliseconds(1);
  do {
    // Adding whole periods keeps the original rhythm: with a tick at 0 s, a period of 1 s and now
    // at 3.4 s the result is 4 s, not 4.4 s. The step is taken at least once, so a tick equal to
    // now also moves on.
    tick += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
  } while (tick <= now);
  return tick;
}

// Both streams after their first event: heartbeats and polls until the stream's context ends.
void RunStream(const Context& ctx, StreamSink& sink, const EventStreamTiming& timing,
               const std::function<std::vector<UIInvalidationEvent>(const Context&)>& poll) {
  using SteadyClock = std::chrono::steady_clock;
  const auto start = SteadyClock::now();
  auto next_poll = NextTick(start, timing.Poll, start);
  auto next_heartbeat = NextTick(start, timing.Heartbeat, start);
  while (true) {
    auto wake = std::min(next_poll, next_heartbeat);
    auto now = SteadyClock::now();
    // The wait ends at the nearer of the two ticks, or at once when that tick has already passed.
    // A true result means the context has ended, and this is the only way out of the loop.
    if (ctx.WaitFor(wake > now ? wake - now : SteadyClock::duration::zero())) return;
    now = SteadyClock::now();
    if (now >= next_heartbeat) {
      // Write errors are not checked: a broken connection ends the context.
      (void)sink.Write(kHeartbeatFrame);
      next_heartbeat = NextTick(next_heartbeat, timing.Heartbeat, now);
    }
    if (now >= next_poll) {
      // As for the heartbeat: a broken connection ends the context.
      for (const UIInvalidationEvent& event : poll(ctx)) (void)SendSSE(sink, event);
      // The clock is read again because the poll and its writes take time. Ticks that passed
      // meanwhile are dropped instead of being run one after another.
      next_poll = NextTick(next_poll, timing.Poll, SteadyClock::now());
    }
  }
}

Error StreamingNotSupported() {
  return Wrap(domainerror::kErrInvalidDomainOperation, "streaming is not supported");
}

// The answer when the transport refuses to start the stream.
Error StreamRefused(const Error& err) {
  // Both the system budget and the transport report a lack of room with this error, so a client
  // gets the same answer from either. Any other refusal is reported as streaming not being
  // supported.
  if (Is(err, kErrTooManyStreams)) return Wrap(domainerror::kErrTooManyRequests, "too many open event streams");
  return StreamingNotSupported();
}

// The open system streams against their budget. A slot is held from the moment a stream is
// admitted until its body (or, when the body never runs, the answer holding it) is gone.
class StreamBudget {
 public:
  explicit StreamBudget(std::size_t max) : max_(max) {}

  // One object stands for one counted stream and gives its place back when destroyed. It cannot be
  // copied, since a second destructor would lower the count twice. Holding the budget by shared
  // pointer keeps the mutex and the counter alive until the last slot has gone.
  class Slot {
   public:
    explicit Slot(std::shared_ptr<StreamBudget> budget) : budget_(std::move(budget)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() {
      std::lock_guard lock(budget_->mu_);
      --budget_->open_;
    }

   private:
    std::shared_ptr<StreamBudget> budget_;
  };

  // A slot, or null when the budget is spent.
  static std::shared_ptr<Slot> Take(const std::shared_ptr<StreamBudget>& budget) {
    {
      std::lock_guard lock(budget->mu_);
      // The test and the increment share one lock, so two requests cannot both take the last
      // place. With a maximum of 128, a request that finds 127 open is admitted and the next one
      // gets null.
      if (budget->open_ >= budget->max_) return nullptr;
      ++budget->open_;
    }
    return std::make_shared<Slot>(budget);
  }

 private:
  std::mutex mu_;
  std::size_t max_;
  std::size_t open_ = 0;
};

// Leaves a given clock as it is, so applying it both when mounting and in the stream's constructor
// does no harm.
std::shared_ptr<clock::Clock> ClockOrSystem(std::shared_ptr<clock::Clock> clock) {
  return clock ? std::move(clock) : std::make_shared<clock::SystemClock>();
}

}  // namespace event_streams_internal

// ---- Revisions and scopes --------------------------------------------------------------------------

std::string MasterStateSignature(const MasterDataSyncStateView& state) {
  // Signatures are only compared for equality, so a change in one part is enough. Absent parts
  // keep their separators: version 7 without a token or applied time starts with "7|||", which
  // keeps the later parts in place.
  return fmt::format("{}|{}|{}|{}|{}", state.LastCloudVersion, state.CheckpointToken.value_or(""),
                     state.LastAppliedAt.value_or(""), state.Status, state.UpdatedAt);
}

Result<MasterRevisionList> MasterRevision(const Context& ctx, MasterDataSyncStateReader& reader,
                                          std::string_view node_device_id) {
  NORVA_TRY(std::vector<MasterDataSyncStateView> states, reader.ListMasterDataSyncStates(ctx, node_device_id));
  MasterRevisionList out;
  out.reserve(states.size());
  for (const MasterDataSyncStateView& state : states) out.push_back({state.StreamName, MasterStateSignature(state)});
  // Revisions are compared as whole lists, so without a fixed order the same states returned in
  // another order would look like a change.
  std::stable_sort(out.begin(), out.end(),
                   [](const MasterStreamRevision& a, const MasterStreamRevision& b) { return a.Stream < b.Stream; });
  return out;
}

std::vector<std::string> ChangedMasterStreams(const MasterRevisionList& previous, const MasterRevisionList& next) {
  std::vector<std::string> changed;
  for (const MasterStreamRevision& item : next) {
    auto before = std::find_if(previous.begin(), previous.end(),
                               [&](const MasterStreamRevision& p) { return p.Stream == item.Stream; });
    // From {floor: A, menu: B} to {floor: A, menu: C, staff: D} the result is menu and staff. An
    // empty previous list makes every stream of next count as changed.
    if (before == previous.end() || before->Signature != item.Signature) changed.push_back(item.Stream);
  }
  return changed;
}

// Names are matched exactly, and an unlisted stream only touches "sync_status". Adding "startup"
// or "all" to a list here also makes the system stream demand a start-up snapshot for that stream.
// The views point at string literals, so they stay valid after the return.
std::vector<std::string_view> ScopesForMasterDataStream(std::string_view stream) {
  if (stream == "menu" || stream == "catalog" || stream == "pricing_policy") return {"menu", "sync_status"};
  if (stream == "floor") return {"floor", "sync_status"};
  if (stream == "staff") return {"staff", "auth_session", "startup", "sync_status"};
  if (stream == "devices" || stream == "restaurants") return {"all"};
  if (stream == "recipes" || stream == "proposal_feedback" || stream == "inventory_reference") {
    return {"kitchen", "menu", "sync_status"};
  }
  if (stream == "printers" || stream == "receipt_templates" || stream == "restaurant_sections") {
    return {"print", "sales_points", "sync_status"};
  }
  if (stream == "sales_points") return {"sales_points", "startup", "sync_status"};
  if (stream == "payment_methods") return {"payment_methods", "cash_session", "sync_status"};
  return {"sync_status"};
}

// The first matching group wins, so the order of the tests is part of the mapping. A type such as
// "PrecheckPrinted" contains both "precheck" and "print" and gets the orders scopes, because that
// group is tested before the print group. A type without a known word falls back to "sync_status".
std::vector<std::string_view> ScopesForLocalEvent(std::string_view event_type) {
  using event_streams_internal::ContainsAny;
  const std::string lower = ToLowerASCII(event_type);
  if (ContainsAny(lower, {"authsession"})) return {"auth_session"};
  if (ContainsAny(lower, {"shift"})) return {"cash_session"};
  if (ContainsAny(lower, {"cashdrawer", "cashsession"})) return {"cash_session", "sync_status"};
  if (ContainsAny(lower, {"payment", "precheck", "check", "refund", "cancellation", "order"})) {
    return {"orders", "cash_session", "floor", "sync_status"};
  }
  if (ContainsAny(lower, {"kitchen", "stock", "proposal", "stoplist"})) return {"kitchen", "menu", "sync_status"};
  if (ContainsAny(lower, {"print", "ticket"})) return {"print", "sync_status"};
  return {"sync_status"};
}

// Derived from the scope table instead of a second list of names, so the two cannot drift apart.
// An empty list gives false.
bool MasterStreamsRequireStartup(const std::vector<std::string>& streams) {
  for (const std::string& stream : streams) {
    for (std::string_view scope : ScopesForMasterDataStream(stream)) {
      if (scope == "startup" || scope == "all") return true;
    }
  }
  return false;
}

// ---- Wire format -----------------------------------------------------------------------------------

std::string SSEFrame(const UIInvalidationEvent& event) {
  // The blank line at the end is what makes an SSE client dispatch the event. JSON escapes line
  // breaks inside strings, so compact JSON stays within the single data line.
  return fmt::format("event: {}\nid: {}\ndata: {}\n\n", event.Type, event.ID, json::EncodeText(event));
}

bool StartSSE(ApiResponseWriter& w) {
  // Checked before a header is set, so an error answer written after a false result does not carry
  // the stream headers.
  if (!w.CanStream()) return false;
  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("Connection", "keep-alive");
  return true;
}

bool SendSSE(StreamSink& sink, const UIInvalidationEvent& event) { return sink.Write(SSEFrame(event)); }

// ---- System stream ---------------------------------------------------------------------------------

SystemEventStream::SystemEventStream(EventStreamSources sources, std::string node_device_id)
    : sources_(std::move(sources)), node_device_id_(std::move(node_device_id)) {
  // The start-up event takes its ID from this clock, so a stream built directly with a null clock
  // needs the default too.
  sources_.Clock = event_streams_internal::ClockOrSystem(sources_.Clock);
}

UIInvalidationEvent SystemEventStream::StartupEvent() const {
  return UIInvalidationEvent{FormatRFC3339(sources_.Clock->Now()) + ":startup", std::string(kSnapshotRequired),
                             "startup", "", "", 0};
}

UIInvalidationEvent SystemEventStream::Start(const Context& ctx) {
  Result<MasterRevisionList> first = MasterRevision(ctx, *sources_.MasterData, node_device_id_);
  // After a failed read the list is empty, so the next successful poll sees every stream as
  // changed and demands another start-up snapshot if one of them calls for it.
  previous_ = first ? std::move(*first) : MasterRevisionList{};
  return StartupEvent();
}

std::vector<UIInvalidationEvent> SystemEventStream::Poll(const Context& ctx) {
  Result<MasterRevisionList> next = MasterRevision(ctx, *sources_.MasterData, node_device_id_);
  // A failed read sends nothing and keeps the old revision, so a change made meanwhile is still
  // found by a later poll.
  if (!next || *next == previous_) return {};
  std::vector<std::string> changed = ChangedMasterStreams(previous_, *next);
  // Moves on even when nothing is sent: a new menu signature is recorded silently, while a new
  // staff signature yields one start-up event, however many streams changed with it.
  previous_ = std::move(*next);
  if (MasterStreamsRequireStartup(changed)) return {StartupEvent()};
  return {};
}

// ---- UI stream -------------------------------------------------------------------------------------

UIEventStream::UIEventStream(EventStreamSources sources, std::string node_device_id)
    : sources_(std::move(sources)), node_device_id_(std::move(node_device_id)) {}

// The first failing read fails the whole revision, so a partly filled one is never compared.
// Without a delivery service that part stays empty and never differs.
Result<UIRevision> UIEventStream::ReadRevision(const Context& ctx) {
  UIRevision revision;
  NORVA_TRY(revision.LocalEvents, sources_.LocalEventRevision->LatestLocalEventRevision(ctx));
  NORVA_TRY(revision.Master, MasterRevision(ctx, *sources_.MasterData, node_device_id_));
  NORVA_TRY(revision.Notifications, sources_.Notifications->StoreRevision(ctx, node_device_id_));
  if (sources_.Delivery) {
    NORVA_TRY(revision.Delivery, sources_.Delivery->WorklistRevision(ctx));
  }
  return revision;
}

Result<UIInvalidationEvent> UIEventStream::Start(const Context& ctx) {
  // The revision is read before the opening event goes out, so a change made while the terminal
  // loads its snapshot differs from it and is named by a later poll. With the latest row at 42 the
  // event's ID is "42:snapshot".
  NORVA_TRY(previous_, ReadRevision(ctx));
  const std::int64_t latest = previous_.LocalEvents.Latest;
  return UIInvalidationEvent{fmt::format("{}:snapshot", latest), std::string(kSnapshotRequired), "all", "", "", latest};
}

std::vector<UIInvalidationEvent> UIEventStream::Poll(const Context& ctx) {
  using event_streams_internal::kMaxInvalidatedEvents;
  Result<UIRevision> read = ReadRevision(ctx);
  if (!read || *read == previous_) return {};
  UIRevision next = std::move(*read);
  const std::int64_t named = previous_.LocalEvents.Latest;
  // A difference of row numbers, not a count of rows: from 40 to 43 it is 3. It is negative when
  // the latest row number has fallen.
  const std::int64_t added = next.LocalEvents.Latest - named;
  // Accounts for the whole new revision, including master data, notifications and delivery, since
  // scope "all" covers them. It moves next away, so the caller must return its result at once and
  // not use next again.
  const auto snapshot = [&](std::int64_t latest) {
    next.LocalEvents.Latest = latest;
    previous_ = std::move(next);
    return std::vector<UIInvalidationEvent>{
        {fmt::format("{}:snapshot", latest), std::string(kSnapshotRequired), "all", "", "", latest}};
  };
  // Events were removed (archiving takes the oldest, so the lowest row number rises), or too many
  // came at once: the terminal reloads everything.
  const bool removed = added < 0 || (previous_.LocalEvents.Earliest > 0 &&
                                     next.LocalEvents.Earliest > previous_.LocalEvents.Earliest);
  // From 200 to 300 is 100 and goes on to naming the events, while 301 forces a snapshot. An
  // earliest row rising from 5 to 9 counts as a removal, but one rising from 0 does not.
  if (removed || added > kMaxInvalidatedEvents) return snapshot(next.LocalEvents.Latest);

  // The events after the last one this stream named, by row number, in one statement: those committed
  // since the revision was read come with them instead of pushing older ones out, and the next poll
  // starts after the last one named here. Only what names each event is read: a payload (a frozen
  // menu among them) is never read to invalidate.
  Result<std::vector<exchange::LocalEventHead>> heads = std::vector<exchange::LocalEventHead>{};
  // Without new rows the empty list above stands as a successful read, so changes in the other
  // three parts are still sent below.
  if (added > 0) {
    // Asks for 101 rows, one more than a round may name, so that a full hundred can be told from
    // too many.
    heads = sources_.LocalEvents->ListLocalEventHeadsAfter(ctx, named, static_cast<int>(kMaxInvalidatedEvents + 1));
    if (heads && static_cast<std::int64_t>(heads->size()) > kMaxInvalidatedEvents) {
      // More came than one round names: the terminal reloads everything up to the last one read.
      return snapshot(std::max(next.LocalEvents.Latest, heads->back().Row));
    }
    // If the revision said 43 but the rows reach 45, the revision is raised to 45. Otherwise the
    // next poll would start after 43 and name the last two events again.
    if (heads && !heads->empty()) next.LocalEvents.Latest = std::max(next.LocalEvents.Latest, heads->back().Row);
  }
  const std::int64_t latest = next.LocalEvents.Latest;

  std::vector<UIInvalidationEvent> events;
  const std::string invalidate(kSnapshotInvalidate);
  // These two comparisons come before the check for a failed event read, so their events go out
  // even then. As the old revision is kept in that case, the next poll sends them again.
  if (next.Notifications != previous_.Notifications) {
    events.push_back({next.Notifications + ":info_center", invalidate, "info_center", "ui_notifications", "", latest});
  }
  if (next.Delivery != previous_.Delivery) {
    events.push_back({next.Delivery + ":delivery", invalidate, "delivery", "delivery_worklist", "", latest});
  }
  // Without the events this round is incomplete: the next poll compares with the old revision.
  if (!heads) return events;
  for (const exchange::LocalEventHead& head : *heads) {
    // One message per scope, with the scope in the ID to keep the IDs apart: a payment event gives
    // four, a shift event one. Scopes are not merged across events, so two payment events give
    // eight.
    for (std::string_view scope : ScopesForLocalEvent(head.EventType)) {
      events.push_back({head.ID + ":" + std::string(scope), invalidate, std::string(scope), head.EventType,
                        head.AggregateID, latest});
    }
  }
  for (const std::string& stream : ChangedMasterStreams(previous_.Master, next.Master)) {
    for (std::string_view scope : ScopesForMasterDataStream(stream)) {
      events.push_back({fmt::format("{}:{}:{}", stream, latest, scope), invalidate, std::string(scope), stream, "",
                        latest});
    }
  }
  // Replaced only once all messages are built, because the comparisons above need both the old and
  // the new revision.
  previous_ = std::move(next);
  return events;
}

// ---- Handlers --------------------------------------------------------------------------------------

Status MountEventStreams(Handler& handler, EventStreamSources sources, EventStreamTiming timing,
                         EventStreamLimits limits) {
  using namespace event_streams_internal;
  // All missing sources are gathered so that one error names them together, for example "Auth,
  // LocalEvents". The return comes before either handler is set.
  std::vector<std::string> missing;
  if (!sources.Auth) missing.push_back("Auth");
  if (!sources.MasterData) missing.push_back("MasterData");
  if (!sources.Notifications) missing.push_back("Notifications");
  if (!sources.LocalEventRevision) missing.push_back("LocalEventRevision");
  if (!sources.LocalEvents) missing.push_back("LocalEvents");
  if (!missing.empty()) {
    std::string names;
    for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
    return Fail(Errorf("event streams need the sources {}", names));
  }
  sources.Clock = ClockOrSystem(sources.Clock);

  // Created once per mounting and captured by the handler, so all its requests count against the
  // same limit.
  auto system_budget = std::make_shared<StreamBudget>(limits.MaxSystemStreams);
  handler.systemEvents = [sources, timing, system_budget](ApiResponseWriter& w, ApiRequest& req) {
    if (!w.CanStream()) {
      httpx::WriteError(w, StreamingNotSupported(), &req);
      return;
    }
    // Taken only after the writer is known to stream. The early return below needs no clean-up, as
    // nothing was counted when the result is null.
    std::shared_ptr<StreamBudget::Slot> slot = StreamBudget::Take(system_budget);
    if (!slot) {
      httpx::WriteError(w, StreamRefused(Error(kErrTooManyStreams)), &req);
      return;
    }
    (void)StartSSE(w);
    auto stream = std::make_shared<SystemEventStream>(sources, RequestNodeDeviceID(req));
    // The body owns the stream and the slot, so both last as long as the body does, and its end
    // frees the place in the budget. The first revision is read inside the body, where a failure
    // can no longer become an error answer; Start therefore has no error result.
    Status started = w.StartStream([stream, timing, slot](const Context& ctx, StreamSink& sink) {
      // Write errors are not checked: a broken connection ends the context.
      (void)SendSSE(sink, stream->Start(ctx));
      RunStream(ctx, sink, timing, [stream](const Context& poll_ctx) { return stream->Poll(poll_ctx); });
    });
    if (!started) httpx::WriteError(w, StreamRefused(started.error()), &req);
  };

  handler.uiEvents = [sources, timing](ApiResponseWriter& w, ApiRequest& req) {
    const std::string node_device_id = RequestNodeDeviceID(req);
    // The session check and the first read both come before the stream headers, so their errors go
    // out as ordinary error answers.
    if (Status session = sources.Auth->GetSession(req.Ctx(), req.Header("X-Session-ID"), node_device_id,
                                                  RequestClientDeviceID(req));
        !session) {
      httpx::WriteError(w, session.error(), &req);
      return;
    }
    auto stream = std::make_shared<UIEventStream>(sources, node_device_id);
    Result<UIInvalidationEvent> first = stream->Start(req.Ctx());
    if (!first) {
      httpx::WriteError(w, first.error(), &req);
      return;
    }
    if (!StartSSE(w)) {
      httpx::WriteError(w, StreamingNotSupported(), &req);
      return;
    }
    // The opening event was built from the same read that the polls compare with, so it is copied
    // into the body instead of being read again. The body captures nothing from the request itself
    // and polls with the stream's own context.
    Status started = w.StartStream([stream, first = *first, timing](const Context& ctx, StreamSink& sink) {
      // Write errors are not checked: a broken connection ends the context.
      (void)SendSSE(sink, first);
      RunStream(ctx, sink, timing, [stream](const Context& poll_ctx) { return stream->Poll(poll_ctx); });
    });
    if (!started) httpx::WriteError(w, StreamRefused(started.error()), &req);
  };
  return Ok();
}

}  // namespace norva::posapi
