#pragma once
// The delivery service: every delivery operation of the node over one store port. This file holds
// the frame (dependencies, optional sinks and their setters, the transaction wrapper with its
// after-commit error), the fulfilment state machine's operator command and the scheduler's release,
// the cancel-reason catalogue, the preparation override and the operator fulfilment views.
//
// Every operator command: normalised metadata, edge-device origin only, required fields, the node's
// paired identity, an audit line "... requested", then one transaction that checks the operator's
// session and permission, answers a known command id from storage, applies the change with a
// version-guarded update, writes its event and publishes in the same transaction, and an audit
// outcome line. Operator reads check the origin and the session and read.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/auth/app/manager_pin.h"
#include "backend/commandkit/operator_session.h"
#include "backend/commandkit/service_deps.h"
#include "backend/delivery/app/manual_orders.h"
#include "backend/delivery/app/ports.h"
#include "backend/delivery/app/repository.h"
#include "backend/delivery/app/sync_diagnostics.h"
#include "backend/delivery/app/system_changes.h"
#include "backend/delivery/app/worklist.h"
#include "backend/delivery/domain/delivery.h"
#include "backend/delivery/domain/fulfillment.h"
#include "backend/delivery/domain/intake.h"
#include "backend/delivery/domain/manual.h"
#include "backend/delivery/domain/numbers.h"
#include "backend/delivery/domain/prep_override.h"
#include "backend/delivery/domain/schedule.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/commandmeta/command_meta.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/tx/tx.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/json/record.h"

namespace norva::delivery::app {

// Permissions of the operations here.
inline constexpr char kPermissionManage[] = "pos.delivery.manage";
inline constexpr char kPermissionCreate[] = "pos.delivery.create";
inline constexpr char kPermissionPrepOverride[] = "pos.delivery.prep_override";
inline constexpr char kPermissionPriceApprove[] = "pos.delivery.price.approve";

// Event types published by the delivery service.
inline constexpr char kEventOperatorFactsChanged[] = "DeliveryOperatorFactsChanged";
inline constexpr char kEventPrepOverrideChanged[] = "DeliveryPrepOverrideChanged";
inline constexpr char kEventNumberBlockRequested[] = "DeliveryNumberBlockRequested";

// The spacing of repeated number-block requests for one need when the service has none of its own.
inline constexpr std::chrono::seconds kDefaultNumberRequestRetry{600};

// The published delivery configuration of one restaurant as order entry needs it.
struct Configuration {
  std::string RestaurantID;
  std::int64_t Revision = 0;
  std::string Timezone;
  bool Published = false;
  std::optional<Time> AppliedAt;
  bool AutoAccept = false;
  std::optional<ScheduleConfiguration> Configuration;

