#pragma once
// The two server-sent event streams of the POS API. Neither carries data: every event only names
// what a terminal must reload. Both poll once a second and compare revisions:
// - the system stream, GET "/system/events", open to any device, says when the data behind a
//   terminal's start-up state changed (a master-data stream that maps to "startup" or "all");
// - the UI stream, GET "/ui/events", for an active operator session, names the stale scopes of new
//   local events, changed master-data streams, the node's info-center notifications and the delivery
//   worklist, or demands a full snapshot after a large jump or a removal of events.
//
// Mounting, once the sources are wired:
//   NORVA_TRY_VOID(posapi::MountEventStreams(handler, sources));

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/clock/clock.h"
#include "backend/pos/api/handler.h"
#include "backend/pos/api/readers.h"
#include "common/platform/json/record.h"

namespace norva::exchange {
class LocalEventRepository;
}  // namespace norva::exchange

namespace norva::posapi {

struct EventStreamSources {
  std::shared_ptr<SessionReader> Auth;                           // UI stream: the session check
  std::shared_ptr<MasterDataSyncStateReader> MasterData;         // both streams
  std::shared_ptr<NotificationRevisionReader> Notifications;     // UI stream
  std::shared_ptr<DeliveryWorklistRevisionReader> Delivery;      // UI stream; null without a delivery service
  std::shared_ptr<LocalEventRevisionReader> LocalEventRevision;  // UI stream
  std::shared_ptr<exchange::LocalEventRepository> LocalEvents;   // UI stream: the events after the last named
  std::shared_ptr<clock::Clock> Clock;                           // null: the system clock
};

// The fixed rhythm of both streams; tests shorten it.
struct EventStreamTiming {
  Duration Poll = std::chrono::seconds(1);
  Duration Heartbeat = std::chrono::seconds(25);
};

// The system stream needs no session, so its streams draw on a budget of their own: clients without
// a session can never take the room the server keeps for the operators' UI streams. A system stream
// past the budget is answered 429 like one past the server's room.
struct EventStreamLimits {
  std::size_t MaxSystemStreams = 128;
};

// Sets handler.systemEvents and handler.uiEvents. Every source but Delivery and Clock is required;
// a missing one is refused and nothing is mounted.
Status MountEventStreams(Handler& handler, EventStreamSources sources, EventStreamTiming timing = {},
                         EventStreamLimits limits = {});

// ---- What both streams are made of -----------------------------------------------------------------

inline constexpr std::string_view kSnapshotRequired = "pos.snapshot.required";
inline constexpr std::string_view kSnapshotInvalidate = "pos.snapshot.invalidate";

// The data of every event of both streams.
struct UIInvalidationEvent {
  std::string ID;
  std::string Type;
  std::string Scope;
  std::string Stream;
  std::string EntityID;
  std::int64_t Revision = 0;
  friend bool operator==(const UIInvalidationEvent&, const UIInvalidationEvent&) = default;
};
NORVA_JSON_RECORD(UIInvalidationEvent, (ID, "id"), (Type, "type"), (Scope, "scope"), (Stream, "stream", kOmitEmpty),
                  (EntityID, "entity_id", kOmitEmpty), (Revision, "revision", kOmitEmpty));

// One master-data stream and its state signature.
struct MasterStreamRevision {
  std::string Stream;
  std::string Signature;
  friend bool operator==(const MasterStreamRevision&, const MasterStreamRevision&) = default;
};
using MasterRevisionList = std::vector<MasterStreamRevision>;

// The four values a UI stream compares between polls. Equal only when all four are.
struct UIRevision {
  LocalEventRevision LocalEvents;
  MasterRevisionList Master;
  std::string Notifications;
  std::string Delivery;  // empty without a delivery service
  friend bool operator==(const UIRevision&, const UIRevision&) = default;
};

// "<last cloud version>|<checkpoint token>|<last applied time>|<status>|<update time>", absent parts empty.
std::string MasterStateSignature(const MasterDataSyncStateView& state);
// The node's master revision, in ascending stream name order.
Result<MasterRevisionList> MasterRevision(const Context& ctx, MasterDataSyncStateReader& reader,
                                          std::string_view node_device_id);
// The streams of next whose signature differs from that of the same stream in previous, new streams
// included and vanished ones not, in the order of next.
std::vector<std::string> ChangedMasterStreams(const MasterRevisionList& previous, const MasterRevisionList& next);
std::vector<std::string_view> ScopesForMasterDataStream(std::string_view stream);
std::vector<std::string_view> ScopesForLocalEvent(std::string_view event_type);
// Whether a change of any of the streams needs a new start-up snapshot ("staff", "devices",
// "restaurants", "sales_points").
bool MasterStreamsRequireStartup(const std::vector<std::string>& streams);

// The wire form of one event: "event: <type>\nid: <id>\ndata: <compact JSON>\n\n".
std::string SSEFrame(const UIInvalidationEvent& event);
inline constexpr std::string_view kHeartbeatFrame = ": heartbeat\n\n";

// Prepares the answer for streaming: false when the writer cannot stream; otherwise sets
// "Content-Type: text/event-stream", "Cache-Control: no-cache" and "Connection: keep-alive".
bool StartSSE(ApiResponseWriter& w);
// Sends one event at once.
bool SendSSE(StreamSink& sink, const UIInvalidationEvent& event);

// One system stream between polls.
class SystemEventStream {
 public:
  SystemEventStream(EventStreamSources sources, std::string node_device_id);
  // Reads the first revision (a failure counts as an empty one) and gives the first event.
  UIInvalidationEvent Start(const Context& ctx);
  // One poll: the events to send (none, or one start-up snapshot demand).
  std::vector<UIInvalidationEvent> Poll(const Context& ctx);

 private:
  UIInvalidationEvent StartupEvent() const;
  EventStreamSources sources_;
  std::string node_device_id_;
  MasterRevisionList previous_;
};

// One UI stream between polls.
class UIEventStream {
 public:
  UIEventStream(EventStreamSources sources, std::string node_device_id);
  // Reads the first revision and gives the first event; the read's error refuses the stream.
  Result<UIInvalidationEvent> Start(const Context& ctx);
  // One poll: the events to send, in order.
  std::vector<UIInvalidationEvent> Poll(const Context& ctx);
  Result<UIRevision> ReadRevision(const Context& ctx);

 private:
  EventStreamSources sources_;
  std::string node_device_id_;
  UIRevision previous_;
};

}  // namespace norva::posapi
