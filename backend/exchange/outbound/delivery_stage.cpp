// The delivery stage of the sender's pass: after a good main exchange, the discovery of the node's
// delivery assignment (with the recovery of a lost fence confirmation) and the delivery exchange. The
// exchange reports the current generation's results, projections and diagnostic acknowledgements,
// runs the commands the cloud offers through the executors, follows the cloud's fence and sends the
// fence receipt; then, at most every 5 s, it reports one older generation's outstanding outcomes, the
// older generations taking turns. Every request is a "sync_exchange.v3" request of its own through
// the same exchange call as the main pass. Each store and executor call commits on its own, so a
// failure ends the stage with what was done kept, and the next pass starts again from the top.
//
// An offered command refused for a reason no later pass can change (its envelope's rules, its
// identity, its size, a type this node does not take, a text that is no JSON object or nests too
// deep, a stale base: the refusal kinds invalid operation and invariant violation) does
// not end the pass: it is logged with its id, type and cause, counted on the delivery channel's state,
// and the commands behind it run. The executors decide those in order as they stand, so a command of
// the same delivery order behind a refused one waits or is refused as its executor rules. Any other
// failure (the database busy, a write error) still ends the pass.

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

#include "backend/exchange/outbound/worker.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/http/httpx.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/raw_json.h"
#include "common/syncjson/delivery_canonical.h"

