#pragma once
// The kitchen: one ticket per dine-in order line, moved by the kitchen stations from "new" to "served"
// (and back by a recall), the order queue the stations read, and the change proposals the kitchen
// sends to the cloud about the catalog and the recipes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/base/time.h"
#include "common/platform/json/raw_value.h"
#include "common/platform/json/record.h"

namespace norva::kitchen {

// --- tickets

// "new", "accepted", "in_progress", "hold", "ready", "served", "recall" or "cancelled".
using TicketStatus = std::string;
inline constexpr char kTicketNew[] = "new";
inline constexpr char kTicketAccepted[] = "accepted";
inline constexpr char kTicketInProgress[] = "in_progress";
inline constexpr char kTicketHold[] = "hold";
inline constexpr char kTicketReady[] = "ready";
inline constexpr char kTicketServed[] = "served";
inline constexpr char kTicketRecall[] = "recall";
inline constexpr char kTicketCancelled[] = "cancelled";

// True for exactly one of the eight states (no trimming).
bool IsTicketStatus(std::string_view status);
// Neither "served" nor "cancelled": the ticket still waits for the kitchen or the guest.
bool IsOpenTicketStatus(std::string_view status);

// The state the action (trimmed) leads to from the current state (as stored); none when the table of
// transitions does not allow the pair.
std::optional<TicketStatus> nextStatus(std::string_view current, std::string_view action);
// Whether the state is the one the action (trimmed) leads to: "accept" "accepted", "start"
// "in_progress", "hold" "hold", "ready" "ready", "serve" "served", "recall" "recall", "cancel"
// "cancelled". Recognises a repeated command.
bool actionMatchesStatus(std::string_view action, std::string_view status);

struct Ticket {
  std::string ID;
  std::string RestaurantID;
  std::string DeviceID;
  std::string ShiftID;
  std::string OrderID;
  std::string OrderLineID;
  std::string TableName;
  std::string MenuItemID;
  std::string CatalogItemID;
  std::string Name;
  std::int64_t Quantity = 0;  // whole units, above 0
  std::string UnitCode;       // the catalog item's base unit
  std::string StationRoutingKey;
  std::string RestaurantSectionID;  // the kitchen section; empty when none
  std::optional<std::string> Course;
  std::optional<std::string> Comment;
  TicketStatus Status;
  Time CreatedAt{};
  Time UpdatedAt{};
};
NORVA_JSON_RECORD(Ticket, (ID, "id"), (RestaurantID, "restaurant_id"), (DeviceID, "device_id"),
                  (ShiftID, "shift_id"), (OrderID, "order_id"), (OrderLineID, "order_line_id"),
                  (TableName, "table_name"), (MenuItemID, "menu_item_id"), (CatalogItemID, "catalog_item_id"),
                  (Name, "name"), (Quantity, "quantity"), (UnitCode, "unit_code"),
                  (StationRoutingKey, "station_routing_key", kOmitEmpty),
                  (RestaurantSectionID, "restaurant_section_id", kOmitEmpty), (Course, "course", kOmitEmpty),
                  (Comment, "comment", kOmitEmpty), (Status, "status"), (CreatedAt, "created_at"),
                  (UpdatedAt, "updated_at"));

// One status change of a ticket.
struct TicketEvent {
  std::string ID;
  std::string TicketID;
  std::string OrderLineID;
  TicketStatus FromStatus;
  TicketStatus ToStatus;
  std::string CommandID;
  std::string ActorEmployeeID;  // empty: none (NULL in the table)
  Time OccurredAt{};
  Time CreatedAt{};
};
NORVA_JSON_RECORD(TicketEvent, (ID, "id"), (TicketID, "ticket_id"), (OrderLineID, "order_line_id"),
                  (FromStatus, "from_status"), (ToStatus, "to_status"), (CommandID, "command_id"),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (OccurredAt, "occurred_at"),
                  (CreatedAt, "created_at"));

// Order line id to kitchen section id, or ticket id to kitchen section id: the sections of an order's
// tickets as checkout and printing read them.
using SectionMap = std::map<std::string, std::string>;

// A page of one restaurant's tickets; an empty status or station means all. The store applies a limit
// outside 1..100 as 50 and a negative offset as 0.
struct TicketListQuery {
  std::string RestaurantID;
  TicketStatus Status;
  std::string Station;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
};

// The data of the "KitchenTicketStatusChanged" event.
struct TicketStatusChangedPayload {
  std::string TicketID;
  std::string OrderID;
  std::string OrderLineID;
  TicketStatus FromStatus;
  TicketStatus ToStatus;
  std::string ChangedAt;
  std::string StationID;
  std::string KitchenSectionID;
};
NORVA_JSON_RECORD(TicketStatusChangedPayload, (TicketID, "ticket_id"), (OrderID, "order_id"),
                  (OrderLineID, "order_line_id"), (FromStatus, "from_status"), (ToStatus, "to_status"),
                  (ChangedAt, "changed_at"), (StationID, "station_id", kOmitEmpty),
                  (KitchenSectionID, "kitchen_section_id", kOmitEmpty));

// The data of the "ItemServed" event: the serve sequence counts the ticket's serves (1 for the first);
// a re-serve after a recall names the serve it supersedes.
struct ItemServedPayload {
  std::string ServedEventID;
  std::string TicketID;
  std::int64_t ServeSequence = 0;
  std::string SupersedesServedEventID;
  std::string OrderID;
  std::string OrderLineID;
  std::string CatalogItemID;
  std::string Quantity;  // "<n>.000"
  std::string UnitCode;
  std::string ServedAt;
  std::string StationID;
  std::string KitchenSectionID;
};
NORVA_JSON_RECORD(ItemServedPayload, (ServedEventID, "served_event_id"), (TicketID, "ticket_id"),
                  (ServeSequence, "serve_sequence"),
                  (SupersedesServedEventID, "supersedes_served_event_id", kOmitEmpty), (OrderID, "order_id"),
                  (OrderLineID, "order_line_id"), (CatalogItemID, "catalog_item_id"), (Quantity, "quantity"),
                  (UnitCode, "unit_code"), (ServedAt, "served_at"), (StationID, "station_id", kOmitEmpty),
                  (KitchenSectionID, "kitchen_section_id", kOmitEmpty));

inline constexpr char kTicketAggregate[] = "KitchenTicket";
inline constexpr char kTicketStatusChanged[] = "KitchenTicketStatusChanged";
inline constexpr char kItemServed[] = "ItemServed";

// A ticket quantity as the served event carries it: the whole number and ".000".
std::string FormatServedQuantity(std::int64_t quantity);

// --- the order queue

// The tickets of one restaurant, optionally of one station. OnlyOrdersWithOpenTickets narrows the
// rows to the orders that have at least one open ticket (neither served nor cancelled) at that station:
// only such an order can be anything but "served" or "cancelled". The limit and offset count orders and
// are applied after grouping, not by the store.
struct OrderQueueQuery {
  std::string RestaurantID;
  std::string Station;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
  bool OnlyOrdersWithOpenTickets = false;
};

// A ticket with the edge order id of its order.
struct OrderTicket : Ticket {
  std::string EdgeOrderID;
};

// The kitchen status of an order as a whole: "queued", "accepted", "in_progress", "partially_ready",
// "ready", "partially_served", "served", "cancelled" or "mixed".
using OrderStatus = std::string;
inline constexpr char kOrderQueued[] = "queued";
inline constexpr char kOrderAccepted[] = "accepted";
inline constexpr char kOrderInProgress[] = "in_progress";
inline constexpr char kOrderPartiallyReady[] = "partially_ready";
inline constexpr char kOrderReady[] = "ready";
inline constexpr char kOrderPartiallyServed[] = "partially_served";
inline constexpr char kOrderServed[] = "served";
inline constexpr char kOrderCancelled[] = "cancelled";
inline constexpr char kOrderMixed[] = "mixed";

// True for exactly one of the nine order statuses (no trimming).
bool IsOrderStatus(std::string_view status);

// One order of the queue and its listed tickets (all states, in query order).
struct Order {
  std::string OrderID;
  std::string EdgeOrderID;
  std::string TableName;
  std::string ShiftID;
  OrderStatus KitchenOrderStatus;
  Time CreatedAt{};            // the earliest creation of its listed tickets
  Time LastStatusChangedAt{};  // the latest change of its listed tickets
  std::int64_t ElapsedSeconds = 0;
  std::vector<Ticket> Tickets;
};
NORVA_JSON_RECORD(Order, (OrderID, "order_id"), (EdgeOrderID, "edge_order_id"), (TableName, "table_name"),
                  (ShiftID, "shift_id"), (KitchenOrderStatus, "kitchen_order_status"), (CreatedAt, "created_at"),
                  (LastStatusChangedAt, "last_status_changed_at"), (ElapsedSeconds, "elapsed_seconds"),
                  (Tickets, "tickets"));

// A page of the queue with the limit and offset applied. Orders is null when the offset lies beyond
// the last order, an empty list when there is no order at all.
struct OrderQueue {
  std::optional<std::vector<Order>> Orders;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
};
NORVA_JSON_RECORD(OrderQueue, (Orders, "orders"), (Limit, "limit"), (Offset, "offset"));

// The aggregate status of an order's tickets (the first rule that applies): no active (not cancelled)
// ticket "cancelled"; every active one served "served"; one served "partially_served"; every active one
// ready "ready"; one ready "partially_ready"; one on hold or recalled "mixed"; one in progress
// "in_progress"; one accepted "accepted"; every active one new "queued"; otherwise "mixed".
OrderStatus computeOrderStatus(const std::vector<Ticket>& tickets);

// Groups the rows (in query order) by order, gives each order its status, times and age at now, keeps
// the orders whose status equals the filter (without a filter, those neither served nor cancelled) and
// sorts them by their oldest open ticket, then order id.
std::vector<Order> buildOrderQueue(const std::vector<OrderTicket>& rows, Time now, std::string_view status_filter);

// --- change proposals

// "catalog" or "recipe".
using ProposalKind = std::string;
inline constexpr char kProposalCatalog[] = "catalog";
inline constexpr char kProposalRecipe[] = "recipe";

// "draft", "pending_sync", "synced", "approved", "rejected", "changes_requested" or "failed";
// "approved" and "rejected" are terminal.
using ProposalStatus = std::string;
inline constexpr char kProposalDraft[] = "draft";
inline constexpr char kProposalPendingSync[] = "pending_sync";
inline constexpr char kProposalSynced[] = "synced";
inline constexpr char kProposalApproved[] = "approved";
inline constexpr char kProposalRejected[] = "rejected";
inline constexpr char kProposalChangesRequested[] = "changes_requested";
inline constexpr char kProposalFailed[] = "failed";

bool IsProposalKind(std::string_view kind);
bool IsProposalStatus(std::string_view status);

inline constexpr char kProposalAggregate[] = "KitchenProposal";
inline constexpr char kCatalogItemChangeSuggested[] = "CatalogItemChangeSuggested";
inline constexpr char kRecipeChangeSuggested[] = "RecipeChangeSuggested";

// One suggestion made on this node; its id is the suggestion id the cloud sees. Payload is the stored
// JSON document, written into the proposal's JSON as it stands (its codec: envelope_json.h). Replayed
// is never stored: it marks a repeated create.
struct Proposal {
  std::string ID;
  std::string RestaurantID;
  std::string ProposalGroupID;
  ProposalKind Kind;
  ProposalStatus Status;
  std::string Action;
  std::string OwnerCatalogItemID;
  std::string OwnerCatalogSuggestionID;
  std::string RecipeVersionID;
  json::RawJSON Payload;
  std::string OutboxCommandID;
  std::string OutboxEventType;
  std::string CreatedByEmployeeID;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<std::int64_t> CloudVersion;
  std::optional<std::string> CloudUpdatedAt;
  bool Replayed = false;
};
NORVA_JSON_RECORD(Proposal, (ID, "id"), (RestaurantID, "restaurant_id"),
                  (ProposalGroupID, "proposal_group_id", kOmitEmpty), (Kind, "kind"), (Status, "status"),
                  (Action, "action"), (OwnerCatalogItemID, "owner_catalog_item_id", kOmitEmpty),
                  (OwnerCatalogSuggestionID, "owner_catalog_suggestion_id", kOmitEmpty),
                  (RecipeVersionID, "recipe_version_id", kOmitEmpty), (Payload, "payload"),
                  (OutboxCommandID, "outbox_command_id"), (OutboxEventType, "outbox_event_type"),
                  (CreatedByEmployeeID, "created_by_employee_id"), (CreatedAt, "created_at"),
                  (UpdatedAt, "updated_at"), (CloudVersion, "cloud_version", kOmitEmpty),
                  (CloudUpdatedAt, "cloud_updated_at", kOmitEmpty), (Replayed, "replayed", kOmitEmpty));

// A page of one restaurant's proposals. Without a status and without IncludeTerminal, approved and
// rejected proposals are left out. The store applies a limit outside 1..100 as 50 and a negative
// offset as 0.
struct ProposalListQuery {
  std::string RestaurantID;
  ProposalKind Kind;
  ProposalStatus Status;
  std::string OwnerCatalogItemID;
  std::string RecipeVersionID;
  std::string OutboxCommandID;
  std::string OutboxEventType;
  bool IncludeTerminal = false;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
};

// A page limit: the given one when it lies in 1..100, else 50; an offset below 0 is 0.
std::int64_t NormalizeLimit(std::int64_t limit);
std::int64_t NormalizeOffset(std::int64_t offset);

}  // namespace norva::kitchen
