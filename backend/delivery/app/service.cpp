#include "backend/delivery/app/service.h"

#include <limits>

#include "backend/commandkit/audit.h"
#include "backend/delivery/domain/operator_facts.h"
#include "backend/sales/pricing/domain/codec.h"
#include "backend/outbox/envelope_json.h"
#include "backend/outbox/outbox_writer.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"

namespace norva::delivery::app {

namespace service {

using namespace domainerror;

// Marks an error whose unit of work is to commit; withinTx takes the inner error out again.
struct AfterCommitPayload {
  Error Inner;
};

constexpr int kDefaultListLimit = 50;
constexpr int kMaxListLimit = 200;
constexpr std::size_t kMaxPrepReasonCodePoints = 1000;
constexpr char kOrderCancelled[] = "cancelled";
constexpr char kReasonOrderCancelled[] = "order_cancelled";

shared::Audit DeliveryAudit(std::string action, std::string object, std::string object_id,
                            const shared::CommandMeta& meta) {
  return shared::Audit{.Operation = "edge.delivery",
                       .Action = std::move(action),
                       .DataObject = std::move(object),
                       .DataObjectID = std::move(object_id),
                       .DataDirection = "write",
                       .Meta = meta};
}

bool FromEdgeDevice(const shared::CommandMeta& meta) {
  return meta.Origin.empty() || meta.Origin == shared::kOriginEdgeDevice;
}

std::size_t CodePoints(std::string_view s) {
  std::size_t count = 0;
  for (unsigned char c : s) count += (c & 0xC0) != 0x80;
  return count;
}

std::optional<std::string> NonEmpty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// The payload hash of an override command: SHA-256 of {"Version","Extra","Duration","Reason"}.
std::string PrepPayloadHash(const PrepOverrideCommand& cmd, std::string_view reason) {
  json::OrderedJson body = json::OrderedJson::object();
  body["Version"] = cmd.ExpectedVersion;
  body["Extra"] = cmd.ExtraMinutes;
  body["Duration"] = cmd.DurationMinutes;
  body["Reason"] = std::string(reason);
  return shared::SHA256Hex(json::Dump(body));
}

int ClampLimit(int limit) { return limit >= 1 && limit <= kMaxListLimit ? limit : kDefaultListLimit; }

}  // namespace service

Service::Service(shared::ServiceDeps<Repository> deps, ServiceSettings settings)
    : repo_(std::move(deps.Repo)),
      tx_(std::move(deps.TX)),
      ids_(std::move(deps.IDs)),
      clock_(std::move(deps.Clock)),
      settings_(std::move(settings)) {}

std::shared_ptr<Service> NewService(shared::ServiceDeps<Repository> deps, ServiceSettings settings) {
  return std::make_shared<Service>(std::move(deps), std::move(settings));
}

Service& Service::WithFulfillmentProjectionSink(std::shared_ptr<FulfillmentProjectionSink> sink) {
  fulfillmentProjections_ = std::move(sink);
  return *this;
}
Service& Service::WithManualOrderProjectionSink(std::shared_ptr<ManualOrderProjectionSink> sink) {
  manualOrderProjections_ = std::move(sink);
  return *this;
}
Service& Service::WithExternalFactReader(std::shared_ptr<ExternalFactReader> reader) {
  externalFacts_ = std::move(reader);
  return *this;
}
Service& Service::WithOperatorFactsPublisher(OperatorFactsPublisher publisher) {
  recordOperatorFacts_ = std::move(publisher);
  return *this;
}
Service& Service::WithPrepOverridePublisher(PrepOverridePublisher publisher) {
  recordPrepChange_ = std::move(publisher);
  return *this;
}

// ---------------------------------------------------------------------------------------------
// the frame

Error Service::AfterCommit(Error inner) {
  std::string text = inner.message();
  return Error::New(std::move(text)).WithPayload(service::AfterCommitPayload{std::move(inner)});
}

bool Service::IsAfterCommit(const Error& err) {
  return std::any_cast<service::AfterCommitPayload>(&err.payload()) != nullptr;
}

Status Service::withinTx(const Context& ctx, const std::function<Status(const Context&)>& work) {
  std::optional<Error> kept;
  Status status = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Status {
    Status result = work(tx_ctx);
    if (result) return result;
    const auto* after = std::any_cast<service::AfterCommitPayload>(&result.error().payload());
    if (after == nullptr) return result;
    kept = after->Inner;
    return Ok();
  });
  if (!status) return status;
  if (kept) return Fail(*kept);
  return Ok();
}

