// Order numbers from the cloud's number blocks: the assignment to a fulfilment, the availability test
// of automatic acceptance, the scheduler's request step and the sink that publishes a request.

#include <date/tz.h>

#include "backend/commandkit/audit.h"
#include "backend/delivery/app/service.h"
#include "backend/outbox/envelope_json.h"
#include "backend/outbox/outbox_writer.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "common/numbering/numbering.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"

namespace norva::delivery::app {

namespace numbers {

using namespace domainerror;

// The zone of a restaurant by its trimmed name; empty is UTC (null).
Result<const date::time_zone*> restaurantLocation(std::string_view name) {
  const std::string_view trimmed = TrimSpace(name);
  if (trimmed.empty()) return static_cast<const date::time_zone*>(nullptr);
  // The library reports an unknown name by throwing. The get_info call makes it use the zone's
  // rules once, which it may load late, so unusable zone data also fails inside this try and not
  // in a later calculation.
  try {
    const date::time_zone* zone = date::locate_zone(std::string(trimmed));
    (void)zone->get_info(date::sys_seconds{});
    // The pointer belongs to the library's time zone database, so callers use it without freeing
    // it.
    return zone;
  } catch (const std::exception&) {
    return Fail(kErrDomainInvariantViolation, "restaurant timezone is invalid");
  }
}

// The buckets a block can be spent in at the time: one per reset policy ("", the year, the month).
std::vector<std::string> CurrentBuckets(Time now, const date::time_zone* zone) {
  // The zone decides the bucket near a boundary: at 23:30 UTC on 31 December a restaurant at UTC+2
  // is already in the next year and in January. This list only narrows the query; callers still
  // compare each block with the bucket of its own policy.
  return {numbering::PeriodBucket(kResetPolicyNever, now, zone), numbering::PeriodBucket(kResetPolicyYearly, now, zone),
          numbering::PeriodBucket(kResetPolicyMonthly, now, zone)};
}

struct RequestPayload {
  std::string Target;
  std::string PeriodBucket;
  std::int64_t Remaining = 0;
};
// The quoted names are the keys in the event, so they can stay fixed when a field is renamed.
NORVA_JSON_RECORD(RequestPayload, (Target, "target"), (PeriodBucket, "period_bucket"), (Remaining, "remaining"));

}  // namespace numbers

// Tries the blocks in the order the store lists them and takes one number from the first that
// yields. The result is set on the fulfilment in memory only; saving it is left to the caller.
Status Service::assignNumber(const Context& ctx, Fulfillment& fulfillment, std::string_view time_zone,
                             std::string_view node_device_id_in, Time now) {
  using namespace domainerror;
  NORVA_TRY(const date::time_zone* zone, numbers::restaurantLocation(time_zone));
  const std::string node_device_id(TrimSpace(node_device_id_in));
  NORVA_TRY(std::vector<NumberBlock> blocks,
            repo_->ListNumberBlocksOfPeriods(ctx, fulfillment.RestaurantID, node_device_id,
                                             numbers::CurrentBuckets(now, zone)));
  for (const NumberBlock& block : blocks) {
    // ToSeq is inclusive: with ToSeq 100, a NextSeq of 100 still gives number 100 and 101 means
    // the block is spent.
    if (block.PeriodBucket != CurrentPeriod(block, now, zone) || block.NextSeq > block.ToSeq) continue;
    const std::int64_t n = block.NextSeq;
    // The sequence just read is passed along, and a false answer means it was not obtained. The
    // loop then goes on to the next block and does not try the same one again.
    NORVA_TRY(bool advanced, repo_->AdvanceNumberBlock(ctx, block.ID, n));
    if (!advanced) continue;
    const char* type = fulfillment.Mode == kModePickup ? "P" : "D";
    auto rendered = numbering::Render(block.Template, n, now, zone, fulfillment.RestaurantID, type);
    // The block has already advanced here, so the number returns to it only if the caller rolls
    // back on this error.
    if (!rendered) return Fail(kErrDomainInvariantViolation, "delivery number template cannot be rendered");
    fulfillment.Number = FulfillmentNumber{
        .Display = rendered->Number, .Short = rendered->Counter, .Seq = n, .Period = block.PeriodBucket};
    return Ok();
  }
  // Reached with no blocks at all as well as with blocks that are spent, belong to another period
  // or did not advance.
  return Fail(Wrap(kErrDeliveryNumberBlockExhausted, "no usable number block for the current period"));
}

// Only looks and reserves nothing, so a later assignNumber can still find the blocks exhausted. A
// bad zone or a failed read counts as not available, which gives automatic acceptance a plain no.
bool Service::numberAvailable(const Context& ctx, std::string_view restaurant_id, std::string_view time_zone,
                              std::string_view node_device_id, Time now) {
  auto zone = numbers::restaurantLocation(time_zone);
  if (!zone) return false;
  auto blocks =
      repo_->ListNumberBlocksOfPeriods(ctx, restaurant_id, TrimSpace(node_device_id), numbers::CurrentBuckets(now, *zone));
  if (!blocks) return false;
  for (const NumberBlock& block : *blocks) {
    if (block.PeriodBucket == CurrentPeriod(block, now, *zone) && Remaining(block) > 0) return true;
  }
  return false;
}

// True means that a request was committed. False covers the quiet cases: no sink, a node not yet
// paired, an unknown restaurant, enough numbers left or a recent request still open.
Result<bool> Service::EnsureNumberBlocks(const Context& ctx) {
  using namespace domainerror;
  if (!numberRequests_) return false;
  auto state = repo_->GetEdgeProvisioningState(ctx);
  if (!state) {
    if (Is(state.error(), kErrNotFound)) return false;
    return Fail(state.error());
  }
  if (state->Status != terminal::kProvisioningPaired || TrimSpace(state->NodeDeviceID).empty() ||
      TrimSpace(state->RestaurantID).empty()) {
    return false;
  }
  auto restaurant = repo_->GetRestaurant(ctx, state->RestaurantID);
  if (!restaurant) {
    if (Is(restaurant.error(), kErrNotFound)) return false;
    return Fail(restaurant.error());
  }
  NORVA_TRY(const date::time_zone* zone, numbers::restaurantLocation(restaurant->Timezone));
  const Time now = clock_->Now();
  NORVA_TRY(std::vector<NumberBlock> blocks, repo_->ListNumberBlocks(ctx, state->RestaurantID, state->NodeDeviceID));
  const NumberNeed need = numberNeed(blocks, now, zone);
  // With a low-water mark of 20, 21 numbers left wait and 20 trigger a request. Without a matching
  // block the request goes out whatever the counts are.
  if (need.Found && need.Remaining > need.LowWater) return false;

  NORVA_TRY(std::vector<NumberRequest> open,
            repo_->ListOpenNumberRequests(ctx, state->RestaurantID, state->NodeDeviceID, need.Period));
  // A zero or negative setting falls back to the default, since it would otherwise switch the
  // spacing off.
  const Duration spacing =
      numberRequestRetry_ > Duration::zero() ? numberRequestRetry_ : Duration(kDefaultNumberRequestRetry);
  for (const NumberRequest& r : open) {
    // A request holds back the next one only while the highest ToSeq is the one it was based on.
    // If it was made at 200 and a new block raises the top to 300, it no longer blocks; if the top
    // stays at 200, a repeat goes out once the spacing has passed.
    if (r.BasedOnToSeq == need.HighestToSeq && now - r.RequestedAt < spacing) return false;
  }
  // One id serves as the request's key and as the command id, which ties the stored request to its
  // event.
  const std::string id = ids_->NewID();
  shared::CommandMeta meta{.CommandID = id,
                           .NodeDeviceID = state->NodeDeviceID,
                           .DeviceID = state->NodeDeviceID,
                           .Origin = shared::kOriginEdgeDevice};
  // The request row and the event must commit together: a row alone would hold back further
  // requests for the spacing although nobody had been asked.
  NORVA_TRY_VOID(withinTx(ctx, [&](const Context& tx_ctx) -> Status {
    NORVA_TRY_VOID(repo_->CreateNumberRequest(tx_ctx, NumberRequest{.ID = id,
                                                                    .RestaurantID = state->RestaurantID,
                                                                    .NodeDeviceID = state->NodeDeviceID,
                                                                    .PeriodBucket = need.Period,
                                                                    .BasedOnToSeq = need.HighestToSeq,
                                                                    .RequestedAt = now}));
    return numberRequests_->RequestNumberBlock(tx_ctx, state->RestaurantID, need.Period, need.Remaining, meta);
  }));
  // Runs after the transaction, so a success is logged only for a committed request.
  shared::AuditSuccess(ctx,
                       shared::Audit{.Operation = "edge.delivery",
                                     .Action = "number_block.request",
                                     .DataObject = "number_block",
                                     .DataDirection = "write",
                                     .Meta = meta},
                       "delivery number block requested",
                       {{"restaurant_id", logging::MaskID(state->RestaurantID)}, {"remaining", need.Remaining}});
  return true;
}

Status DeliveryNumberRequestSink::RequestNumberBlock(const Context& ctx, std::string_view restaurant_id,
                                                     std::string_view period_bucket, std::int64_t remaining,
                                                     const shared::CommandMeta& meta) {
  // An empty period bucket is allowed, as blocks that never reset use it, and so is zero
  // remaining.
  if (!repo_ || restaurant_id.empty() || meta.NodeDeviceID.empty() || meta.CommandID.empty() || remaining < 0) {
    return Fail(domainerror::kErrInvalidDomainOperation, "delivery number block request is invalid");
  }
  // The aggregate is the node device, so its requests for different periods belong to one
  // aggregate.
  return shared::WriteOutbox(
      ctx, *repo_, *ids_, *clock_,
      shared::OutboxWrite{.Meta = meta,
                          .RestaurantID = std::string(restaurant_id),
                          .AggregateType = "DeliveryNumbering",
                          .AggregateID = meta.NodeDeviceID,
                          .EventType = kEventNumberBlockRequested,
                          .Payload = shared::EncodePayload(numbers::RequestPayload{
                              .Target = "delivery_order", .PeriodBucket = std::string(period_bucket),
                              .Remaining = remaining})});
}

}  // namespace norva::delivery::app
