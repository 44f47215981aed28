/*
 * Connects the sync routes to the outbox service and the local event store by filling slots of the
 * handler set. A handler gathers its input, if it takes any, from the query or a decoded body,
 * stamps the request's metadata on a meta or command object, and hands the service's Result
 * straight to the response writer, failures included. The local events list is longer because it
 * traces the request, checks the operator and records the outcome before it answers. The sync
 * status starts from the service's record and then adds what the runtime's connection and channel
 * functions report.
 */
#include "backend/pos/api/sync_handlers.h"

#include "backend/pos/api/conventions.h"
#include "backend/pos/api/responses.h"
#include "backend/commandkit/audit.h"
#include "common/platform/base/strings.h"

namespace norva::posapi {

namespace sync_handlers {

// The answer of the retry routes.
struct RetriedCount {
  std::int64_t Retried = 0;
};
NORVA_JSON_RECORD(RetriedCount, (Retried, "retried"));

// The outbox reconstruction body: exactly these five keys.
struct ReconstructionBody {
  std::string CommandID;
  std::string ProducerID;
  std::string ProducerEpochID;
  std::int64_t ProducerSequence = 0;
  std::string Reason;
};
NORVA_JSON_RECORD(ReconstructionBody, (CommandID, "command_id"), (ProducerID, "producer_id"),
                  (ProducerEpochID, "producer_epoch_id"), (ProducerSequence, "producer_sequence"), (Reason, "reason"));

// Gives a bare count the JSON shape {"retried": n}. An error passes through unchanged, so WriteOK
// still sees the service's own failure and not a count of 0.
Result<RetriedCount> Retried(const Result<std::int64_t>& n) {
  if (!n) return Fail(n.error());
  return RetriedCount{*n};
}

// A decimal "limit"; missing or unreadable is 0 (the services then list 100).
int LimitOf(const ApiRequest& req) {
  const std::int64_t limit = ParseInt64(req.Query("limit")).value_or(0);
  // The check comes before the cast because a 64-bit value may not fit an int: 3000000000 parses
  // well but would be changed by the narrowing, so it counts as 0 like an unreadable limit.
  // Negative values within the int range pass through as they are.
  if (limit < std::numeric_limits<int>::min() || limit > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(limit);
}

}  // namespace sync_handlers

void MountSyncHandlers(Handler& handler, SyncHandlerDeps deps) {
  namespace sh = sync_handlers;
  // The lambdas copy this shared pointer, so the service stays alive as long as a handler does,
  // after deps itself is gone.
  auto outbox = deps.Outbox;
  handler.listOutbox = [outbox](ApiResponseWriter& w, ApiRequest& req) {
    shared::CommandMeta meta;
    SetRequestMeta(meta, req);
    WriteOK(w, req, outbox->ListOutboxAsOperator(req.Ctx(), meta, sh::LimitOf(req)));
  };
  handler.listLocalEvents = [deps](ApiResponseWriter& w, ApiRequest& req) {
    const int limit = sh::LimitOf(req);
    const std::string event_type = req.Query("event_type");
    shared::CommandMeta meta;
    SetRequestMeta(meta, req);
    shared::Audit audit;
    audit.Operation = "edge.outbox";
    audit.Action = "local_event.list";
    audit.DataObject = "local_event";
    audit.DataDirection = "read";
    audit.Meta = meta;
    // Traced before the permission check, so that a refused request leaves a record as well.
    shared::AuditTrace(req.Ctx(), audit, "local events list requested", {{"limit", limit}, {"event_type", event_type}});
    auto op = shared::EnsureOperatorSession(req.Ctx(), *deps.Operators, deps.Sessions, meta, "pos.sync.view");
    if (!op) {
      shared::AuditOutcome(req.Ctx(), audit, "local events list denied", op.error());
      return httpx::WriteError(w, op.error(), &req);
    }
    // Reached only after the operator check has passed; the journal must not be read for a refused
    // caller.
    auto events = deps.LocalEvents->ListLocalEvents(req.Ctx(), limit, event_type);
    // events may hold an error here. It is passed on as the outcome, and the count then falls back
    // to 0 because size() may only be read from a successful result.
    shared::AuditOutcome(req.Ctx(), audit, "local events list completed", events,
                         {{"event_count", events ? static_cast<std::int64_t>(events->size()) : 0},
                          {"event_type", event_type}});
    WriteOK(w, req, events);
  };
  handler.lookupRecoveryLocalEvent = [outbox](ApiResponseWriter& w, ApiRequest& req) {
    shared::EventRecoveryCommand cmd;
    SetRequestMeta(static_cast<shared::CommandMeta&>(cmd), req);
    cmd.ProducerID = req.Query("producer_id");
    cmd.ProducerEpochID = req.Query("producer_epoch_id");
    // A missing or unreadable sequence becomes 0 and is left for the service to refuse, which the
    // tests see as a 400.
    cmd.ProducerSequence = ParseInt64(req.Query("producer_sequence")).value_or(0);
    WriteOK(w, req, outbox->LookupLocalEventBySequenceAsOperator(req.Ctx(), cmd));
  };
  handler.retryRecoveryOutbox = [outbox](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = httpx::Decode<shared::EventRecoveryCommand>(req);
    if (!cmd) return httpx::WriteError(w, cmd.error(), &req);
    // Has to follow the decode, which produces the whole command; there is no object to stamp
    // before it.
    SetRequestMeta(static_cast<shared::CommandMeta&>(*cmd), req);
    WriteOK(w, req, sh::Retried(outbox->RetryOutboxBySequenceAsOperator(req.Ctx(), *cmd)));
  };
  handler.reconstructRecoveryOutbox = [outbox](ApiResponseWriter& w, ApiRequest& req) {
    auto body = httpx::Decode<sh::ReconstructionBody>(req);
    if (!body) return httpx::WriteError(w, body.error(), &req);
    // The body is decoded into its own narrow record and copied field by field, so the other
    // fields of the command cannot be set as JSON keys on this route.
    shared::EventRecoveryCommand cmd;
    cmd.CommandID = body->CommandID;
    cmd.ProducerID = body->ProducerID;
    cmd.ProducerEpochID = body->ProducerEpochID;
    cmd.ProducerSequence = body->ProducerSequence;
    cmd.Reason = body->Reason;
    SetRequestMeta(static_cast<shared::CommandMeta&>(cmd), req);
    WriteOK(w, req, outbox->ReconstructOutboxBySequenceAsOperator(req.Ctx(), cmd));
  };
  // Both functions are copied at mount time. Replacing them on the handler set later does not
  // change this route.
  handler.syncStatus = [outbox, connection = handler.CloudConnection, delivery = handler.DeliveryChannel](
                           ApiResponseWriter& w, ApiRequest& req) {
    shared::CommandMeta meta;
    SetRequestMeta(meta, req);
    auto status = outbox->GetSyncStatusAsOperator(req.Ctx(), meta);
    // A failed status skips both functions, so a refused operator causes no connection lookup. The
    // state is fetched once, which keeps the connection and its observation time from the same
    // reading.
    if (status && connection) {
      const CloudConnectionState state = connection();
      status->CloudConnection = state.state;
      status->CloudObservedAt = state.observed_at;
    }
    if (status && delivery) status->DeliveryChannel = delivery();
    WriteOK(w, req, status);
  };
  // The body is not read.
  handler.retryFailedOutbox = [outbox](ApiResponseWriter& w, ApiRequest& req) {
    shared::CommandMeta meta;
    SetRequestMeta(meta, req);
    WriteOK(w, req, sh::Retried(outbox->RetryFailedOutboxAsOperator(req.Ctx(), meta)));
  };
}

}  // namespace norva::posapi