Result<shared::OperatorContext> Service::requireOperator(const Context& ctx, const shared::CommandMeta& meta,
                                                         std::string_view permission, std::string_view refusal) {
  // Only an operator at an edge device reaches these operations; the system origins carry no
  // operator to scope the answer to.
  if (!service::FromEdgeDevice(meta)) return Fail(domainerror::kErrForbidden, refusal);
  NORVA_TRY(std::optional<shared::OperatorContext> op,
            shared::EnsureOperatorSession(ctx, *repo_, settings_.Sessions, meta, permission));
  if (!op) return Fail(domainerror::kErrForbidden, refusal);
  return std::move(*op);
}

Result<reference::Restaurant> Service::activeRestaurant(const Context& ctx, std::string_view restaurant_id) {
  NORVA_TRY(reference::Restaurant restaurant, repo_->GetRestaurant(ctx, restaurant_id));
  if (!restaurant.Active) return Fail(domainerror::kErrDomainInvariantViolation, "restaurant is not active");
  return restaurant;
}

Result<Configuration> Service::currentConfiguration(const Context& ctx, const reference::Restaurant& restaurant) {
  NORVA_TRY(pricing::domain::RestaurantDeliverySettings settings,
            repo_->GetRestaurantDeliverySettings(ctx, restaurant.ID));
  Configuration out{.RestaurantID = restaurant.ID,
                    .Revision = settings.Revision,
                    .Timezone = restaurant.Timezone,
                    .Published = false,
                    .AppliedAt = settings.AppliedAt,
                    .AutoAccept = settings.OrderingSettings.DeliveryAutoAcceptEnabled};
  if (settings.Revision > 0 && settings.OrderingSettings.FulfillmentModes) {
    NORVA_TRY(ScheduleConfiguration schedule,
              ScheduleConfigurationFrom(restaurant.ID, restaurant.Timezone, settings.Revision,
                                        settings.OrderingSettings));
    out.Published = true;
    out.Configuration = std::move(schedule);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// cancel reasons

Result<ReasonDecision> Service::resolveReason(const Context& ctx, std::string_view code, std::string_view comment,
                                              std::string_view disposition) {
  using namespace domainerror;
  const std::string_view trimmed = TrimSpace(code);
  if (trimmed.empty()) return Fail(kErrInvalidDomainOperation, "reason_code is required");
  auto reason = repo_->GetCancelReasonByCode(ctx, trimmed);
  if (!reason) {
    if (Is(reason.error(), kErrNotFound)) return Fail(kErrInvalidDomainOperation, "reason_code is unknown or inactive");
    return Fail(reason.error());
  }
  return ResolveReasonDecision(&*reason, trimmed, comment, TrimSpace(disposition));
}

Result<std::vector<CancelReason>> Service::ListCancelReasonsAsOperator(const Context& ctx,
                                                                       const shared::CommandMeta& meta) {
  NORVA_TRY_VOID(requireOperator(ctx, meta, kPermissionManage, "delivery cancel reasons require edge operator origin"));
  return repo_->ListCancelReasons(ctx);
}

// ---------------------------------------------------------------------------------------------
// fulfilment events

Status Service::fulfillmentEventWithDecision(const Context& ctx, const Fulfillment& fulfillment,
                                             std::string_view command_id, std::string_view action,
                                             const std::optional<std::string>& from_state,
                                             std::string_view actor_type,
                                             const std::optional<std::string>& employee_id,
                                             const std::optional<std::string>& reason,
                                             const std::optional<ReasonDecision>& decision, Time at) {
  shared::AuditTrace(ctx,
                     service::DeliveryAudit("fulfillment." + std::string(action), "fulfillment", fulfillment.ID, {}),
                     "fulfillment transition recorded",
                     {{"order_id", logging::MaskID(fulfillment.OrderID)},
                      {"to_state", fulfillment.State},
                      {"version", fulfillment.Version},
                      {"actor_type", std::string(actor_type)}});
  FulfillmentEvent event{.ID = ids_->NewID(),
                         .FulfillmentID = fulfillment.ID,
                         .CommandID = std::string(command_id),
                         .Action = std::string(action),
                         .FromState = from_state,
                         .ToState = fulfillment.State,
                         .Version = fulfillment.Version,
                         .ActorType = std::string(actor_type),
                         .EmployeeID = employee_id,
                         .Reason = reason,
                         .OccurredAt = at};
  if (decision) {
    event.ReasonCode = decision->Code;
    event.StockDisposition = service::NonEmpty(decision->StockDisposition);
  }
  NORVA_TRY_VOID(repo_->CreateFulfillmentEvent(ctx, event));
  if (fulfillment.Origin == kOriginSystem && recordOperatorFacts_) {
    return recordOperatorFacts_(ctx, fulfillment, event);
  }
  return Ok();
}

Status Service::recordManualFulfillmentChange(const Context& ctx, const Fulfillment& fulfillment,
                                              const order::Order& order, Time at, const shared::CommandMeta& meta) {
  if (fulfillment.Origin != kOriginManual || !manualOrderProjections_) return Ok();
  if (!settings_.Orders) return Fail(domainerror::kErrDomainInvariantViolation, "order port is not configured");
  NORVA_TRY(order::Order hydrated, settings_.Orders->HydrateOrder(ctx, order.ID));
  return manualOrderProjections_->RecordManualChange(ctx, hydrated, meta, at);
}

// ---------------------------------------------------------------------------------------------
// operator actions

Result<FulfillmentResult> Service::ApplyFulfillmentActionAsOperator(const Context& ctx, FulfillmentActionCommand cmd) {
  using namespace domainerror;
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  if (!service::FromEdgeDevice(meta)) return Fail(kErrForbidden, "fulfillment action requires edge operator origin");
  meta.CommandID = std::string(TrimSpace(meta.CommandID));
  const std::string fulfillment_id(TrimSpace(cmd.FulfillmentID));
  NORVA_TRY(std::string action, ParseFulfillmentAction(cmd.Action));
  if (meta.CommandID.empty() || fulfillment_id.empty() || cmd.ExpectedVersion <= 0) {
    return Fail(kErrInvalidDomainOperation, "command_id, fulfillment_id and expected_version are required");
  }
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));

  const std::string reason(TrimSpace(cmd.Reason));
  const shared::Audit audit = service::DeliveryAudit("fulfillment." + action, "fulfillment", fulfillment_id, meta);
  shared::AuditAttempt(ctx, audit, "fulfillment action requested",
                       {{"expected_version", cmd.ExpectedVersion}, {"reason_provided", !reason.empty()}});

  Result<FulfillmentResult> result =
      withinTxValue<FulfillmentResult>(ctx, [&](const Context& tx_ctx) -> Result<FulfillmentResult> {
        NORVA_TRY(shared::OperatorContext op, requireOperator(tx_ctx, meta, kPermissionManage,
                                                              "fulfillment action requires edge operator origin"));
        auto known = repo_->FindFulfillmentEventByCommand(tx_ctx, meta.CommandID);
        if (known) {
          if (known->FulfillmentID != fulfillment_id || known->Action != action) {
            return Fail(kErrIdempotencyKeyReused);
          }
          NORVA_TRY(Fulfillment current, repo_->GetFulfillment(tx_ctx, fulfillment_id));
          return FulfillmentResult{.Fulfillment = std::move(current), .Replayed = true};
        }
        if (!Is(known.error(), kErrNotFound)) return Fail(known.error());

        NORVA_TRY(Fulfillment fulfillment, repo_->GetFulfillment(tx_ctx, fulfillment_id));
        if (fulfillment.RestaurantID != op.Employee.RestaurantID) return Fail(kErrNotFound);
        if (fulfillment.Version != cmd.ExpectedVersion) return Fail(kErrExpectedVersionStale);
        NORVA_TRY(order::Order order, repo_->GetOrder(tx_ctx, fulfillment.OrderID));
        if (order.Status == service::kOrderCancelled && action != kActionCancel) {
          return Fail(kErrStateTransitionNotAllowed, "order is cancelled");
        }
        std::optional<ReasonDecision> decision;
        if (action == kActionCancel || action == kActionReportProblem) {
          NORVA_TRY(ReasonDecision resolved, resolveReason(tx_ctx, cmd.ReasonCode, cmd.Reason, cmd.StockDisposition));
          decision = std::move(resolved);
        }
        const Time now = clock_->Now();
        const std::string apply_reason = !reason.empty() ? reason : (decision ? decision->Code : std::string());
        const std::int64_t read_version = fulfillment.Version;
        NORVA_TRY(std::string previous, fulfillment.Apply(action, apply_reason, now));
        NORVA_TRY_VOID(repo_->UpdateFulfillmentState(tx_ctx, fulfillment, read_version));
        NORVA_TRY_VOID(fulfillmentEventWithDecision(tx_ctx, fulfillment, meta.CommandID, action, previous,
                                                    kActorEmployee, op.Employee.ID, service::NonEmpty(reason),
                                                    decision, now));
        NORVA_TRY_VOID(recordManualFulfillmentChange(tx_ctx, fulfillment, order, now, meta));
        if (fulfillmentProjections_) {
          NORVA_TRY_VOID(fulfillmentProjections_->RecordFulfillment(tx_ctx, fulfillment, order, now));
        }
        return FulfillmentResult{.Fulfillment = std::move(fulfillment), .Replayed = false};
      });
  shared::AuditOutcome(ctx, audit, "fulfillment action completed", result,
                       {{"fulfillment_state", result ? result->Fulfillment.State : std::string()},
                        {"replayed", result ? result->Replayed : false}});
  return result;
}