  bool operator==(const app::Configuration&) const = default;
};
NORVA_JSON_RECORD(Configuration, (RestaurantID, "restaurant_id"), (Revision, "revision"), (Timezone, "timezone"),
                  (Published, "published"), (AppliedAt, "applied_at", kOmitEmpty),
                  (AutoAccept, "delivery_auto_accept_enabled"), (Configuration, "configuration", kOmitEmpty));

struct FulfillmentActionCommand : shared::CommandMeta {
  std::string FulfillmentID;
  std::string Action;
  std::int64_t ExpectedVersion = 0;
  std::string Reason;
  std::string ReasonCode;
  std::string StockDisposition;
};
NORVA_JSON_RECORD(FulfillmentActionCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (FulfillmentID, "fulfillment_id"), (Action, "action"),
                  (ExpectedVersion, "expected_version"), (Reason, "reason", kOmitEmpty),
                  (ReasonCode, "reason_code", kOmitEmpty), (StockDisposition, "stock_disposition", kOmitEmpty));

struct FulfillmentResult {
  delivery::Fulfillment Fulfillment;
  bool Replayed = false;
};
NORVA_JSON_RECORD(FulfillmentResult, (Fulfillment, "fulfillment"), (Replayed, "replayed"));

struct PrepOverrideCommand : shared::CommandMeta {
  std::int64_t ExpectedVersion = 0;
  std::int64_t ExtraMinutes = 0;
  std::int64_t DurationMinutes = 0;
  std::string Reason;
};
NORVA_JSON_RECORD(PrepOverrideCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (ExpectedVersion, "expected_version"),
                  (ExtraMinutes, "extra_minutes"), (DurationMinutes, "duration_minutes"), (Reason, "reason"));

struct PrepOverrideResult {
  deliveryprep::State State;
  bool Replayed = false;
};
NORVA_JSON_RECORD(PrepOverrideResult, (State, "prep_override"), (Replayed, "replayed"));

struct FulfillmentView {
  bool CompletionAllowed = false;
  bool RecipientChangeAllowed = false;
  bool CommercialChangesAllowed = false;
  delivery::Fulfillment Fulfillment;
  std::vector<FulfillmentEvent> Events;
  std::vector<inbox::ExternalFulfillmentStatus> ExternalFacts;
};
NORVA_JSON_RECORD(FulfillmentView, (CompletionAllowed, "completion_allowed"),
                  (RecipientChangeAllowed, "recipient_change_allowed"),
                  (CommercialChangesAllowed, "commercial_changes_allowed"), (Fulfillment, "fulfillment"),
                  (Events, "events"), (ExternalFacts, "external_facts"));

// What one scheduler pass did: the fulfilments it changed and the first error it met (none when every
// due fulfilment was handled or skipped for a concurrent change).
struct ReleaseReport {
  int Count = 0;
  std::optional<Error> Err;
};

// What every intake operation answers: the intake, and once accepted its order and fulfilment.
struct IntakeResult {
  ::norva::delivery::Intake Intake;
  std::optional<order::Order> Order;
  std::optional<delivery::Fulfillment> Fulfillment;
  bool Replayed = false;
};
NORVA_JSON_RECORD(IntakeResult, (Intake, "intake"), (Order, "order", kOmitEmpty),
                  (Fulfillment, "fulfillment", kOmitEmpty), (Replayed, "replayed"));

// What one expiry run did: the intakes it expired and the first error it met.
struct ExpiryReport {
  int Count = 0;
  std::optional<Error> Err;
};

// Told of every operator decision and every expiry of an intake, inside the decision's transaction;
// its error fails that transaction.
class DecisionOutcomeSink {
 public:
  virtual ~DecisionOutcomeSink() = default;
  virtual Status RecordDecision(const Context& ctx, const IntakeResult& result, Time at) = 0;
};

// Asks the cloud for another number block, inside the caller's transaction.
class NumberRequestSink {
 public:
  virtual ~NumberRequestSink() = default;
  virtual Status RequestNumberBlock(const Context& ctx, std::string_view restaurant_id, std::string_view period_bucket,
                                    std::int64_t remaining, const shared::CommandMeta& meta) = 0;
};

// Publishes the operator facts of a provider fulfilment's change, inside the change's transaction.
using OperatorFactsPublisher = std::function<Status(const Context&, const Fulfillment&, const FulfillmentEvent&)>;
// Publishes a fresh preparation override change, inside the command's transaction.
using PrepOverridePublisher =
    std::function<Status(const Context&, const shared::CommandMeta&, const deliveryprep::State&)>;

struct ServiceSettings {
  shared::SessionPolicy Sessions;
  std::shared_ptr<OrderPort> Orders;
  std::shared_ptr<PricingPort> Pricing;
  // The manager-PIN search of price approvals, with its per-device and per-address budgets.
  std::shared_ptr<auth::app::ManagerPinApprover> ManagerPins;
};

class Service {
 public:
  // Use NewService.
  Service(shared::ServiceDeps<Repository> deps, ServiceSettings settings);

  // The optional sinks and publishers; each setter runs during start-up only and returns the service.
  Service& WithFulfillmentProjectionSink(std::shared_ptr<FulfillmentProjectionSink> sink);
  Service& WithManualOrderProjectionSink(std::shared_ptr<ManualOrderProjectionSink> sink);
  Service& WithExternalFactReader(std::shared_ptr<ExternalFactReader> reader);
  Service& WithOperatorFactsPublisher(OperatorFactsPublisher publisher);
  Service& WithPrepOverridePublisher(PrepOverridePublisher publisher);
  Service& WithDecisionOutcomeSink(std::shared_ptr<DecisionOutcomeSink> sink);
  // The spacing is kept only when above zero; the service's 600 seconds apply otherwise.
  Service& WithNumberRequestSink(std::shared_ptr<NumberRequestSink> sink, Duration retry = Duration::zero());