namespace norva::exchange::outbound {

namespace delivery_stage {

constexpr char kCalculatorVersion[] = "norva_pricing.v2";
constexpr int kDiscoveryMaxCommands = 50;
constexpr int kHistoricalCandidates = 2;

bool HintIsActiveFor(const std::optional<DeliveryAssignmentHint>& hint, std::string_view node, std::int64_t g) {
  return hint && hint->State == "active" && hint->TargetNodeID == node && hint->AssignmentGeneration == g;
}

bool FenceIs(const std::optional<SyncExchangeV3FenceDirective>& fence, std::string_view node, std::int64_t g,
             std::string_view state) {
  return fence && fence->TargetNodeID == node && fence->AssignmentGeneration == g &&
         (state.empty() || fence->State == state);
}

// A text member of an offered envelope, read under the given nesting bound.
Result<std::string> TextMember(std::string_view envelope, std::string_view key,
                               int max_depth = json::kRawJSONMaxDepth) {
  NORVA_TRY(std::vector<json::RawMember> members, json::RawObjectMembers(envelope, max_depth));
  const std::string_view raw = json::RawMemberValue(members, key);
  if (raw.empty() || raw.front() != '"') return Fail(Errorf("{} is not a string", key));
  return syncjson::delivery::DecodeJSONString(raw);
}

// The command_type member of an offered envelope.
Result<std::string> CommandType(std::string_view envelope) { return TextMember(envelope, "command_type"); }

// A refusal no later pass can change: the command itself breaks a rule (its envelope, its identity,
// its size, its base), which the stores and executors report as invalid operation or invariant
// violation. Everything else (a busy or failing database, a cancelled pass) may pass later.
bool RefusedForGood(const Error& err) {
  return Is(err, domainerror::kErrInvalidDomainOperation) || Is(err, domainerror::kErrDomainInvariantViolation);
}

// The error under the stage error in the chain, or null.
const Error* StageCause(const Error& err) {
  if (std::any_cast<DeliverySyncStage>(&err.payload()) != nullptr) {
    return err.causes().empty() ? &err : &err.causes().front();
  }
  for (const Error& cause : err.causes()) {
    if (const Error* found = StageCause(cause)) return found;
  }
  return nullptr;
}

}  // namespace delivery_stage

namespace ds = delivery_stage;

Error deliverySyncStageError(std::string_view stage, const Error& cause) {
  return Error::Wrapping(fmt::format("delivery sync {} failed", stage), {cause})
      .WithPayload(DeliverySyncStage{std::string(stage)});
}

DeliveryFailureCause deliveryFailureCause(const Error& err) {
  DeliveryFailureCause out;
  const Error* cause = ds::StageCause(err);
  if (const DeliverySyncStage* stage = As<DeliverySyncStage>(err)) out.Stage = stage->Stage;
  if (cause == nullptr) cause = &err;
  out.Code = httpx::ClassifyError(*cause).second.Code;
  out.Message = cause->message();
  return out;
}

Result<SyncExchangeResponse> Worker::exchangeDelivery(const Context& ctx, const SyncExchangeRequest& request) {
  auto [call_ctx, cancel] = ctx.WithTimeout(config_.SendTimeout);
  auto response = exchange(call_ctx, request);
  cancel();
  return response;
}

SyncExchangeRequest Worker::deliveryRequest(const SyncExchangeState& state, std::int64_t generation,
                                            std::vector<std::int64_t> schema_versions,
                                            std::vector<std::string> capabilities, int max_commands,
                                            const DeliveryBatch* batch) const {
  SyncExchangeRequest request;
  request.ProtocolVersion = kSyncExchangeV3;
  request.NodeDeviceID = state.NodeDeviceID;
  request.RestaurantID = state.RestaurantID;
  request.AuthToken = state.AuthToken;
  request.EdgeAppVersion = config_.AppVersion;
  SyncExchangeV3RequestCommands commands;
  commands.Capabilities = SyncExchangeV3Handshake{.ProtocolVersion = kSyncExchangeV3,
                                                  .CommandSchemaVersions = std::move(schema_versions),
                                                  .CalculatorVersions = {ds::kCalculatorVersion},
                                                  .TargetNodeID = state.NodeDeviceID,
                                                  .AssignmentGeneration = generation,
                                                  .CommandCapabilities = std::move(capabilities)};
  commands.MaxCommands = max_commands;
  if (batch != nullptr) {
    for (const DeliveryResult& r : batch->results) commands.Results.push_back(r.JSON);
    for (const DeliveryProjection& p : batch->projections) commands.DeliveryProjections.push_back(p.JSON);
    if (batch->diagnostic_acks) {
      commands.Capabilities.SyncDiagnosticsVersion = 1;
      commands.SyncDiagnosticACKs = *batch->diagnostic_acks;
    }
  }
  request.CommandExchange = std::move(commands);
  return request;
}

Result<Worker::DeliveryBatch> Worker::readDeliveryBatch(const Context& ctx, const SyncExchangeState& state,
                                                        std::int64_t generation, std::string_view results_stage,
                                                        std::string_view projections_stage,
                                                        std::string_view acks_stage) {
  auto results = config_.DeliveryExchange->PendingResultsForAssignment(ctx, state.RestaurantID, state.NodeDeviceID,
                                                                       generation, kMaxDeliveryOutcomes);
  if (!results) return Fail(deliverySyncStageError(results_stage, results.error()));
  auto projections = config_.DeliveryExchange->PendingProjectionsForAssignment(
      ctx, state.RestaurantID, state.NodeDeviceID, generation, kMaxDeliveryOutcomes);
  if (!projections) return Fail(deliverySyncStageError(projections_stage, projections.error()));
  // One budget over both lists, results first: the first document that does not fit ends its list,
  // and it and everything after it wait for a later request.
  DeliveryBatch batch;
  std::size_t total = 0;
  for (DeliveryResult& r : *results) {
    if (total + r.JSON.size() > kMaxDeliveryOutcomeBytes) break;
    total += r.JSON.size();
    batch.results.push_back(std::move(r));
  }
  for (DeliveryProjection& p : *projections) {
    if (total + p.JSON.size() > kMaxDeliveryOutcomeBytes) break;
    total += p.JSON.size();
    batch.projections.push_back(std::move(p));
  }
  if (config_.DeliverySyncDiagnostics) {
    auto acks = config_.DeliverySyncDiagnostics->PendingDiagnosticACKs(ctx, state.RestaurantID, state.NodeDeviceID,
                                                                       generation, kMaxDeliveryOutcomes);
    if (!acks) return Fail(deliverySyncStageError(acks_stage, acks.error()));
    batch.diagnostic_acks = std::move(*acks);
  }
  return batch;
}

// ---- Discovery -----------------------------------------------------------------------------------

Status Worker::discoverDeliveryAssignment(const Context& ctx, const SyncExchangeState& state) {
  const SyncExchangeRequest request = deliveryRequest(state, 0, {1}, {}, ds::kDiscoveryMaxCommands, nullptr);
  auto response = exchangeDelivery(ctx, request);
  if (!response) return Fail(Wrap("delivery assignment discovery", response.error()));
  if (!response->DeliveryAssignment) return Fail(Error::New("delivery assignment discovery response is missing"));
  if (config_.FenceBarrier) {
    auto pending = config_.AssignmentDiscovery->PendingFenceRecovery(ctx, state.RestaurantID, state.NodeDeviceID);
    if (!pending) return Fail(Wrap("read pending delivery fence recovery", pending.error()));
    if (*pending > 0) {
      const std::int64_t r = *pending;
      auto ready = config_.FenceBarrier->FenceReceiptReady(ctx, state.RestaurantID, state.NodeDeviceID, r);
      if (!ready) return Fail(Wrap("check pending delivery fence recovery", ready.error()));
      if (*ready) {
        SyncExchangeRequest recovery = request;
        recovery.CommandExchange->FenceReceipt = SyncExchangeV3Fence{state.NodeDeviceID, r};
        auto confirmed = exchangeDelivery(ctx, recovery);
        if (!confirmed) return Fail(Wrap("recover delivery fence confirmation", confirmed.error()));
        if (!ds::FenceIs(confirmed->Fence, state.NodeDeviceID, r, "confirmed")) {
          return Fail(Error::New("delivery fence recovery response is missing or mismatched"));
        }
        if (Status s = config_.FenceBarrier->ConfirmFence(ctx, state.RestaurantID, state.NodeDeviceID, r, now()); !s) {
          return Fail(Wrap("persist delivery fence recovery", s.error()));
        }
      }
    }
  }
  if (Status s = config_.AssignmentDiscovery->RecordAssignmentHint(ctx, state.RestaurantID, state.NodeDeviceID,
                                                                   *response->DeliveryAssignment, now());
      !s) {
    return Fail(Wrap("record delivery assignment discovery", s.error()));
  }
  return Ok();
}

// ---- The delivery exchange ------------------------------------------------------------------------

Status Worker::syncDeliveryExchange(const Context& ctx, const SyncExchangeState& state) {
  if (!config_.DeliveryExchange || !config_.AssignmentDiscovery || !config_.FenceBarrier) {
    return Fail(Error::New("delivery exchange dependencies are incomplete"));
  }
  delivery_offered_ = 0;
  delivery_settled_ = 0;
  delivery_ran_ = 0;
  delivery_refused_ids_.clear();
  std::int64_t generation = 0;
  Status done = [&]() -> Status {
    auto hint = config_.DeliveryExchange->CurrentAssignment(ctx, state.RestaurantID, state.NodeDeviceID);
    if (!hint) return Fail(deliverySyncStageError("read_assignment", hint.error()));
    generation = hint->State == "unassigned" ? 0 : hint->AssignmentGeneration;
    NORVA_TRY_VOID(syncCurrentDeliveryExchange(ctx, state, *hint));
    return syncHistoricalDeliveryOutcomes(ctx, state, generation);
  }();
  reportDeliveryChannel(ctx, state, generation, ErrorOf(done));
  return done;
}

void Worker::reportDeliveryChannel(const Context& ctx, const SyncExchangeState& state, std::int64_t generation,
                                   const std::optional<Error>& failure) {
  // A pass cut short by the sender's end says nothing about the channel.
  if (failure && Is(*failure, kErrCanceled)) return;
  const Time at = now();
  delivery_channel_.RefusedCommands = static_cast<std::int64_t>(delivery_refused_ids_.size());
  delivery_channel_.StalledCommands = 0;
  // What holds the generation back, read after every exchange; kept as it was when the read fails.
  bool fence_waiting = delivery_channel_.State == "fence_waiting";
  if (generation < 1) {
    delivery_channel_.WaitingCommands = 0;
    delivery_channel_.OldestWaitingSince.reset();
    delivery_channel_.OldestWaitingAgeSeconds.reset();
    fence_waiting = false;
  } else if (auto backlog = config_.FenceBarrier->GenerationBacklog(ctx, state.RestaurantID, state.NodeDeviceID,
                                                                    generation);
             backlog) {
    delivery_channel_.WaitingCommands = backlog->WaitingCommands;
    delivery_channel_.OldestWaitingSince = backlog->OldestWaitingReceivedAt;
    delivery_channel_.OldestWaitingAgeSeconds.reset();
    if (backlog->OldestWaitingReceivedAt) {
      delivery_channel_.OldestWaitingAgeSeconds = std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::seconds>(at - *backlog->OldestWaitingReceivedAt).count());
    }
    fence_waiting = backlog->FenceState == "required";
  }
  if (failure) {
    const DeliveryFailureCause cause = deliveryFailureCause(*failure);
    delivery_channel_.State = "stalled";
    delivery_channel_.StalledCommands = static_cast<std::int64_t>(delivery_offered_ - delivery_settled_);
    delivery_channel_.LastCause = cause.Code + ": " + cause.Message;
    delivery_channel_.LastCauseAt = at;
  } else if (fence_waiting) {
    delivery_channel_.State = "fence_waiting";
  } else {
    delivery_channel_.State = delivery_refused_ids_.empty() ? "ok" : "refusing";
  }
  if (config_.OnDeliveryChannel) config_.OnDeliveryChannel(delivery_channel_);
}