// ---------------------------------------------------------------------------------------------
// the scheduler

Result<bool> Service::releaseOne(const Context& ctx, std::string_view fulfillment_id, Time now) {
  return withinTxValue<bool>(ctx, [&](const Context& tx_ctx) -> Result<bool> {
    NORVA_TRY(Fulfillment fulfillment, repo_->GetFulfillment(tx_ctx, fulfillment_id));
    NORVA_TRY(order::Order order, repo_->GetOrder(tx_ctx, fulfillment.OrderID));
    if (fulfillment.State != kStateScheduled) return false;
    std::string action;
    std::optional<std::string> reason;
    if (order.Status == service::kOrderCancelled) {
      action = kActionCancel;
      reason = service::kReasonOrderCancelled;
    } else if (fulfillment.ReleaseAt <= now) {
      action = kActionRelease;
    } else {
      return false;
    }
    const std::int64_t read_version = fulfillment.Version;
    NORVA_TRY(std::string previous, fulfillment.Apply(action, reason.value_or(""), now));
    NORVA_TRY_VOID(repo_->UpdateFulfillmentState(tx_ctx, fulfillment, read_version));
    const std::string command_id = ids_->NewID();
    NORVA_TRY_VOID(fulfillmentEventWithDecision(tx_ctx, fulfillment, command_id, action, previous, kActorSchedule,
                                                std::nullopt, reason, std::nullopt, now));
    shared::CommandMeta meta{.CommandID = command_id,
                             .NodeDeviceID = order.DeviceID,
                             .DeviceID = order.DeviceID,
                             .Origin = shared::kOriginEdgeDevice};
    NORVA_TRY_VOID(recordManualFulfillmentChange(tx_ctx, fulfillment, order, now, meta));
    if (fulfillmentProjections_) {
      NORVA_TRY_VOID(fulfillmentProjections_->RecordFulfillment(tx_ctx, fulfillment, order, now));
    }
    return true;
  });
}