  // ---- provider intakes ----
  // Admits a provider order as an intake inside the context's transaction (else its own): a repeat
  // answers the stored intake replayed, the same command id or delivery order id with other content is
  // the idempotency conflict; refusals are stored "rejected" intakes, not errors; a trial prices the real
  // order and keeps it when the prices agree and automatic acceptance may take a number.
  Result<IntakeResult> SubmitSystemIntake(const Context& ctx, SubmitSystemIntakeCommand cmd);
  // "pos.delivery.manage" decisions on a waiting intake, each with the expected version. Some end with
  // an error after their changes committed (price approval required, comparison changed, expired).
  Result<IntakeResult> AcceptIntakeAsOperator(const Context& ctx, IntakeCommand cmd);
  Result<IntakeResult> RejectIntakeAsOperator(const Context& ctx, IntakeCommand cmd);
  // Also needs "pos.delivery.price.approve", the operator's own or a manager's by PIN.
  Result<IntakeResult> ApproveIntakePriceAsOperator(const Context& ctx, ApproveIntakePriceCommand cmd);
  // "pos.delivery.manage": the restaurant's intakes, awaiting first; limit 1..200, else 50.
  Result<std::vector<Intake>> ListIntakesAsOperator(const Context& ctx, bool waiting_only, int limit,
                                                    const shared::CommandMeta& meta);
  Result<IntakeResult> GetIntakeAsOperator(const Context& ctx, std::string_view delivery_order_id,
                                           const shared::CommandMeta& meta);
  // The scheduler's expiry of at most limit overdue intakes, each in its own transaction. One that
  // fails is logged and skipped; the run goes on and reports the first error with the count.
  ExpiryReport ExpireDueIntakes(const Context& ctx, int limit);
  // The checks the amendment price routes borrow: the operator's restaurant, and the approver's id.
  Result<std::string> AmendmentPriceApprovalRestaurant(const Context& ctx, shared::CommandMeta meta);
  Result<std::string> AuthorizeAmendmentPriceDecision(const Context& ctx, std::string_view restaurant_id,
                                                      std::string_view manager_pin, shared::CommandMeta meta);

  // ---- order numbers ----
  // The scheduler's request step: true when a request for another block was made.
  Result<bool> EnsureNumberBlocks(const Context& ctx);
  // Gives the fulfilment its number from the first usable block of the current period.
  Status assignNumber(const Context& ctx, Fulfillment& fulfillment, std::string_view time_zone,
                      std::string_view node_device_id, Time now);
  // Whether assignNumber could give a number now; any read error answers false.
  bool numberAvailable(const Context& ctx, std::string_view restaurant_id, std::string_view time_zone,
                       std::string_view node_device_id, Time now);

  // "pos.delivery.manage": applies one state action. The same command id, fulfilment and action again
  // answers the current fulfilment with Replayed true; the id with another fulfilment or action is the
  // idempotency conflict. "cancel" and "report_problem" need a catalogue reason code.
  Result<FulfillmentResult> ApplyFulfillmentActionAsOperator(const Context& ctx, FulfillmentActionCommand cmd);

  // The scheduler's pass over at most limit due fulfilments, each in its own transaction: "release"
  // when the release time came, "cancel" (reason "order_cancelled") when the order was cancelled. A
  // fulfilment changed meanwhile is skipped; one that fails otherwise is logged and skipped, and the
  // first such error is reported with the count.
  ReleaseReport ReleaseDueFulfillments(const Context& ctx, int limit);

  // "pos.delivery.manage": the catalogue, active or not.
  Result<std::vector<CancelReason>> ListCancelReasonsAsOperator(const Context& ctx, const shared::CommandMeta& meta);

  // "pos.delivery.prep_override": sets or clears the restaurant's extra preparation minutes.
  Result<PrepOverrideResult> SetPrepOverrideAsOperator(const Context& ctx, PrepOverrideCommand cmd);
  // The restaurant's extra minutes in force at now (0 without an override); used by manual orders
  // placed for the earliest time.
  Result<std::int64_t> activePrepExtra(const Context& ctx, std::string_view restaurant_id, Time now);