Status Worker::syncCurrentDeliveryExchange(const Context& ctx, const SyncExchangeState& state,
                                           const DeliveryAssignmentHint& hint) {
  if (hint.State == "unassigned") return Ok();
  const std::int64_t g = hint.AssignmentGeneration;
  const std::string& node = state.NodeDeviceID;
  if (hint.TargetNodeID != node || g < 1 || (hint.State != "active" && hint.State != "fencing")) {
    return Fail(Error::New("local delivery assignment is invalid"));
  }
  const bool active = hint.State == "active";
  // Waiting facts are retried while the generation fences too: their final results are what lets
  // the fence receipt go out.
  if (config_.DeliveryPaymentFacts) {
    if (Status s = config_.DeliveryPaymentFacts->RetryPendingPaymentFacts(ctx, state.RestaurantID, node, g); !s) {
      return Fail(deliverySyncStageError("retry_payment_facts", s.error()));
    }
  }
  if (config_.DeliveryFulfillmentFacts) {
    if (Status s = config_.DeliveryFulfillmentFacts->RetryPendingFulfillmentFacts(ctx, state.RestaurantID, node, g);
        !s) {
      return Fail(deliverySyncStageError("retry_fulfillment_facts", s.error()));
    }
  }
  NORVA_TRY(DeliveryBatch batch,
            readDeliveryBatch(ctx, state, g, "read_results", "read_projections", "read_diagnostic_acks"));

  std::vector<std::int64_t> schemas{1};
  std::vector<std::string> capabilities;
  if (active) {
    schemas.push_back(3);
    if (config_.DeliveryFulfillmentFacts) schemas.push_back(4);
    capabilities.push_back("delivery.create.pricing");
    if (config_.DeliveryAmendment) capabilities.push_back("delivery.amend");
    if (config_.DeliveryPaymentFacts) capabilities.push_back("delivery.payment_fact");
    if (config_.DeliveryFulfillmentFacts) capabilities.push_back("delivery.fulfillment_fact");
  }
  const SyncExchangeRequest request = deliveryRequest(state, g, schemas, capabilities, kMaxDeliveryCommands, &batch);
  auto sent = exchangeDelivery(ctx, request);
  if (!sent) return Fail(deliverySyncStageError("send_exchange", sent.error()));
  const SyncExchangeResponse& response = *sent;

  // Nothing of a response that fails these checks is applied.
  if (!response.DeliveryAssignment) return Fail(Error::New("delivery exchange assignment hint is missing"));
  if (response.Fence && !ds::FenceIs(response.Fence, node, g, "")) {
    return Fail(Error::New("delivery fence directive does not match assignment"));
  }
  if (!response.Commands.empty() && (!active || response.Fence)) {
    return Fail(Error::New("delivery commands offered while Edge is fencing"));
  }

  NORVA_TRY_VOID(storeDeliverySyncDiagnostics(ctx, state, g, response));
  NORVA_TRY_VOID(confirmDeliveryACKs(ctx, batch, response));
  NORVA_TRY_VOID(confirmDiagnosticACKs(ctx, state, g, batch));
  if (Status s = config_.AssignmentDiscovery->RecordAssignmentHint(ctx, state.RestaurantID, node,
                                                                   *response.DeliveryAssignment, now());
      !s) {
    return Fail(deliverySyncStageError("record_assignment", s.error()));
  }

  if (!response.Fence) {
    if (ds::HintIsActiveFor(response.DeliveryAssignment, node, g)) {
      NORVA_TRY_VOID(runOfferedDeliveryCommands(ctx, state, g, response.Commands));
      // What the commands produced goes up at once; commands that were all refused produced nothing,
      // and a cloud that keeps offering them is asked again at the usual pace.
      if (delivery_ran_ > 0) force_cloud_pull_ = true;
      return Ok();
    }
    if (!response.Commands.empty()) return Fail(Error::New("delivery commands offered without active assignment"));
    return Ok();
  }

  if (Status s = config_.FenceBarrier->ObserveFence(ctx, state.RestaurantID, node, g, now()); !s) {
    return Fail(deliverySyncStageError("observe_fence", s.error()));
  }
  if (response.Fence->State == "confirmed") {
    if (Status s = config_.FenceBarrier->ConfirmFence(ctx, state.RestaurantID, node, g, now()); !s) {
      return Fail(deliverySyncStageError("confirm_fence", s.error()));
    }
    return Ok();
  }
  auto ready = config_.FenceBarrier->FenceReceiptReady(ctx, state.RestaurantID, node, g);
  if (!ready) return Fail(deliverySyncStageError("check_fence", ready.error()));
  // Not ready: the generation keeps reporting on later passes. The first time, the next pass comes at
  // once: the waiting facts whose order can no longer come are decided at its start and their results
  // go up in it, so a fence held only by them and by unacknowledged outcomes closes there.
  if (!*ready) {
    if (delivery_fence_waiting_generation_ != g) {
      delivery_fence_waiting_generation_ = g;
      force_cloud_pull_ = true;
      logWorker(ctx, logging::kLevelInfo, "POS delivery fence waiting", "delivery_fence.receipt", "pending",
                "DELIVERY_FENCE_WAITING", {{"assignment_generation", g}});
    }
    return Ok();
  }

  // The receipt: the same request with nothing offered or reported but the acknowledgements.
  SyncExchangeRequest receipt = request;
  receipt.CommandExchange->Capabilities.CommandCapabilities.clear();
  receipt.CommandExchange->Results.clear();
  receipt.CommandExchange->DeliveryProjections.clear();
  receipt.CommandExchange->FenceReceipt = SyncExchangeV3Fence{node, g};
  auto confirmed = exchangeDelivery(ctx, receipt);
  if (!confirmed) return Fail(deliverySyncStageError("send_fence_receipt", confirmed.error()));
  if (!ds::FenceIs(confirmed->Fence, node, g, "confirmed")) {
    return Fail(Error::New("delivery fence receipt confirmation is missing or mismatched"));
  }
  NORVA_TRY_VOID(storeDeliverySyncDiagnostics(ctx, state, g, *confirmed));
  if (Status s = config_.FenceBarrier->ConfirmFence(ctx, state.RestaurantID, node, g, now()); !s) {
    return Fail(deliverySyncStageError("confirm_fence", s.error()));
  }
  return Ok();
}