ReleaseReport Service::ReleaseDueFulfillments(const Context& ctx, int limit) {
  const Time now = clock_->Now();
  auto due = repo_->ListDueFulfillments(ctx, now, limit);
  if (!due) return ReleaseReport{.Count = 0, .Err = due.error()};
  ReleaseReport report;
  for (const std::string& id : *due) {
    Result<bool> changed = releaseOne(ctx, id, now);
    if (changed) {
      report.Count += *changed ? 1 : 0;
      continue;
    }
    // A fulfilment an operator changed in between is simply left for them; any other failure is
    // logged and skipped, so that one broken row never holds back the fulfilments after it.
    if (Is(changed.error(), domainerror::kErrExpectedVersionStale)) continue;
    logging::Default()->Warn(ctx, "delivery release of one fulfillment failed",
                             {{"operation", "edge.delivery"},
                              {"action", "fulfillment.release_due"},
                              {"result", "failed"},
                              {"fulfillment_id", logging::MaskID(id)},
                              {"internal_error", changed.error().message()}});
    if (!report.Err) report.Err = changed.error();
  }
  return report;
}

// ---------------------------------------------------------------------------------------------
// the preparation override

Result<std::int64_t> Service::activePrepExtra(const Context& ctx, std::string_view restaurant_id, Time now) {
  auto state = repo_->GetPrepOverride(ctx, restaurant_id);
  if (!state) {
    if (Is(state.error(), domainerror::kErrNotFound)) return std::int64_t{0};
    return Fail(state.error());
  }
  return state->ActiveExtra(now);
}