  // "pos.delivery.manage": the fulfilment of an order of the operator's restaurant with its events, the
  // provider's facts and what the operator may change.
  Result<FulfillmentView> GetFulfillmentByOrderAsOperator(const Context& ctx, std::string_view order_id,
                                                          const shared::CommandMeta& meta);
  // "pos.delivery.manage": the restaurant's active fulfilments by ready time; limit 1..200, else 50.
  Result<std::vector<Fulfillment>> ListActiveFulfillmentsAsOperator(const Context& ctx, int limit,
                                                                    const shared::CommandMeta& meta);
  // "pos.delivery.create": the published delivery configuration of the operator's restaurant.
  Result<Configuration> GetConfigurationAsOperator(const Context& ctx, const shared::CommandMeta& meta);

  // Sync diagnostics (sync_diagnostics.cpp). The reader is attached once at start-up. Both reads:
  // edge-device origin (else the bare forbidden error), "pos.delivery.manage", a delivery order id,
  // the operator's restaurant; the list's limit is 50 unless it lies within 1..200.
  Service& WithSyncDiagnosticReader(std::shared_ptr<SyncDiagnosticReader> reader);
  Result<SyncDiagnostic> GetSyncDiagnosticAsOperator(const Context& ctx, std::string_view delivery_order_id,
                                                     const shared::CommandMeta& meta);
  Result<SyncDiagnosticPage> ListSyncDiagnosticsAsOperator(const Context& ctx, std::string_view delivery_order_id,
                                                           int limit, std::string_view cursor,
                                                           const shared::CommandMeta& meta);

  // ---- provider changes of an accepted order (system_changes.cpp) ----
  // Each needs the caller's transaction in the context and writes into it; errors are returned
  // unchanged and the caller's transaction decides what remains.
  Result<Fulfillment> ChangeSystemReadyAt(const Context& ctx, const ChangeSystemReadyAtCommand& cmd);
  Result<Fulfillment> ChangeSystemRecipient(const Context& ctx, const ChangeSystemRecipientCommand& cmd);
  // The basket routine in its three forms; each runs inside a savepoint it always ends.
  Status ChangeSystemBasketQuantities(const Context& ctx, const ChangeSystemBasketQuantitiesCommand& cmd);
  Result<std::string> ApplyApprovedSystemBasketQuantities(const Context& ctx,
                                                          const ChangeSystemBasketQuantitiesCommand& cmd);
  Result<std::string> EvaluateApprovedSystemBasketQuantities(const Context& ctx,
                                                             const ChangeSystemBasketQuantitiesCommand& cmd);
  // A courier fact's local action ("hand_over", "complete", "report_problem"), in the caller's
  // transaction.
  Result<Fulfillment> ApplyExternalFulfillment(const Context& ctx, const ExternalFulfillmentCommand& cmd);
  // The local order of an accepted provider order (its intake's order id); kErrNotFound without one.
  Result<std::string> systemOrderID(const Context& ctx, std::string_view delivery_order_id);