Status Worker::runOfferedDeliveryCommands(const Context& ctx, const SyncExchangeState& state, std::int64_t g,
                                          const std::vector<std::string>& commands) {
  // One at a time; commands run before a failure stay done, and the cloud's next offer of one is a
  // replay for the inbox. A command refused for good is passed over.
  delivery_offered_ = commands.size();
  for (const std::string& envelope : commands) {
    if (Status s = runOfferedDeliveryCommand(ctx, state, g, envelope); !s) {
      if (!ds::RefusedForGood(s.error())) return s;
      refuseDeliveryCommand(ctx, envelope, s.error());
    } else {
      ++delivery_ran_;
    }
    ++delivery_settled_;
  }
  return Ok();
}

Status Worker::runOfferedDeliveryCommand(const Context& ctx, const SyncExchangeState& state, std::int64_t g,
                                         std::string_view envelope) {
  const std::string& restaurant = state.RestaurantID;
  const std::string& node = state.NodeDeviceID;
  if (TrimSpace(envelope).size() > kMaxDeliveryCommandBytes) {
    return Fail(deliverySyncStageError(
        "decode_command", Wrap(domainerror::kErrInvalidDomainOperation, "delivery command exceeds 1048576 bytes")));
  }
  auto type = ds::CommandType(envelope);
  if (!type) {
    return Fail(deliverySyncStageError("decode_command", Wrap(domainerror::kErrInvalidDomainOperation, type.error())));
  }
  if (*type == kDeliveryCreate) {
    auto done = config_.DeliveryExchange->ExecuteCreate(ctx, envelope, restaurant, node, g);
    if (!done) return Fail(deliverySyncStageError("execute_create", done.error()));
  } else if (*type == kDeliveryAmend) {
    if (!config_.DeliveryAmendment) return Fail(Error::New("unadvertised delivery amendment command"));
    auto done = config_.DeliveryAmendment->ExecuteAmendment(ctx, envelope, restaurant, node, g);
    if (!done) return Fail(deliverySyncStageError("execute_amend", done.error()));
  } else if (*type == kDeliveryPaymentFact) {
    if (!config_.DeliveryPaymentFacts) return Fail(Error::New("unadvertised delivery payment command"));
    auto done = config_.DeliveryPaymentFacts->ExecutePaymentFact(ctx, envelope, restaurant, node, g);
    if (!done) return Fail(deliverySyncStageError("execute_payment_fact", done.error()));
  } else if (*type == kDeliveryFulfillmentFact) {
    if (!config_.DeliveryFulfillmentFacts) return Fail(Error::New("unadvertised delivery fulfillment command"));
    auto done = config_.DeliveryFulfillmentFacts->ExecuteFulfillmentFact(ctx, envelope, restaurant, node, g);
    if (!done) return Fail(deliverySyncStageError("execute_fulfillment_fact", done.error()));
  } else {
    // A type this node does not take ("delivery.cancel" among them) stays one for every later pass.
    return Fail(Error::Wrapping("unsupported delivery command type", {}, &domainerror::kErrInvalidDomainOperation));
  }
  return Ok();
}