Result<PrepOverrideResult> Service::SetPrepOverrideAsOperator(const Context& ctx, PrepOverrideCommand cmd) {
  using namespace domainerror;
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  meta.CommandID = std::string(TrimSpace(meta.CommandID));
  const std::string reason(TrimSpace(cmd.Reason));
  if (meta.CommandID.empty() || cmd.ExpectedVersion < 0 ||
      cmd.ExpectedVersion == std::numeric_limits<std::int64_t>::max() || cmd.ExtraMinutes < 0 ||
      cmd.DurationMinutes < 0 || reason.empty() || service::CodePoints(reason) > service::kMaxPrepReasonCodePoints ||
      (cmd.ExtraMinutes == 0 && cmd.DurationMinutes != 0)) {
    return Fail(kErrInvalidDomainOperation, "delivery preparation override command is invalid");
  }
  if (!service::FromEdgeDevice(meta)) {
    return Fail(kErrForbidden, "delivery preparation override requires edge operator origin");
  }
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  const std::string hash = service::PrepPayloadHash(cmd, reason);
  const std::string node = shared::EffectiveNodeDeviceID(meta);

  Result<PrepOverrideResult> result =
      withinTxValue<PrepOverrideResult>(ctx, [&](const Context& tx_ctx) -> Result<PrepOverrideResult> {
        NORVA_TRY(shared::OperatorContext op,
                  requireOperator(tx_ctx, meta, kPermissionPrepOverride,
                                  "delivery preparation override requires edge operator origin"));
        auto known = repo_->FindPrepOverrideCommand(tx_ctx, meta.CommandID);
        if (known) {
          const deliveryprep::State& stored = known->State;
          if (stored.RestaurantID != op.Employee.RestaurantID || stored.EmployeeID != op.Employee.ID ||
              stored.NodeDeviceID != node) {
            return Fail(kErrForbidden, "delivery preparation override command belongs to another operator");
          }
          if (known->PayloadHash != hash) return Fail(kErrIdempotencyKeyReused);
          return PrepOverrideResult{.State = stored, .Replayed = true};
        }
        if (!Is(known.error(), kErrNotFound)) return Fail(known.error());

        std::int64_t current_version = 0;
        auto current = repo_->GetPrepOverride(tx_ctx, op.Employee.RestaurantID);
        if (current) {
          current_version = current->Version;
        } else if (!Is(current.error(), kErrNotFound)) {
          return Fail(current.error());
        }
        if (current_version != cmd.ExpectedVersion) return Fail(kErrExpectedVersionStale);

        if (cmd.ExtraMinutes > 0) {
          NORVA_TRY(pricing::domain::RestaurantDeliverySettings settings,
                    repo_->GetRestaurantDeliverySettings(tx_ctx, op.Employee.RestaurantID));
          const auto& alerts = settings.OrderingSettings.AlertSettings;
          if (!settings.OrderingPublished() || !alerts.PrepOverrideMaxExtraMinutes ||
              !alerts.PrepOverrideMaxDurationMinutes) {
            return Fail(kErrDomainInvariantViolation, "delivery preparation limits are not published");
          }
          if (cmd.DurationMinutes == 0 || cmd.ExtraMinutes > *alerts.PrepOverrideMaxExtraMinutes ||
              cmd.DurationMinutes > *alerts.PrepOverrideMaxDurationMinutes) {
            return Fail(kErrInvalidDomainOperation, "delivery preparation override exceeds the published limits");
          }
        }

        const Time now = clock_->Now();
        deliveryprep::State next{.RestaurantID = op.Employee.RestaurantID,
                                 .NodeDeviceID = node,
                                 .ChangeID = meta.CommandID,
                                 .Version = current_version + 1,
                                 .ExtraMinutes = cmd.ExtraMinutes,
                                 .SetAt = now,
                                 .ExpiresAt = now + std::chrono::minutes(cmd.DurationMinutes),
                                 .EmployeeID = op.Employee.ID,
                                 .Reason = reason};
        if (!next.Validate()) return Fail(kErrInvalidDomainOperation, "delivery preparation override is invalid");
        if (!recordPrepChange_) {
          return Fail(kErrDomainInvariantViolation, "delivery preparation publisher is not configured");
        }
        NORVA_TRY(bool applied, repo_->UpsertPrepOverride(tx_ctx, next));
        if (!applied) return Fail(kErrExpectedVersionStale);
        NORVA_TRY_VOID(repo_->RecordPrepOverrideCommand(tx_ctx, meta.CommandID, hash, next));
        NORVA_TRY_VOID(recordPrepChange_(tx_ctx, meta, next));
        return PrepOverrideResult{.State = std::move(next), .Replayed = false};
      });
  if (result) {
    shared::Audit audit = service::DeliveryAudit("prep_override.set", "delivery_prep_override",
                                                 result->State.RestaurantID, meta);
    shared::AuditSuccess(ctx, audit, "delivery preparation changed",
                         {{"extra_minutes", result->State.ExtraMinutes},
                          {"version", result->State.Version},
                          {"replayed", result->Replayed}});
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// operator views

Result<FulfillmentView> Service::GetFulfillmentByOrderAsOperator(const Context& ctx, std::string_view order_id,
                                                                 const shared::CommandMeta& meta) {
  using namespace domainerror;
  NORVA_TRY(shared::OperatorContext op,
            requireOperator(ctx, meta, kPermissionManage, "delivery views require edge operator origin"));
  NORVA_TRY(Fulfillment fulfillment, repo_->GetFulfillmentByOrder(ctx, TrimSpace(order_id)));
  if (fulfillment.RestaurantID != op.Employee.RestaurantID) return Fail(kErrNotFound);
  NORVA_TRY(std::vector<FulfillmentEvent> events, repo_->ListFulfillmentEvents(ctx, fulfillment.ID));
  FulfillmentView view{.Fulfillment = fulfillment, .Events = std::move(events)};

  auto order = repo_->GetOrder(ctx, fulfillment.OrderID);
  if (order && order->RestaurantID == fulfillment.RestaurantID && order->Status != service::kOrderCancelled) {
    view.CompletionAllowed = true;
    const bool commercial = fulfillment.Origin == kOriginManual ||
                            (order->Status == "open" && order->DeviceID == op.Session.NodeDeviceID &&
                             order->Purpose != order::kPurposeGuestSettlement);
    if (commercial) {
      view.CommercialChangesAllowed = true;
      view.RecipientChangeAllowed = fulfillment.CanChangeRecipient();
    }
  }
  if (fulfillment.DeliveryOrderID && externalFacts_) {
    NORVA_TRY(view.ExternalFacts, externalFacts_->ListExternalFulfillmentStatuses(ctx, fulfillment.RestaurantID,
                                                                                  *fulfillment.DeliveryOrderID));
  }
  return view;
}

Result<std::vector<Fulfillment>> Service::ListActiveFulfillmentsAsOperator(const Context& ctx, int limit,
                                                                           const shared::CommandMeta& meta) {
  NORVA_TRY(shared::OperatorContext op,
            requireOperator(ctx, meta, kPermissionManage, "delivery views require edge operator origin"));
  return repo_->ListActiveFulfillments(ctx, op.Employee.RestaurantID, service::ClampLimit(limit));
}

Result<Configuration> Service::GetConfigurationAsOperator(const Context& ctx, const shared::CommandMeta& meta) {
  NORVA_TRY(shared::OperatorContext op,
            requireOperator(ctx, meta, kPermissionCreate, "delivery views require edge operator origin"));
  NORVA_TRY(reference::Restaurant restaurant, repo_->GetRestaurant(ctx, op.Employee.RestaurantID));
  return currentConfiguration(ctx, restaurant);
}

// ---------------------------------------------------------------------------------------------
// the publishers the composition installs

OperatorFactsPublisher NewOperatorFactsPublisher(std::shared_ptr<Repository> repo,
                                                 std::shared_ptr<idgen::Generator> ids,
                                                 std::shared_ptr<const clock::Clock> clock) {
  return [repo, ids, clock](const Context& ctx, const Fulfillment& f, const FulfillmentEvent& event) -> Status {
    if (!f.DeliveryOrderID) return Fail(domainerror::kErrInvalidDomainOperation);
    NORVA_TRY(order::Order order, repo->GetOrder(ctx, f.OrderID));
    deliveryfacts::Facts facts{.RestaurantID = f.RestaurantID,
                               .NodeDeviceID = order.DeviceID,
                               .OrderID = *f.DeliveryOrderID,
                               .Version = f.Version,
                               .NumberDisplay = f.Number ? f.Number->Display : std::string(),
                               .NumberShort = f.Number ? f.Number->Short : std::string(),
                               .AcceptedAt = f.AcceptedAt};
    if (event.Action == kActionCancel) {
      facts.CancelReasonCode = event.ReasonCode.value_or("");
      facts.CancelReasonComment = event.Reason.value_or("");
    }
    shared::CommandMeta meta{.CommandID = event.CommandID,
                             .NodeDeviceID = order.DeviceID,
                             .DeviceID = order.DeviceID,
                             .ActorEmployeeID = event.EmployeeID.value_or(""),
                             .Origin = shared::kOriginEdgeDevice};
    return shared::WriteOutbox(ctx, *repo, *ids, *clock,
                               shared::OutboxWrite{.Meta = meta,
                                                   .RestaurantID = f.RestaurantID,
                                                   .AggregateType = "DeliveryOrder",
                                                   .AggregateID = *f.DeliveryOrderID,
                                                   .EventType = kEventOperatorFactsChanged,
                                                   .Payload = shared::EncodePayload(facts)});
  };
}

PrepOverridePublisher NewPrepOverridePublisher(std::shared_ptr<Repository> repo, std::shared_ptr<idgen::Generator> ids,
                                               std::shared_ptr<const clock::Clock> clock) {
  return [repo, ids, clock](const Context& ctx, const shared::CommandMeta& meta,
                            const deliveryprep::State& state) -> Status {
    return shared::WriteOutbox(ctx, *repo, *ids, *clock,
                               shared::OutboxWrite{.Meta = meta,
                                                   .RestaurantID = state.RestaurantID,
                                                   .AggregateType = "DeliveryPreparation",
                                                   .AggregateID = state.RestaurantID,
                                                   .EventType = kEventPrepOverrideChanged,
                                                   .Payload = shared::EncodePayload(state)});
  };
}

}  // namespace norva::delivery::app
