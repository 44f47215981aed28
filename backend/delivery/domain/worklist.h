#pragma once
// The operators' delivery worklist: the filter as received and as the store takes it, the opaque page
// cursor, the rows and counters the store answers and the line previews and payment facts of a page's
// orders. Open intakes, fulfilments and, on request, closed ones share one order: problems pinned
// first (group 0), then what needs a decision (1), the other open fulfilments (2), closed rows newest
// first (3); within a group by ready second, then id.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/delivery/domain/fulfillment.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"

namespace norva::delivery {

inline constexpr char kWorklistKindIntake[] = "intake";
inline constexpr char kWorklistKindFulfillment[] = "fulfillment";
inline constexpr char kWorklistNeedsDecision[] = "needs_decision";
// The longest cursor text a request may carry.
inline constexpr std::size_t kMaxWorklistCursorBytes = 4096;

// Whether the text is one of the twelve worklist states (the filter word "needs_decision" included).
bool IsWorklistState(std::string_view state);

struct WorklistCursor {
  std::int64_t Group = 0;
  std::int64_t Sort = 0;
  std::string ID;

  bool operator==(const WorklistCursor&) const = default;
  // base64url without padding of {"g","s","i"}.
  std::string Encode() const;
};

// No cursor for empty text; "...: worklist cursor is invalid" for text longer than 4096 bytes, text
// that does not decode, or an empty "i".
Result<std::optional<WorklistCursor>> ParseWorklistCursor(std::string_view text);

struct WorklistQuery {
  std::vector<std::string> States;  // each element may list several, comma-separated
  std::string Mode;
  std::string Kind;
  std::string Query;
  std::string DateFrom;
  std::string DateTo;
  bool IncludeClosed = false;
  std::string Cursor;
  std::int64_t Limit = 0;

  // Checks and normalises in place: states split, trimmed, known and unique; mode trimmed; kind as
  // given; query trimmed, at most 100 code points; dates real YYYY-MM-DD days, not reversed; limit 30
  // when not above 0, at most 100. Refusals are "invalid domain operation: worklist <detail>".
  Status Normalize();
};

struct WorklistFilter {
  std::string RestaurantID;
  std::vector<std::string> States;
  std::string Mode;
  std::string Kind;
  std::string Query;
  std::optional<Time> ReadyFrom;
  std::optional<Time> ReadyTo;
  Time ClosedFrom{};
  Time ClosedTo{};
  bool IncludeClosed = false;
  std::optional<WorklistCursor> Cursor;
  std::int64_t Limit = 30;
};

struct WorklistRow {
  std::string Kind;
  std::string ID;
  std::string OrderID;
  std::string DeliveryOrderID;
  std::string Origin;
  std::string Mode;
  std::string State;
  std::int64_t Version = 0;
  std::optional<FulfillmentNumber> Number;
  std::string IntegrationID;
  Time ReadyAt{};
  std::optional<Time> ReleaseAt;
  std::optional<Time> ReleasedAt;
  Time AcceptedAt{};
  Time StateSince{};
  std::string RecipientJSON;
  std::int64_t LinesCount = 0;
  bool PendingPrice = false;
  std::string CourierKind;
  std::optional<Time> CourierAt;
  std::string ProblemCode;
  std::string ProblemComment;
  std::int64_t Group = 0;
  std::int64_t Sort = 0;
  std::optional<std::int64_t> DeclaredTotal;
  std::string DeclaredCurrency;
};

struct WorklistCounters {
  std::int64_t Active = 0;
  std::int64_t NeedsDecision = 0;
  std::map<std::string, std::int64_t> ByState;

  bool operator==(const WorklistCounters&) const = default;
};

struct OrderLinePreview {
  std::string OrderID;
  std::string Name;
  std::int64_t Quantity = 0;
};

struct OrderPaymentFacts {
  std::string OrderID;
  bool HasTotal = false;
  std::string Currency;
  std::int64_t TotalMinor = 0;
  std::int64_t PaidMinor = 0;
  bool ExternalPaid = false;
  bool Compensated = false;
};

// The line previews of orders by order id, and their payment facts.
using OrderLinePreviewMap = std::map<std::string, std::vector<OrderLinePreview>>;
using OrderPaymentFactsMap = std::map<std::string, OrderPaymentFacts>;

}  // namespace norva::delivery