void Worker::refuseDeliveryCommand(const Context& ctx, std::string_view envelope, const Error& cause) {
  // The id and type as the envelope gives them, when it gives them as texts; nothing else of it. They
  // are found also in an envelope refused for nesting too deep.
  constexpr int kAnyDepth = std::numeric_limits<int>::max();
  std::string command_id = ds::TextMember(envelope, "command_id", kAnyDepth).value_or("");
  std::string command_type = ds::TextMember(envelope, "command_type", kAnyDepth).value_or("");
  const DeliveryFailureCause why = deliveryFailureCause(cause);
  delivery_channel_.LastCause = why.Code + ": " + why.Message;
  delivery_channel_.LastCauseAt = now();
  // Counted and logged once a pass, however often the answer repeats it.
  const std::string key = command_id.empty() ? std::string(envelope.substr(0, 64)) : command_id;
  if (std::find(delivery_refused_ids_.begin(), delivery_refused_ids_.end(), key) != delivery_refused_ids_.end()) {
    return;
  }
  delivery_refused_ids_.push_back(key);
  logWorker(ctx, logging::kLevelWarn, "POS delivery command refused", "delivery_command.execute", "rejected",
            "DELIVERY_COMMAND_REFUSED",
            {{"command_id", command_id},
             {"command_type", command_type},
             {"delivery_stage", why.Stage},
             {"cause_code", why.Code},
             {"cause", why.Message}});
}