  // ---- operator edits (operator_edits.cpp), "pos.delivery.manage" ----
  Result<FulfillmentResult> ChangeFulfillmentRecipientAsOperator(const Context& ctx,
                                                                 ChangeFulfillmentRecipientCommand cmd);
  Result<FulfillmentResult> ChangeFulfillmentReadyAtAsOperator(const Context& ctx, ChangeFulfillmentReadyAtCommand cmd);
  Result<LocalBasketSnapshot> GetFulfillmentBasketAsOperator(const Context& ctx, std::string_view fulfillment_id,
                                                             shared::CommandMeta meta);
  Result<FulfillmentResult> ChangeFulfillmentBasketAsOperator(const Context& ctx, ChangeFulfillmentBasketCommand cmd);
  // ---- manual orders (manual_orders.cpp, courier_requests.cpp, settings.cpp) ----
  // "pos.delivery.create": creates the order, its manual fulfilment with its number and accept event,
  // its opening projection and its lines in one transaction; the same command id answers the order it
  // created, replayed, also without an open shift.
  Result<ManualDeliveryOrderResult> CreateManualDeliveryOrderAsOperator(const Context& ctx,
                                                                        CreateManualDeliveryOrderCommand cmd);
  // "pos.delivery.create": the order an earlier creation made under the command id; reads only.
  Result<ManualDeliveryOrderResult> ResolveManualDeliveryOrderAsOperator(const Context& ctx,
                                                                         const shared::CommandMeta& meta,
                                                                         std::string_view command_id);
  // The courier port, set once at start-up; without one a request is capability not available.
  Service& WithCourierRequestPort(std::shared_ptr<CourierRequestPort> port);
  // "pos.delivery.create": checks a courier request for a manual delivery order and hands its intent
  // to the courier port; writes nothing.
  Status RequestCourierAsOperator(const Context& ctx, RequestCourierCommand cmd);
  // "pos.delivery.manage": the restaurant's current-checkpoint jobs after the cursor (a source order
  // id, a UUIDv7), limit 1..100 (checkpoints.cpp).
  Result<ManualCurrentCheckpointPage> ListManualCurrentCheckpointsAsOperator(const Context& ctx, int limit,
                                                                             std::string_view cursor,
                                                                             const shared::CommandMeta& meta);
  // "pos.delivery.manage": the evidence of the restaurant's closing guest transfers of manual orders;
  // a limit outside 1..100 is 50. Runs outside any transaction (checkpoints.cpp).
  Result<ManualTransferReconciliationPage> ListManualTransferReconciliationAsOperator(
      const Context& ctx, int limit, std::string_view cursor, const shared::CommandMeta& meta);
  // "pos.delivery.manage": one page of the restaurant's worklist with its counters, read in one
  // transaction (worklist.cpp).
  Result<WorklistPage> ListWorklistAsOperator(const Context& ctx, const shared::CommandMeta& meta,
                                              WorklistQuery query);
  // The worklist's change marker; no operator check (the UI stream polls it).
  Result<std::string> WorklistRevision(const Context& ctx);
  // "pos.delivery.manage": the published settings, numbering and override in force; reads only.
  Result<Settings> GetSettingsAsOperator(const Context& ctx, const shared::CommandMeta& meta);

  // The error a unit of work returns when its changes are to stay although its caller receives the
  // inner error; withinTx commits and then returns the inner error.
  static Error AfterCommit(Error inner);
  static bool IsAfterCommit(const Error& err);

 private:
  // Runs the work in the transaction manager, committing a unit that returned an after-commit error.
  Status withinTx(const Context& ctx, const std::function<Status(const Context&)>& work);
  template <class T, class F>
  Result<T> withinTxValue(const Context& ctx, F&& work);

  // The operator of an operator read or command: edge-device origin only, then the session check.
  Result<shared::OperatorContext> requireOperator(const Context& ctx, const shared::CommandMeta& meta,
                                                  std::string_view permission, std::string_view refusal);

  Result<reference::Restaurant> activeRestaurant(const Context& ctx, std::string_view restaurant_id);
  Result<Configuration> currentConfiguration(const Context& ctx, const reference::Restaurant& restaurant);
  Result<ReasonDecision> resolveReason(const Context& ctx, std::string_view code, std::string_view comment,
                                       std::string_view disposition);

  // Writes one fulfilment event and, for a provider order, publishes its operator facts.
  Status fulfillmentEventWithDecision(const Context& ctx, const Fulfillment& fulfillment, std::string_view command_id,
                                      std::string_view action, const std::optional<std::string>& from_state,
                                      std::string_view actor_type, const std::optional<std::string>& employee_id,
                                      const std::optional<std::string>& reason,
                                      const std::optional<ReasonDecision>& decision, Time at);
  // Tells the manual-order projection of a manual fulfilment's change.
  Status recordManualFulfillmentChange(const Context& ctx, const Fulfillment& fulfillment, const order::Order& order,
                                       Time at, const shared::CommandMeta& meta);
  // One due fulfilment of the scheduler, in its own transaction: true when it changed.
  Result<bool> releaseOne(const Context& ctx, std::string_view fulfillment_id, Time now);

  // ---- intakes (intake.cpp) ----
  struct Evaluation;
  struct Trial;
  struct Decision;
  Result<Trial> trialOrder(const Context& ctx, const Intake& intake, std::string_view node_device_id, bool approved,
                           const ScheduleConfiguration& schedule);
  Result<Evaluation> evaluate(const Context& ctx, const Intake& intake, std::string_view node_device_id,
                              bool number_gate_open, const ScheduleConfiguration& schedule);
  Result<Evaluation> evaluateApproval(const Context& ctx, const Intake& intake, std::string_view node_device_id,
                                      const ScheduleConfiguration& schedule);
  Result<Fulfillment> createSystemFulfillment(const Context& ctx, Intake& intake,
                                              const order::app::SystemDeliveryOrderResult& created,
                                              std::string_view command_id, std::string_view actor_type,
                                              const std::optional<std::string>& employee_id, Time at);
  Result<IntakeResult> intakeResult(const Context& ctx, const Intake& intake, bool replayed);
  Status intakeEventWithDecision(const Context& ctx, const Intake& intake, std::string_view command_id,
                                 std::string_view action, const std::optional<std::string>& from_state,
                                 std::string_view actor_type, const std::optional<std::string>& employee_id,
                                 const std::optional<std::string>& reason, const std::optional<std::string>& price_hash,
                                 const std::optional<ReasonDecision>& decision, Time at);
  Status expireIntake(const Context& ctx, Intake& intake, std::string_view command_id, Time at);
  Result<IntakeResult> decideIntake(const Context& ctx, shared::CommandMeta meta, std::string_view decision,
                                    std::string_view delivery_order_id, std::int64_t expected_version,
                                    const std::function<Result<IntakeResult>(const Context&, const Decision&)>& decide,
                                    const std::function<Status(const Context&)>& before = nullptr);
  Result<Configuration> admitForDecision(const Context& ctx, Intake& intake, std::string_view command_id, Time now);
  Result<IntakeResult> acceptDecided(const Context& ctx, Intake& intake,
                                     const order::app::SystemDeliveryOrderResult& kept, std::string_view decision,
                                     std::string_view command_id, const std::string& employee_id,
                                     const std::optional<std::string>& price_hash, Time now);
  Result<std::string> priceApprover(const Context& ctx, const shared::OperatorContext& op,
                                    std::optional<auth::app::ManagerPinCheck>& check, Time now);
  Result<std::optional<auth::app::ManagerPinCheck>> preparePin(const Context& ctx, const shared::CommandMeta& meta,
                                                               std::string_view restaurant_id,
                                                               std::string_view manager_pin, Time now);
  Result<bool> expireOne(const Context& ctx, std::string_view delivery_order_id, Time now);
  // ---- provider changes (system_changes.cpp) ----
  struct SystemTarget;
  Result<SystemTarget> systemTarget(const Context& ctx, const ChangeSystemRecipientCommand& cmd);
  Result<Fulfillment> changeSystemReadyAt(const Context& ctx, std::string_view actor_type,
                                          const std::optional<std::string>& employee_id,
                                          const std::optional<std::string>& reason,
                                          const ChangeSystemReadyAtCommand& cmd);
  // approved: the candidate's line prices are imposed; keep: the writes stay (else always discarded);
  // local: an operator's basket without a declared price. The full price JSON of the candidate for
  // the approved and local forms, empty for the provider form.
  Result<std::string> changeSystemBasketQuantities(const Context& ctx, const ChangeSystemBasketQuantitiesCommand& cmd,
                                                   bool approved, bool keep, bool local);
  Result<std::pair<std::vector<BasketLine>, std::string>> localBasketCandidate(
      const Context& ctx, const ReadyAtProjectionBase& base, const ChangeFulfillmentBasketCommand& cmd);
  // The answer to a known creation command id: its manual order of the operator's restaurant.
  Result<ManualDeliveryOrderResult> manualReplay(const Context& ctx, const FulfillmentEvent& event,
                                                 std::string_view restaurant_id);
  Result<ManualDeliveryOrderResult> createManualOrder(const Context& ctx, const CreateManualDeliveryOrderCommand& cmd,
                                                      const shared::CommandMeta& meta);
  Result<WorklistPage> assembleWorklist(const Context& ctx, std::vector<WorklistRow> rows, WorklistCounters counters,
                                       std::int64_t limit, Time now);
  // The restaurant and trimmed delivery order id of a sync diagnostic read.
  Result<std::pair<std::string, std::string>> syncDiagnosticScope(const Context& ctx,
                                                                  std::string_view delivery_order_id,
                                                                  const shared::CommandMeta& meta);