Status Worker::storeDeliverySyncDiagnostics(const Context& ctx, const SyncExchangeState& state, std::int64_t g,
                                            const SyncExchangeResponse& response) {
  if (!config_.DeliverySyncDiagnostics) {
    if (response.SyncDiagnostics && !response.SyncDiagnostics->empty()) {
      return Fail(Error::New("unrequested delivery sync diagnostics"));
    }
    return Ok();
  }
  if (!response.SyncDiagnostics) return Fail(Error::New("delivery sync diagnostics response is missing"));
  for (const std::string& document : *response.SyncDiagnostics) {
    if (Status s = config_.DeliverySyncDiagnostics->PersistDiagnostic(ctx, document, state.RestaurantID,
                                                                      state.NodeDeviceID, g, now());
        !s) {
      return Fail(deliverySyncStageError("persist_diagnostic", s.error()));
    }
  }
  return Ok();
}

Status Worker::confirmDeliveryACKs(const Context& ctx, const DeliveryBatch& batch,
                                   const SyncExchangeResponse& response) {
  // Both checks complete before anything is written: one stray acknowledgement applies none.
  for (const DeliveryResultACK& ack : response.ResultACKs) {
    const bool sent = std::any_of(batch.results.begin(), batch.results.end(), [&](const DeliveryResult& r) {
      return r.CommandID == ack.CommandID && r.Revision == ack.ResultRevision && r.Hash == ack.ResultHash;
    });
    if (!sent) return Fail(Error::New("delivery result ACK is outside sent batch"));
  }
  for (const DeliveryProjectionACK& ack : response.ProjectionACKs) {
    const bool sent = std::any_of(batch.projections.begin(), batch.projections.end(), [&](const DeliveryProjection& p) {
      return p.ProjectionID == ack.ProjectionID && p.Revision == ack.EdgeRevision && p.Hash == ack.ProjectionHash;
    });
    if (!sent) return Fail(Error::New("delivery projection ACK is outside sent batch"));
  }
  for (const DeliveryResultACK& ack : response.ResultACKs) {
    if (Status s = config_.DeliveryExchange->AcknowledgeResult(ctx, ack.CommandID, ack.ResultRevision, ack.ResultHash,
                                                               ack.CommittedAt);
        !s) {
      return Fail(deliverySyncStageError("ack_result", s.error()));
    }
  }
  for (const DeliveryProjectionACK& ack : response.ProjectionACKs) {
    if (Status s = config_.DeliveryExchange->AcknowledgeProjection(ctx, ack.ProjectionID, ack.EdgeRevision,
                                                                   ack.ProjectionHash, ack.CommittedAt);
        !s) {
      return Fail(deliverySyncStageError("ack_projection", s.error()));
    }
  }
  return Ok();
}