  std::shared_ptr<Repository> repo_;
  std::shared_ptr<tx::Manager> tx_;
  std::shared_ptr<idgen::Generator> ids_;
  std::shared_ptr<const clock::Clock> clock_;
  ServiceSettings settings_;
  std::shared_ptr<FulfillmentProjectionSink> fulfillmentProjections_;
  std::shared_ptr<ManualOrderProjectionSink> manualOrderProjections_;
  std::shared_ptr<ExternalFactReader> externalFacts_;
  OperatorFactsPublisher recordOperatorFacts_;
  PrepOverridePublisher recordPrepChange_;
  std::shared_ptr<DecisionOutcomeSink> decisionOutcomes_;
  std::shared_ptr<NumberRequestSink> numberRequests_;
  Duration numberRequestRetry_ = Duration::zero();
  std::shared_ptr<SyncDiagnosticReader> syncDiagnostics_;
  std::shared_ptr<CourierRequestPort> courier_;
};

std::shared_ptr<Service> NewService(shared::ServiceDeps<Repository> deps, ServiceSettings settings);

// The publishers the composition installs: "DeliveryOperatorFactsChanged" of aggregate "DeliveryOrder"
// and "DeliveryPrepOverrideChanged" of aggregate "DeliveryPreparation", through the outbox writer.
OperatorFactsPublisher NewOperatorFactsPublisher(std::shared_ptr<Repository> repo,
                                                 std::shared_ptr<idgen::Generator> ids,
                                                 std::shared_ptr<const clock::Clock> clock);
// The number-request sink: "DeliveryNumberBlockRequested" of aggregate "DeliveryNumbering" (the node
// device id) with {"target": "delivery_order", "period_bucket", "remaining"}, through the outbox writer.
class DeliveryNumberRequestSink final : public NumberRequestSink {
 public:
  DeliveryNumberRequestSink(std::shared_ptr<Repository> repo, std::shared_ptr<idgen::Generator> ids,
                            std::shared_ptr<const clock::Clock> clock)
      : repo_(std::move(repo)), ids_(std::move(ids)), clock_(std::move(clock)) {}
  Status RequestNumberBlock(const Context& ctx, std::string_view restaurant_id, std::string_view period_bucket,
                            std::int64_t remaining, const shared::CommandMeta& meta) override;

 private:
  std::shared_ptr<Repository> repo_;
  std::shared_ptr<idgen::Generator> ids_;
  std::shared_ptr<const clock::Clock> clock_;
};

// The local price of a trial order: the calculation's totals (added tax only) and one line per order
// line, named by the basket line at the same position.
Price priceFromCalculation(const order::Order& order, const std::vector<BasketLine>& basket,
                           const pricing::CalculationResult& calculation);
// The comparison of the local price L, the approved price A and the declared price, its remaining
// differences (approved against declared, never null) and its hash.
Result<PriceComparison> buildComparison(std::vector<PriceDifference> differences, std::int64_t settings_revision,
                                        std::int64_t menu_revision, Price local, Price approved, Price declared);
// SHA-256 of {"delivery_order_id","integration_id","restaurant_id","request"} of a normalised submission.
std::string intakePayloadHash(const SubmitSystemIntakeCommand& cmd);

PrepOverridePublisher NewPrepOverridePublisher(std::shared_ptr<Repository> repo, std::shared_ptr<idgen::Generator> ids,
                                               std::shared_ptr<const clock::Clock> clock);

// Defined here, as every source file of the service uses it.
template <class T, class F>
Result<T> Service::withinTxValue(const Context& ctx, F&& work) {
  std::optional<T> value;
  Status status = withinTx(ctx, [&](const Context& tx_ctx) -> Status {
    Result<T> result = work(tx_ctx);
    if (!result) return Fail(std::move(result).error());
    value.emplace(std::move(result).value());
    return Ok();
  });
  if (!status) return Fail(status.error());
  return std::move(*value);
}

}  // namespace norva::delivery::app