Status Worker::confirmDiagnosticACKs(const Context& ctx, const SyncExchangeState& state, std::int64_t g,
                                     const DeliveryBatch& batch) {
  // A request that reached the cloud without error delivered its acknowledgements.
  if (!config_.DeliverySyncDiagnostics || !batch.diagnostic_acks || batch.diagnostic_acks->empty()) return Ok();
  if (Status s = config_.DeliverySyncDiagnostics->AcknowledgeDiagnosticACKs(ctx, state.RestaurantID,
                                                                            state.NodeDeviceID, g,
                                                                            *batch.diagnostic_acks, now());
      !s) {
    return Fail(deliverySyncStageError("ack_diagnostic", s.error()));
  }
  return Ok();
}

// ---- Older generations ---------------------------------------------------------------------------

Status Worker::syncHistoricalDeliveryOutcomes(const Context& ctx, const SyncExchangeState& state,
                                              std::int64_t current) {
  const std::string& restaurant = state.RestaurantID;
  const std::string& node = state.NodeDeviceID;
  const std::int64_t cursor = historical_diagnostic_cursor_;
  // Asked above the cursor; again from the start when that gives nothing or only the current one.
  auto needs_wrap = [current](const std::vector<std::int64_t>& found) {
    return found.empty() || (found.size() == 1 && found[0] == current);
  };
  auto outcomes = config_.DeliveryExchange->PendingOutcomeAssignments(ctx, restaurant, node, cursor,
                                                                      ds::kHistoricalCandidates);
  if (outcomes && needs_wrap(*outcomes) && cursor > 0) {
    outcomes = config_.DeliveryExchange->PendingOutcomeAssignments(ctx, restaurant, node, 0, ds::kHistoricalCandidates);
  }
  if (!outcomes) return Fail(deliverySyncStageError("read_pending_generations", outcomes.error()));
  std::set<std::int64_t> candidates(outcomes->begin(), outcomes->end());
  if (config_.DeliverySyncDiagnostics) {
    auto known = config_.DeliverySyncDiagnostics->KnownDiagnosticAssignments(ctx, restaurant, node, cursor,
                                                                             ds::kHistoricalCandidates);
    if (known && needs_wrap(*known) && cursor > 0) {
      known = config_.DeliverySyncDiagnostics->KnownDiagnosticAssignments(ctx, restaurant, node, 0,
                                                                          ds::kHistoricalCandidates);
    }
    if (!known) return Fail(deliverySyncStageError("read_historical_diagnostics", known.error()));
    for (std::int64_t g : *known) {
      if (g != current) candidates.insert(g);
    }
  }
  if (candidates.empty()) return Ok();
  const Time at = now();
  if (last_historical_delivery_poll_at_ != Time{} &&
      at - last_historical_delivery_poll_at_ < kHistoricalDeliveryPollInterval) {
    return Ok();
  }
  // The first above the cursor that is not the current one; else the smallest that is not.
  std::int64_t chosen = 0;
  for (std::int64_t g : candidates) {
    if (g != current && g > cursor) {
      chosen = g;
      break;
    }
  }
  if (chosen == 0) {
    for (std::int64_t g : candidates) {
      if (g != current) {
        chosen = g;
        break;
      }
    }
  }
  if (chosen == 0) return Ok();

  NORVA_TRY(DeliveryBatch batch, readDeliveryBatch(ctx, state, chosen, "read_historical_results",
                                                   "read_historical_projections", "read_historical_diagnostic_acks"));
  // Without the diagnostics port an empty request has nothing to collect.
  if (!config_.DeliverySyncDiagnostics && batch.results.empty() && batch.projections.empty()) return Ok();
  last_historical_delivery_poll_at_ = at;
  historical_diagnostic_cursor_ = chosen;
  auto sent = exchangeDelivery(ctx, deliveryRequest(state, chosen, {1}, {}, kMaxDeliveryCommands, &batch));
  if (!sent) return Fail(deliverySyncStageError("send_historical_outcomes", sent.error()));
  if (!sent->Commands.empty() || sent->Fence) {
    return Fail(Error::New("historical delivery exchange returned command or fence"));
  }
  NORVA_TRY_VOID(confirmDeliveryACKs(ctx, batch, *sent));
  NORVA_TRY_VOID(storeDeliverySyncDiagnostics(ctx, state, chosen, *sent));
  return confirmDiagnosticACKs(ctx, state, chosen, batch);
}

}  // namespace norva::exchange::outbound
