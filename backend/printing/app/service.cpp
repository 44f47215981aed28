/*
 * Queues documents for printing and lets operators watch and retry the queue and manage the site's
 * printers and print routes. An enqueue method checks its input and ends in one shared step, which
 * looks up the active routes for the document's scope, saves a job with one target per route and
 * wakes the worker after commit. The operator methods first resolve the session, and take the
 * restaurant from it and not from the request. Changes to printers and routes write the record and
 * its outbox event in one transaction, so neither is stored without the other.
 */
#include "backend/printing/app/service.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "backend/commandkit/audit.h"
#include "backend/outbox/envelope_json.h"
#include "backend/outbox/outbox_writer.h"
#include "backend/printing/app/log_fields.h"
#include "backend/printing/app/print_contexts.h"
#include "common/platform/base/strings.h"

namespace norva::printing::app {

namespace service {

using namespace domainerror;
using namespace std::chrono_literals;

// Permission names as they appear in an operator's permission list. They are compared as exact
// text, so a changed letter here locks operators out.
constexpr std::string_view kPrintStatus = "pos.print.status";
constexpr std::string_view kPrintRetry = "pos.print.retry";
constexpr std::string_view kRoutingView = "pos.print_routing.view";
constexpr std::string_view kRoutingManage = "pos.print_routing.manage";
constexpr std::string_view kCashSessionOpen = "pos.cash_session.open";

// Used when the settings give a limit below 1, which would leave a job without a single attempt.
constexpr std::int64_t kDefaultMaxAttempts = 3;
// Kitchen tickets print a moment after they are queued, so that lines added together print together.
constexpr auto kKitchenServiceDelay = 2s;

// Collects what the audit calls of one operation have in common, so that the attempt and its
// outcome carry the same action, object and command meta and can be matched.
shared::Audit PrintAudit(std::string_view action, std::string_view object, std::string_view object_id,
                         std::string_view direction, const shared::CommandMeta& meta) {
  return shared::Audit{.Operation = "edge.print",
                       .Action = std::string(action),
                       .DataObject = std::string(object),
                       .DataObjectID = std::string(object_id),
                       .DataDirection = std::string(direction),
                       .Meta = meta};
}

logging::DataLogFields QueueFields(std::string_view action, std::string_view result, std::string_view object,
                                   std::string_view object_id, std::string_view direction,
                                   std::string_view error_code = "") {
  return PrintLogFields("print.queue", action, result, object, object_id, direction, error_code);
}

// Turns blank text into "no value" and trims the rest: "  s-1 " becomes "s-1" and "   " becomes
// nullopt. Scope ids pass through here, so that a blank id and a missing one are stored and looked
// up alike.
std::optional<std::string> NonBlank(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Succeeds when the job belongs to the given restaurant. Jobs are loaded by id alone, so callers
// must run this before they show or change one.
Status ForeignJob(const PrintJob& job, std::string_view restaurant_id) {
  if (job.RestaurantID != restaurant_id) return Fail(kErrForbidden, "print job is outside operator restaurant");
  return Ok();
}

// The edge printer checks before the printer validation.
Status ValidateEdgePrinter(const Printer& p) {
  if (TrimSpace(p.Name).empty()) return Fail(kErrInvalidDomainOperation, "printer name is required");
  // A port counts as soon as it is set, whatever its value. The update path clears both fields of
  // a USB printer before it calls this; the create path does not, so an address given there is
  // refused.
  if (p.Type == kPrinterTypeUSB && (!TrimSpace(p.Address).empty() || p.Port.has_value())) {
    return Fail(kErrInvalidDomainOperation, "usb printer must not carry manual address/port; use physical binding");
  }
  // Only an address the connect can reach is stored and sent to the cloud: a host name or an IP
  // address, no port, no URL, nothing that is invisible on the screen.
  return ValidateForWrite(p);
}

// Brings types, code pages and cut types into one trimmed, lower-case form, so that " USB " and
// "usb" are stored and compared as the same value.
std::string Lower(std::string_view text) { return ToLowerASCII(TrimSpace(text)); }

}  // namespace service

using namespace service;

// Takes over the dependencies and settings. A limit of 0 or -1 attempts becomes 3, while 5 stays
// 5.
Service::Service(shared::ServiceDeps<Repository> deps, ServiceSettings settings)
    : repo_(std::move(deps.Repo)),
      tx_(std::move(deps.TX)),
      ids_(std::move(deps.IDs)),
      clock_(std::move(deps.Clock)),
      sessions_(std::move(settings.Sessions)),
      max_attempts_(settings.MaxAttempts >= 1 ? settings.MaxAttempts : kDefaultMaxAttempts),
      sender_(std::move(settings.PrintSender)),
      kitchen_(std::move(settings.Kitchen)),
      check_prints_(std::move(settings.CheckPrints)),
      adapter_(std::move(settings.Adapter)) {
  // Built in the body because it needs clock_, which the list above has set by then. Without a
  // document source contexts_ is left unset.
  if (settings.Documents) contexts_ = std::make_unique<ContextBuilder>(std::move(settings.Documents), clock_);
}

// Defined in this file, where print_contexts.h makes ContextBuilder a complete type for the
// destruction of contexts_.
Service::~Service() = default;

std::shared_ptr<Service> NewService(shared::ServiceDeps<Repository> deps, ServiceSettings settings) {
  return std::make_shared<Service>(std::move(deps), std::move(settings));
}

// Uses the injected clock if there is one and the system clock otherwise. The cast brings the
// system clock's own tick length to the one that Time uses.
Time Service::Now() const { return clock_ ? clock_->Now() : std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

// Resolves the operator behind a command. An empty permission asks for a session only, and the
// caller must then check permissions itself, as the sales point list does.
Result<Service::Operator> Service::operatorFor(const Context& ctx, const shared::CommandMeta& meta,
                                               std::string_view permission) {
  Result<std::optional<shared::OperatorContext>> op =
      permission.empty() ? shared::EnsureOperatorSession(ctx, *repo_, sessions_, meta)
                         : shared::EnsureOperatorSession(ctx, *repo_, sessions_, meta, permission);
  if (!op) return Fail(op.error());
  // The session check can succeed without yielding an operator. That counts as an error here, so
  // the callers may rely on a filled Operator.
  if (!op->has_value()) return Fail(kErrInvalidDomainOperation, "operator session is required");
  Operator out{.Op = std::move(**op)};
  // The restaurant comes from the signed-in employee's record. The methods below filter and
  // compare by this value, which keeps an operator within one restaurant.
  out.RestaurantID = out.Op.Employee.RestaurantID;
  out.EmployeeID = out.Op.Employee.ID;
  return out;
}

// ---------------------------------------------------------------------------------------------
// enqueueing

Status Service::enqueue(const Context& ctx, Time at, std::string_view restaurant_id, std::string_view document_type,
                        std::string_view source_kind, std::string_view source_id, std::string_view scope_id) {
  // The document type decides which kind of scope its routes are searched by. An error here ends
  // the enqueue before an id is drawn or a job is stored.
  NORVA_TRY(std::string scope_type, ScopeTypeForDocument(document_type));
  PrintJob job;
  job.ID = ids_->NewID();
  job.RestaurantID = std::string(TrimSpace(restaurant_id));
  job.DocumentType = std::string(document_type);
  // A blank scope becomes none. A cash session report passes "" and so is looked up without a
  // scope id.
  job.ScopeID = NonBlank(scope_id);
  job.SourceKind = std::string(TrimSpace(source_kind));
  job.SourceID = std::string(TrimSpace(source_id));
  job.Status = kPrintPending;
  job.MaxAttempts = max_attempts_;
  job.PrinterClass = kPrinterClassGeneric;
  // The caller's time is used for the job and its targets alike, so the records of one enqueue
  // agree.
  job.CreatedAt = at;
  job.UpdatedAt = at;

  const std::string scope = job.ScopeID.value_or("");
  logging::LogData(ctx, nullptr, logging::kLevelDebug, "print job enqueue requested",
                   {{"restaurant_id", logging::MaskID(job.RestaurantID)},
                    {"document_type", job.DocumentType},
                    {"source_kind", job.SourceKind},
                    {"source_id", logging::MaskID(job.SourceID)},
                    {"scope_type", scope_type},
                    {"scope_id", logging::MaskID(scope)}},
                   QueueFields("print_job.enqueue", "attempt", "print_job", job.ID, "write"));
  logging::LogData(ctx, nullptr, logging::kLevelTrace, "print routes read requested",
                   {{"restaurant_id", logging::MaskID(job.RestaurantID)},
                    {"document_type", job.DocumentType},
                    {"scope_type", scope_type},
                    {"scope_id", logging::MaskID(scope)}},
                   QueueFields("print_routes.read", "attempt", "print_routes", "", "read"));
  // The scope id goes in with the scope type, so the routes of another section or sales point are
  // not meant to match. A failed read is returned to the caller; it is not treated as "no routes",
  // which would store a failed job.
  NORVA_TRY(std::vector<PrintRoute> routes, repo_->ListActivePrintRoutes(ctx, job.RestaurantID, scope_type, job.ScopeID));
  logging::LogData(ctx, nullptr, logging::kLevelDebug, "print routes read",
                   {{"restaurant_id", logging::MaskID(job.RestaurantID)},
                    {"document_type", job.DocumentType},
                    {"route_count", static_cast<std::int64_t>(routes.size())}},
                   QueueFields("print_routes.read", "success", "print_routes", "", "read"));

  // The number of routes decides the job's state: with two routes the job is saved pending with
  // two targets, with none it is saved failed and without targets.
  if (!routes.empty()) {
    const std::vector<PrintJobTarget> targets = targetsForRoutes(job, routes, at);
    // Saved under the caller's context, so that the job belongs to the same transaction as the
    // business change that asked for the document. If that change is rolled back, no job is left
    // to print.
    NORVA_TRY_VOID(repo_->EnqueuePrintJobWithTargets(ctx, job, targets));
    // The worker may take the job once the caller's transaction has committed it.
    tx::AfterCommit(ctx, [queued = queued_] { queued->Notify(); });
    logging::LogData(ctx, nullptr, logging::kLevelDebug, "print job saved with targets",
                     {{"document_type", job.DocumentType},
                      {"source_kind", job.SourceKind},
                      {"source_id", logging::MaskID(job.SourceID)},
                      {"status", job.Status},
                      {"target_count", static_cast<std::int64_t>(targets.size())}},
                     QueueFields("print_job.save", "success", "print_job", job.ID, "write"));
    return Ok();
  }
  // No route: the document waits, failed, for an operator retry once a route exists; the caller's
  // business operation goes on.
  job.Status = kPrintFailed;
  // The stored reason tells an operator why the job failed before a single attempt was made.
  job.LastError = kPrintRoutingNotConfigured;
  // There are no targets to send, so the worker is not notified here. The retry method notifies it
  // once it has built targets from newer routes.
  NORVA_TRY_VOID(repo_->EnqueuePrintJobWithTargets(ctx, job, {}));
  logging::LogData(ctx, nullptr, logging::kLevelWarn, "print job saved without routes",
                   {{"document_type", job.DocumentType},
                    {"source_kind", job.SourceKind},
                    {"source_id", logging::MaskID(job.SourceID)},
                    {"status", job.Status}},
                   QueueFields("print_job.save", "rejected", "print_job", job.ID, "write", kPrintRoutingNotConfigured));
  return Ok();
}

// Makes one pending target per route, each with its own id and attempt limit, and copies the
// route's printer and scope into it. Enqueue and operator retry share this, so a retried job gets
// targets of the same shape as a new one.
std::vector<PrintJobTarget> Service::targetsForRoutes(const PrintJob& job, const std::vector<PrintRoute>& routes,
                                                      Time at) {
  std::optional<Time> next;
  // A kitchen ticket queued at 10:00:00 gets 10:00:02 as its first attempt. Other documents leave
  // the time unset. On a retry the delay counts from the moment of the retry.
  if (job.DocumentType == kDocumentKitchenService) next = at + kKitchenServiceDelay;
  std::vector<PrintJobTarget> targets;
  targets.reserve(routes.size());
  for (const PrintRoute& route : routes) {
    PrintJobTarget t;
    t.ID = ids_->NewID();
    t.PrintJobID = job.ID;
    t.RestaurantID = job.RestaurantID;
    t.PrinterID = route.PrinterID;
    t.ScopeType = route.ScopeType;
    t.ScopeID = route.ScopeID;
    t.IsRequired = route.IsRequired;
    t.Status = kPrintPending;
    t.MaxAttempts = max_attempts_;
    t.NextAttemptAt = next;
    t.CreatedAt = at;
    t.UpdatedAt = at;
    targets.push_back(std::move(t));
  }
  return targets;
}

// Reads the routes as they are now and not as they were at the enqueue. This is what lets a job
// that failed for want of a route succeed on retry after one was added.
Result<std::vector<PrintRoute>> Service::routesForJob(const Context& ctx, const PrintJob& job) {
  NORVA_TRY(std::string scope_type, ScopeTypeForDocument(job.DocumentType));
  return repo_->ListActivePrintRoutes(ctx, job.RestaurantID, scope_type, job.ScopeID);
}

// The section is optional for a precheck; a blank one becomes a job without a scope id.
Status Service::EnqueuePrecheck(const Context& ctx, const PrecheckPrintInput& in) {
  if (TrimSpace(in.RestaurantID).empty() || TrimSpace(in.PrecheckID).empty()) {
    return Fail(kErrInvalidDomainOperation, "restaurant_id and precheck_id are required for print enqueue");
  }
  // A zero time means that the caller gave none, and the service's own clock fills in.
  const Time at = in.Now.time_since_epoch().count() == 0 ? Now() : in.Now;
  return enqueue(ctx, at, in.RestaurantID, kDocumentPrecheck, kSourcePrecheck, in.PrecheckID, in.SectionID);
}

// Unlike a precheck, a kitchen ticket must name its section: the kitchen printer is chosen by it,
// so a blank id is refused before a job is made.
Status Service::EnqueueKitchenService(const Context& ctx, const KitchenPrintInput& in) {
  if (TrimSpace(in.RestaurantID).empty() || TrimSpace(in.KitchenTicketID).empty() || TrimSpace(in.SectionID).empty()) {
    return Fail(kErrInvalidDomainOperation,
                "restaurant_id, kitchen_ticket_id and section_id are required for kitchen print enqueue");
  }
  const Time at = in.Now.time_since_epoch().count() == 0 ? Now() : in.Now;
  return enqueue(ctx, at, in.RestaurantID, kDocumentKitchenService, kSourceKitchenTicket, in.KitchenTicketID,
                 in.SectionID);
}

// Queues one kitchen job for each new ticket of the order. A blank order id is no work and
// succeeds, even when no kitchen repository is configured, because that test comes first.
Status Service::EnqueueKitchenServiceForOrder(const Context& ctx, std::string_view restaurant_id,
                                              std::string_view order_id, Time now) {
  if (TrimSpace(order_id).empty()) return Ok();
  if (!kitchen_) return Fail(Error::New("kitchen repository is not configured"));
  NORVA_TRY(KitchenTicketSectionMap tickets, kitchen_->ListNewKitchenTicketSectionsByOrderID(ctx, order_id));
  // The first ticket that fails ends the loop. Jobs saved before it are undone only if the
  // caller's transaction rolls back, so the caller must pass the error on.
  for (const auto& [ticket_id, section_id] : tickets) {
    NORVA_TRY_VOID(
        enqueue(ctx, now, restaurant_id, kDocumentKitchenService, kSourceKitchenTicket, ticket_id, section_id));
  }
  return Ok();
}

namespace service {

// The source id of a reprint: the document, "|" and the reprint command.
Result<std::string> ReprintSource(std::string_view document_id, std::string_view command_id) {
  // Builds "chk-7|cmd-1" from the document "chk-7" and the command "cmd-1". The command part keeps
  // two reprints of the same document apart, while the same command yields the same source id
  // again. Either part being blank is refused, since the text could not be split back into both.
  const std::string_view document = TrimSpace(document_id);
  const std::string_view command = TrimSpace(command_id);
  if (document.empty() || command.empty()) {
    return Fail(kErrInvalidDomainOperation, "reprint source id and command id are required");
  }
  return std::string(document) + "|" + std::string(command);
}

}  // namespace service

// The source carries both document and command, and the source kind marks it as a reprint, so the
// job can be told from the first print. The given time is used as it is, without the fallback to
// the clock.
Status Service::EnqueuePrecheckReprint(const Context& ctx, const PrecheckReprintPrintInput& in) {
  NORVA_TRY(std::string source, ReprintSource(in.PrecheckID, in.CommandID));
  return enqueue(ctx, in.Now, in.RestaurantID, kDocumentPrecheck, kSourcePrecheckReprint, source, in.SectionID);
}

// A check is routed by its sales point, while a precheck is routed by its section.
Status Service::EnqueueCheckReprint(const Context& ctx, const CheckReprintPrintInput& in) {
  NORVA_TRY(std::string source, ReprintSource(in.CheckID, in.CommandID));
  return enqueue(ctx, in.Now, in.RestaurantID, kDocumentCheckNonfiscal, kSourceCheckReprint, source, in.SalesPointID);
}

// Follows the check reprint, with the ticket as document, and shares its sales point scope.
Status Service::EnqueueTicketReprint(const Context& ctx, const TicketReprintPrintInput& in) {
  NORVA_TRY(std::string source, ReprintSource(in.TicketID, in.CommandID));
  return enqueue(ctx, in.Now, in.RestaurantID, kDocumentTicket, kSourceTicketReprint, source, in.SalesPointID);
}

// The report belongs to the restaurant as a whole, so it is queued with an empty scope id.
Status Service::EnqueueCashSessionReport(const Context& ctx, const CashSessionReportPrintInput& in) {
  if (TrimSpace(in.RestaurantID).empty() || TrimSpace(in.CashSessionID).empty()) {
    return Fail(kErrInvalidDomainOperation, "restaurant_id and cash_session_id are required for report print enqueue");
  }
  const Time at = in.Now.time_since_epoch().count() == 0 ? Now() : in.Now;
  return enqueue(ctx, at, in.RestaurantID, kDocumentReport, kSourceCashSession, in.CashSessionID, "");
}

// Queues the check first and then its tickets, all at one time and for one sales point. With the
// ticket ids "t1", " " and "t2" it makes three jobs: the check, t1 and t2.
Status Service::EnqueueForClosedCheck(const Context& ctx, const PrintInput& in) {
  if (TrimSpace(in.RestaurantID).empty() || TrimSpace(in.CheckID).empty()) {
    return Fail(kErrInvalidDomainOperation, "restaurant_id and check_id are required for print enqueue");
  }
  const Time at = in.Now.time_since_epoch().count() == 0 ? Now() : in.Now;
  NORVA_TRY_VOID(enqueue(ctx, at, in.RestaurantID, kDocumentCheckNonfiscal, kSourceCheck, in.CheckID, in.SalesPointID));
  for (const std::string& ticket_id : in.TicketIDs) {
    // A blank id is skipped and not refused, so one empty entry does not stop the tickets after
    // it.
    if (TrimSpace(ticket_id).empty()) continue;
    NORVA_TRY_VOID(enqueue(ctx, at, in.RestaurantID, kDocumentTicket, kSourceTicket, ticket_id, in.SalesPointID));
  }
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// the print queue for operators

Result<PrintJob> Service::GetPrintJobAsOperator(const Context& ctx, std::string_view job_id,
                                                const shared::CommandMeta& meta) {
  // The permission is checked before the job is read, so an operator without it does not learn
  // whether the id exists.
  NORVA_TRY(Operator op, operatorFor(ctx, meta, kPrintStatus));
  NORVA_TRY(PrintJob job, repo_->GetPrintJob(ctx, job_id));
  // Must come before the targets are read, or the details of another restaurant's job would be
  // gathered for this operator.
  NORVA_TRY_VOID(ForeignJob(job, op.RestaurantID));
  NORVA_TRY(job.Targets, repo_->ListPrintJobTargets(ctx, job.ID));
  return job;
}

Result<std::vector<PrintJob>> Service::ListPrintJobsAsOperator(const Context& ctx, const shared::CommandMeta& meta,
                                                               PrintJobListQuery query) {
  NORVA_TRY(Operator op, operatorFor(ctx, meta, kPrintStatus));
  // Overwrites whatever restaurant the query came with, so the filter cannot be widened by the
  // request.
  query.RestaurantID = op.RestaurantID;
  return repo_->ListPrintJobs(ctx, query);
}

// Sends a whole job again, with targets made from the current routes. The audit keeps two endings
// apart: "denied" for a missing permission or a job of another restaurant, "failed" for errors
// while reading the job or its routes.
Result<PrintJob> Service::RetryPrintJobAsOperator(const Context& ctx, std::string_view job_id,
                                                  const shared::CommandMeta& meta) {
  const shared::Audit audit = PrintAudit("print_job.retry", "print_job", job_id, "write", meta);
  shared::AuditAttempt(ctx, audit, "print job retry requested");
  auto op = operatorFor(ctx, meta, kPrintRetry);
  if (!op) {
    shared::AuditOutcome(ctx, audit, "print job retry denied", std::optional<Error>(op.error()));
    return Fail(op.error());
  }
  auto job = repo_->GetPrintJob(ctx, job_id);
  if (!job) {
    shared::AuditOutcome(ctx, audit, "print job retry failed", std::optional<Error>(job.error()));
    return Fail(job.error());
  }
  if (Status own = ForeignJob(*job, op->RestaurantID); !own) {
    shared::AuditOutcome(ctx, audit, "print job retry denied", std::optional<Error>(own.error()));
    return Fail(own.error());
  }
  // Collected only now that the job is known to belong to the operator, and attached to the
  // outcomes from here on.
  const std::vector<logging::Attr> job_attrs = {{"document_type", job->DocumentType},
                                                {"source_kind", job->SourceKind},
                                                {"source_id", logging::MaskID(job->SourceID)}};
  const Time now = Now();
  auto routes = routesForJob(ctx, *job);
  if (!routes) {
    shared::AuditOutcome(ctx, audit, "print job retry failed", std::optional<Error>(routes.error()), job_attrs);
    return Fail(routes.error());
  }
  // May be empty when there is still no route. The repository then receives a reset without
  // targets, and its answer decides the result.
  const std::vector<PrintJobTarget> targets = targetsForRoutes(*job, *routes, now);
  Result<PrintJob> reset = repo_->ResetPrintJobForRetryWithTargets(ctx, job->ID, targets, now);
  // The worker is woken only after the reset has succeeded. This method opens no transaction of
  // its own, so it notifies directly, where enqueue has to wait for the commit.
  if (reset) queued_->Notify();
  std::vector<logging::Attr> attrs = job_attrs;
  attrs.push_back({"target_count", static_cast<std::int64_t>(targets.size())});
  shared::AuditLifecycleOutcome(ctx, audit, "print job retry completed", reset, std::move(attrs));
  return reset;
}

// Sends a single target again and leaves its routing alone, so a printer that already delivered
// its copy is not asked for another. Retrying the whole job instead builds targets for the current
// routes.
Result<PrintJob> Service::RetryPrintJobTargetAsOperator(const Context& ctx, std::string_view job_id,
                                                        std::string_view target_id, const shared::CommandMeta& meta) {
  const shared::Audit audit = PrintAudit("print_job_target.retry", "print_job_target", target_id, "write", meta);
  const std::vector<logging::Attr> attrs = {{"print_job_id", logging::MaskID(job_id)}};
  shared::AuditAttempt(ctx, audit, "print job target retry requested", attrs);
  auto op = operatorFor(ctx, meta, kPrintRetry);
  if (!op) {
    shared::AuditOutcome(ctx, audit, "print job target retry denied", std::optional<Error>(op.error()));
    return Fail(op.error());
  }
  // Records the failure and hands the same error back, so the early returns below cannot miss the
  // audit.
  auto failed = [&](const Error& err) -> Result<PrintJob> {
    shared::AuditOutcome(ctx, audit, "print job target retry failed", std::optional<Error>(err), attrs);
    return Fail(err);
  };
  auto job = repo_->GetPrintJob(ctx, job_id);
  if (!job) return failed(job.error());
  // A job of another restaurant is audited as "denied", which is why this return does not use the
  // helper above.
  if (Status own = ForeignJob(*job, op->RestaurantID); !own) {
    shared::AuditOutcome(ctx, audit, "print job target retry denied", std::optional<Error>(own.error()), attrs);
    return Fail(own.error());
  }
  auto retried = repo_->RetryPrintJobTarget(ctx, job->ID, target_id, Now());
  if (!retried) return failed(retried.error());
  // Notified before the targets are read back. The retry is stored by now, and if that read fails
  // the worker still has to hear of it.
  queued_->Notify();
  auto targets = repo_->ListPrintJobTargets(ctx, job->ID);
  if (!targets) return failed(targets.error());
  // The job is returned with a full list of its targets, read after the retry, so the caller sees
  // the new state of the retried one next to the others.
  retried->Targets = std::move(*targets);
  shared::AuditLifecycleOutcome(ctx, audit, "print job target retry completed", std::optional<Error>(),
                                {{"print_job_id", logging::MaskID(job_id)},
                                 {"target_count", static_cast<std::int64_t>(retried->Targets.size())}});
  return retried;
}

// ---------------------------------------------------------------------------------------------
// the site's printers

Result<Printer> Service::edgePrinterForOperator(const Context& ctx, std::string_view restaurant_id,
                                                std::string_view printer_id) {
  // The printer is loaded by its id alone, so the restaurant has to be compared afterwards. A
  // printer of another restaurant is answered with "forbidden".
  NORVA_TRY(Printer printer, repo_->GetReceiptPrinter(ctx, TrimSpace(printer_id)));
  if (printer.RestaurantID != restaurant_id) return Fail(kErrForbidden);
  return printer;
}

// Keeps the rule that an active route does not point to a printer being switched off, since jobs
// would go on being queued for it. Inactive routes do not count. It must run in the transaction of
// the change, so it takes that transaction's context.
Status Service::ensureNoActiveRoutesForPrinter(const Context& ctx, std::string_view restaurant_id,
                                               std::string_view printer_id) {
  NORVA_TRY(std::vector<PrintRoute> routes, repo_->ListPrintRoutes(ctx, restaurant_id));
  for (const PrintRoute& route : routes) {
    if (route.IsActive && route.PrinterID == printer_id) {
      return Fail(kErrDomainInvariantViolation, "printer has active print routes; disable routes first");
    }
  }
  return Ok();
}

// Writes the printer as stored into the outbox. The caller passes the transaction's context, so
// that the event and the change commit together; with another context a rollback could leave an
// event for a change that did not happen.
Status Service::emitEdgePrinterUpserted(const Context& ctx, const Printer& p, const shared::CommandMeta& meta) {
  // The event carries the full printer and not just the changed fields. BaseRevision is the cloud
  // version that the edit was made on, and each event gets a mutation id of its own.
  const EdgePrinterUpsertedEvent event{.ID = p.ID,
                                       .RestaurantID = p.RestaurantID,
                                       .NodeDeviceID = shared::EffectiveNodeDeviceID(meta),
                                       .Name = p.Name,
                                       .Type = p.Type,
                                       .Address = p.Address,
                                       .Port = p.Port,
                                       .Codepage = p.Codepage,
                                       .PaperCutType = p.PaperCutType,
                                       .CPL = p.CPL,
                                       .IsActive = p.IsActive,
                                       .BaseRevision = p.CloudVersion,
                                       .MutationID = ids_->NewID(),
                                       .UpdatedAt = shared::DBTime(Now())};
  return shared::WriteOutbox(ctx, *repo_, *ids_, *clock_,
                             shared::OutboxWrite{.Meta = meta,
                                                 .RestaurantID = p.RestaurantID,
                                                 .AggregateType = "ReceiptPrinter",
                                                 .AggregateID = p.ID,
                                                 .EventType = "EdgePrinterUpserted",
                                                 .Payload = shared::EncodePayload(event)});
}

// The common frame of the printer writes: refuse a repeated command, resolve the operator, run the
// change, write the event. All steps use the transaction's context, and an error from one of them
// skips the rest. The caller's outcome word is set to "denied" here or to "rejected" inside the
// change.
Result<Printer> Service::writeEdgePrinter(const Context& ctx, const shared::CommandMeta& meta,
                                          std::string_view permission, std::string_view* outcome,
                                          const std::function<Result<Printer>(const Context&, const Operator&)>& change) {
  return tx_->WithinTx(ctx, [&](const Context& c) -> Result<Printer> {
    // Comes first, so that a command sent twice stops before it can make a second printer or a
    // second event.
    NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(c, *repo_, meta.CommandID));
    auto op_or = operatorFor(c, meta, permission);
    if (!op_or) {
      *outcome = "denied";
      return Fail(op_or.error());
    }
    const Operator& op = *op_or;
    NORVA_TRY(Printer stored, change(c, op));
    NORVA_TRY_VOID(emitEdgePrinterUpserted(c, stored, meta));
    return stored;
  });
}

// Needs only the view permission. The read is audited at trace level on entry, and a failed read
// is reported with a count of 0.
Result<std::vector<Printer>> Service::ListRoutingPrintersAsOperator(const Context& ctx,
                                                                    const shared::CommandMeta& meta) {
  const shared::Audit audit = PrintAudit("print_routing.printer_list", "receipt_printer", "", "read", meta);
  shared::AuditTrace(ctx, audit, "print routing printers list requested");
  auto op = operatorFor(ctx, meta, kRoutingView);
  if (!op) {
    shared::AuditOutcome(ctx, audit, "print routing printers list denied", std::optional<Error>(op.error()));
    return Fail(op.error());
  }
  auto printers = repo_->ListAllReceiptPrinters(ctx, op->RestaurantID);
  const std::int64_t count = printers ? static_cast<std::int64_t>(printers->size()) : 0;
  shared::AuditOutcome(ctx, audit, "print routing printers list completed", printers,
                       {{"printer_count", count}, {"restaurant_id", logging::MaskID(op->RestaurantID)}});
  return printers;
}

// Creates a printer that belongs to the operator's restaurant and originates at the edge. Both are
// set here and not taken from the command.
Result<Printer> Service::CreateEdgePrinterAsOperator(const Context& ctx, const EdgePrinterCommand& cmd) {
  const shared::CommandMeta& meta = cmd;
  // Not const, because the printer's id is unknown until it is stored; it is filled in below for
  // the final audit record.
  shared::Audit audit = PrintAudit("edge_printer.create", "receipt_printer", "", "write", meta);
  shared::AuditAttempt(ctx, audit, "edge printer create requested", {{"printer_type", Lower(cmd.Type)}});
  // "completed" means only that the write was neither denied nor rejected. A repeated command or a
  // storage error leaves the word as it is, and the error in the result tells the failure. The
  // view refers to string literals, so it stays valid after the lambda returns.
  std::string_view outcome = "completed";
  Result<Printer> result = writeEdgePrinter(ctx, meta, kRoutingManage, &outcome, [&](const Context& c, const Operator& op) -> Result<Printer> {
    Printer p;
    p.ID = ids_->NewID();
    p.RestaurantID = op.RestaurantID;
    p.Name = std::string(TrimSpace(cmd.Name));
    p.Type = Lower(cmd.Type);
    p.Address = std::string(TrimSpace(cmd.Address));
    p.Port = cmd.Port;
    p.Codepage = Lower(cmd.Codepage);
    p.PaperCutType = Lower(cmd.PaperCutType);
    // A width of 0 means "not given" and takes the default. An empty cut type likewise becomes a
    // partial cut, while a blank code page is left for the validation to judge.
    p.CPL = cmd.CPL == 0 ? kDefaultPrinterCPL : cmd.CPL;
    if (p.PaperCutType.empty()) p.PaperCutType = kPaperCutPartial;
    p.IsActive = true;
    p.Origin = kPrinterOriginEdge;
    // Validates the trimmed and filled-in printer, the same values that would be stored. A
    // rejection returns from the transaction before anything is written.
    if (Status valid = ValidateEdgePrinter(p); !valid) {
      outcome = "rejected";
      return Fail(valid.error());
    }
    return repo_->CreateEdgeReceiptPrinter(c, p, shared::DBTime(Now()));
  });
  // Denied and rejected requests end here with their own wording, apart from the record for a
  // write that was carried out or failed on the way.
  if (outcome != "completed") {
    shared::AuditOutcome(ctx, audit, "edge printer create " + std::string(outcome), result);
    return result;
  }
  std::vector<logging::Attr> attrs;
  if (result) {
    audit.DataObjectID = result->ID;
    attrs = {{"printer_id", logging::MaskID(result->ID)}, {"printer_type", result->Type}};
  }
  shared::AuditLifecycleOutcome(ctx, audit, "edge printer create completed", result, std::move(attrs));
  return result;
}

// Changes only the fields that the command carries and keeps the others as stored. The merged
// printer is validated as a whole, so a new type has to fit the old address as well.
Result<Printer> Service::UpdateEdgePrinterAsOperator(const Context& ctx, std::string_view printer_id,
                                                     const UpdateEdgePrinterCommand& cmd) {
  const shared::CommandMeta& meta = cmd;
  const shared::Audit audit = PrintAudit("edge_printer.update", "receipt_printer", printer_id, "write", meta);
  shared::AuditAttempt(ctx, audit, "edge printer update requested", {{"is_active_changed", cmd.IsActive.has_value()}});
  std::string_view outcome = "completed";
  Result<Printer> result = writeEdgePrinter(ctx, meta, kRoutingManage, &outcome, [&](const Context& c, const Operator& op) -> Result<Printer> {
    NORVA_TRY(Printer p, edgePrinterForOperator(c, op.RestaurantID, printer_id));
    if (cmd.Name) p.Name = std::string(TrimSpace(*cmd.Name));
    if (cmd.Type) p.Type = Lower(*cmd.Type);
    if (cmd.Address) p.Address = std::string(TrimSpace(*cmd.Address));
    // A missing port keeps the old one, so a command cannot remove a port this way; switching the
    // printer to USB does.
    if (cmd.Port) p.Port = cmd.Port;
    if (cmd.CPL) p.CPL = *cmd.CPL;
    if (cmd.Codepage) p.Codepage = Lower(*cmd.Codepage);
    if (cmd.PaperCutType) p.PaperCutType = Lower(*cmd.PaperCutType);
    if (cmd.IsActive) {
      // Checked only when the command switches the printer off. Switching it on, or leaving the
      // flag out, is possible with active routes in place.
      if (!*cmd.IsActive) NORVA_TRY_VOID(ensureNoActiveRoutesForPrinter(c, op.RestaurantID, p.ID));
      p.IsActive = *cmd.IsActive;
    }
    // A USB printer is reached through its physical binding: a manual address goes.
    if (p.Type == kPrinterTypeUSB) {
      // Has to happen before the validation, which refuses a USB printer with an address or port.
      // A network printer on port 9100 switched to USB would otherwise fail on its own old values.
      p.Address.clear();
      p.Port.reset();
    }
    if (Status valid = ValidateEdgePrinter(p); !valid) {
      outcome = "rejected";
      return Fail(valid.error());
    }
    return repo_->UpdateEdgeReceiptPrinter(c, p, shared::DBTime(Now()));
  });
  // The lambda has set the word by now, if it was going to: the transaction call returns only
  // after the change has run or was refused.
  if (outcome != "completed") {
    shared::AuditOutcome(ctx, audit, "edge printer update " + std::string(outcome), result);
    return result;
  }
  std::vector<logging::Attr> attrs;
  if (result) {
    attrs = {{"printer_id", logging::MaskID(result->ID)}, {"printer_type", result->Type}, {"is_active", result->IsActive}};
  }
  shared::AuditLifecycleOutcome(ctx, audit, "edge printer update completed", result, std::move(attrs));
  return result;
}

// Switches a printer off and keeps its record. The other fields are not validated, so a printer
// whose stored values no longer pass the checks can still be taken out of use.
Result<Printer> Service::DeactivateEdgePrinterAsOperator(const Context& ctx, std::string_view printer_id,
                                                         const shared::CommandMeta& meta) {
  const shared::Audit audit = PrintAudit("edge_printer.deactivate", "receipt_printer", printer_id, "write", meta);
  shared::AuditAttempt(ctx, audit, "edge printer deactivate requested");
  std::string_view outcome = "completed";
  Result<Printer> result = writeEdgePrinter(ctx, meta, kRoutingManage, &outcome, [&](const Context& c, const Operator& op) -> Result<Printer> {
    NORVA_TRY(Printer p, edgePrinterForOperator(c, op.RestaurantID, printer_id));
    // Runs after the printer is known to be the operator's own and before the flag changes; an
    // active route ends the transaction with an error.
    NORVA_TRY_VOID(ensureNoActiveRoutesForPrinter(c, op.RestaurantID, p.ID));
    p.IsActive = false;
    // Goes through the same update as an edit, so the event that follows reports the printer with
    // is_active off.
    return repo_->UpdateEdgeReceiptPrinter(c, p, shared::DBTime(Now()));
  });
  if (outcome != "completed") {
    shared::AuditOutcome(ctx, audit, "edge printer deactivate " + std::string(outcome), result);
    return result;
  }
  std::vector<logging::Attr> attrs;
  if (result) attrs = {{"printer_id", logging::MaskID(result->ID)}};
  shared::AuditLifecycleOutcome(ctx, audit, "edge printer deactivate completed", result, std::move(attrs));
  return result;
}

Result<std::vector<topology::SalesPoint>> Service::ListRoutingSalesPointsAsOperator(const Context& ctx,
                                                                                    const shared::CommandMeta& meta) {
  const shared::Audit audit = PrintAudit("print_routing.sales_point_list", "sales_point", "", "read", meta);
  shared::AuditTrace(ctx, audit, "print routing sales points list requested");
  // Cashiers opening a cash session choose their sales point from this list too.
  auto op = operatorFor(ctx, meta, "");
  if (op) {
    const auto& perms = op->Op.Permissions;
    // Either of the two permissions is enough. The session was resolved without one, so this test
    // is the only permission check on the list.
    const bool allowed = std::find(perms.begin(), perms.end(), kRoutingView) != perms.end() ||
                         std::find(perms.begin(), perms.end(), kCashSessionOpen) != perms.end();
    // Replaces the operator with an error, so that a missing permission and a missing session
    // share the audit and return below.
    if (!allowed) op = Fail(kErrForbidden, "permission " + std::string(kRoutingView) + " is required");
  }
  if (!op) {
    shared::AuditOutcome(ctx, audit, "print routing sales points list denied", std::optional<Error>(op.error()));
    return Fail(op.error());
  }
  auto points = repo_->ListSalesPoints(ctx, op->RestaurantID);
  const std::int64_t count = points ? static_cast<std::int64_t>(points->size()) : 0;
  shared::AuditOutcome(ctx, audit, "print routing sales points list completed", points,
                       {{"sales_point_count", count}, {"restaurant_id", logging::MaskID(op->RestaurantID)}});
  return points;
}

// Lists the sections for choosing a route's scope. Unlike the sales points, it needs the routing
// view permission, with no exception for cashiers.
Result<std::vector<topology::RestaurantSection>> Service::ListRoutingSectionsAsOperator(
    const Context& ctx, const shared::CommandMeta& meta) {
  const shared::Audit audit = PrintAudit("print_routing.section_list", "restaurant_section", "", "read", meta);
  shared::AuditTrace(ctx, audit, "print routing sections list requested");
  auto op = operatorFor(ctx, meta, kRoutingView);
  if (!op) {
    shared::AuditOutcome(ctx, audit, "print routing sections list denied", std::optional<Error>(op.error()));
    return Fail(op.error());
  }
  auto sections = repo_->ListRestaurantSections(ctx, op->RestaurantID);
  const std::int64_t count = sections ? static_cast<std::int64_t>(sections->size()) : 0;
  shared::AuditOutcome(ctx, audit, "print routing sections list completed", sections,
                       {{"section_count", count}, {"restaurant_id", logging::MaskID(op->RestaurantID)}});
  return sections;
}

// ---------------------------------------------------------------------------------------------
// print routes

Result<PrintRoute> Service::printRouteForOperator(const Context& ctx, std::string_view restaurant_id,
                                                  std::string_view route_id) {
  // Searches the routes of the operator's own restaurant and not the whole store. The id of
  // another restaurant's route is therefore "not found", where a foreign printer is "forbidden".
  NORVA_TRY(std::vector<PrintRoute> routes, repo_->ListPrintRoutes(ctx, restaurant_id));
  const std::string_view id = TrimSpace(route_id);
  for (PrintRoute& route : routes) {
    // The list is a local copy that ends with this call, so the route can be moved out of it.
    if (route.ID == id) return std::move(route);
  }
  return Fail(kErrNotFound);
}

// Checks that the route's printer and its scope exist, are active and belong to the route's
// restaurant. Create and update run it on the finished route, after trimming and after a
// restaurant route has lost its scope id.
Status Service::validatePrintRoute(const Context& ctx, const PrintRoute& route) {
  if (TrimSpace(route.PrinterID).empty()) return Fail(kErrInvalidDomainOperation, "printer_id is required");
  NORVA_TRY(Printer printer, repo_->GetReceiptPrinter(ctx, route.PrinterID));
  if (printer.RestaurantID != route.RestaurantID || !printer.IsActive) {
    return Fail(kErrInvalidDomainOperation, "printer is inactive or belongs to another restaurant");
  }
  const std::string scope_id = route.ScopeID.value_or("");
  // The restaurant itself is the scope, so there is no further record to look up. The two other
  // scope types need an id.
  if (route.ScopeType == kScopeRestaurant) return Ok();
  if (route.ScopeType == kScopeSalesPoint) {
    if (TrimSpace(scope_id).empty()) return Fail(kErrInvalidDomainOperation, "sales_point scope_id is required");
    NORVA_TRY(topology::SalesPoint point, repo_->GetSalesPoint(ctx, scope_id));
    if (point.RestaurantID != route.RestaurantID || !point.IsActive) {
      return Fail(kErrInvalidDomainOperation, "sales point is inactive or belongs to another restaurant");
    }
    return Ok();
  }
  if (route.ScopeType == kScopeSection) {
    if (TrimSpace(scope_id).empty()) return Fail(kErrInvalidDomainOperation, "section scope_id is required");
    NORVA_TRY(topology::RestaurantSection section, repo_->GetRestaurantSection(ctx, scope_id));
    if (section.RestaurantID != route.RestaurantID || !section.IsActive) {
      return Fail(kErrInvalidDomainOperation, "section is inactive or belongs to another restaurant");
    }
    // A section must be a hall section or a kitchen workshop to carry a route; another mode is
    // refused even if the section is active and in the right restaurant.
    if (section.Mode != topology::kSectionModeHallSection && section.Mode != topology::kSectionModeKitchenWorkshop) {
      return Fail(kErrInvalidDomainOperation, "print route section must be hall_section or kitchen_workshop");
    }
    return Ok();
  }
  // Reached by a scope type that matches none of the three, a blank one included.
  return Fail(kErrInvalidDomainOperation, "unsupported print route scope_type " + route.ScopeType);
}

// Decides what the outbox says about a route change. A route that is now in a section is reported
// as stored; a route that has left one is reported with its old section. A change that touches no
// section writes nothing and succeeds.
Status Service::emitSectionPrintRoute(const Context& ctx, const PrintRouteChange& change,
                                      const shared::CommandMeta& meta) {
  PrintRoute reported;
  if (change.Stored.ScopeType == kScopeSection) {
    reported = change.Stored;
  } else if (change.Previous && change.Previous->ScopeType == kScopeSection) {
    // The route left its section: the section is told that it no longer prints there.
    reported = *change.Previous;
    // If route r1 moves from section s1 to the whole restaurant, the event names r1 and s1 as
    // inactive, with the time of the change. Without it the receiver would go on showing r1 in s1.
    // A move from s1 to s2 gives one event, which names s2.
    reported.IsActive = false;
    reported.UpdatedAt = change.Stored.UpdatedAt;
  } else {
    return Ok();
  }
  // Guards the dereference of the scope id below. The error reaches the caller's transaction, so a
  // section route without a section is not stored either.
  if (!reported.ScopeID) return Fail(kErrInvalidDomainOperation, "section print route has no section");
  // A copy, since the caller's meta is const and still supplies the node device id below.
  shared::CommandMeta event_meta = meta;
  event_meta.CommandID.clear();  // the event gets a command id of its own
  const SectionPrintRouteUpserted event{.ID = reported.ID,
                                        .RestaurantID = reported.RestaurantID,
                                        .NodeDeviceID = shared::EffectiveNodeDeviceID(meta),
                                        .SectionID = *reported.ScopeID,
                                        .PrinterID = reported.PrinterID,
                                        .Origin = reported.Origin,
                                        .IsActive = reported.IsActive,
                                        .UpdatedAt = shared::DBTime(reported.UpdatedAt)};
  return shared::WriteOutbox(ctx, *repo_, *ids_, *clock_,
                             shared::OutboxWrite{.Meta = event_meta,
                                                 .RestaurantID = reported.RestaurantID,
                                                 .AggregateType = "SectionPrintRoute",
                                                 .AggregateID = reported.ID,
                                                 .EventType = "SectionPrintRouteUpserted",
                                                 .Payload = shared::EncodePayload(event)});
}

// Needs only the view permission; the result is limited to the restaurant of the operator's
// session.
Result<std::vector<PrintRoute>> Service::ListPrintRoutesAsOperator(const Context& ctx,
                                                                   const shared::CommandMeta& meta) {
  const shared::Audit audit = PrintAudit("print_route.list", "print_route", "", "read", meta);
  shared::AuditTrace(ctx, audit, "print routes list requested");
  auto op = operatorFor(ctx, meta, kRoutingView);
  if (!op) {
    shared::AuditOutcome(ctx, audit, "print routes list denied", std::optional<Error>(op.error()));
    return Fail(op.error());
  }
  auto routes = repo_->ListPrintRoutes(ctx, op->RestaurantID);
  const std::int64_t count = routes ? static_cast<std::int64_t>(routes->size()) : 0;
  shared::AuditOutcome(ctx, audit, "print routes list completed", routes,
                       {{"route_count", count}, {"restaurant_id", logging::MaskID(op->RestaurantID)}});
  return routes;
}

// Builds the route, validates it and then stores it together with its section event. The lookups
// of the validation run before the transaction opens, so a rejected route does not start one.
Result<PrintRoute> Service::CreatePrintRouteAsOperator(const Context& ctx, const PrintRouteCommand& cmd) {
  const shared::CommandMeta& meta = cmd;
  shared::Audit audit = PrintAudit("print_route.create", "print_route", "", "write", meta);
  shared::AuditAttempt(ctx, audit, "print route create requested",
                       {{"scope_type", std::string(TrimSpace(cmd.ScopeType))},
                        {"scope_id", logging::MaskID(cmd.ScopeID)},
                        {"printer_id", logging::MaskID(cmd.PrinterID)}});
  auto op = operatorFor(ctx, meta, kRoutingManage);
  if (!op) {
    shared::AuditOutcome(ctx, audit, "print route create denied", std::optional<Error>(op.error()));
    return Fail(op.error());
  }
  const Time now = Now();
  PrintRoute route{.ID = ids_->NewID(),
                   .RestaurantID = op->RestaurantID,
                   .ScopeType = std::string(TrimSpace(cmd.ScopeType)),
                   .ScopeID = NonBlank(cmd.ScopeID),
                   .PrinterID = std::string(TrimSpace(cmd.PrinterID)),
                   .IsRequired = cmd.IsRequired.value_or(true),
                   .SortOrder = cmd.SortOrder,
                   .Origin = kRouteOriginEdgeOverride,
                   .IsActive = true,
                   .CreatedAt = now,
                   .UpdatedAt = now};
  // A restaurant route has no scope id. One sent along is dropped, so it cannot end up stored
  // where nothing would check it.
  if (route.ScopeType == kScopeRestaurant) route.ScopeID.reset();
  // Set before the validation, so that a rejected create is audited under the id that it would
  // have had.
  audit.DataObjectID = route.ID;
  if (Status valid = validatePrintRoute(ctx, route); !valid) {
    shared::AuditOutcome(ctx, audit, "print route create rejected", std::optional<Error>(valid.error()));
    return Fail(valid.error());
  }
  const std::string audit_id = ids_->NewID();
  Result<PrintRoute> stored = tx_->WithinTx(ctx, [&](const Context& c) -> Result<PrintRoute> {
    // The change holds the stored route and, where there was one, the route before it. The event
    // step compares the two, and if it fails the new route is rolled back with it.
    NORVA_TRY(PrintRouteChange change, repo_->CreatePrintRoute(c, route, audit_id, op->EmployeeID, now));
    NORVA_TRY_VOID(emitSectionPrintRoute(c, change, meta));
    return std::move(change.Stored);
  });
  shared::AuditLifecycleOutcome(ctx, audit, "print route create completed", stored,
                                {{"scope_type", route.ScopeType}, {"printer_id", logging::MaskID(route.PrinterID)}});
  return stored;
}

// Lays the given fields over the stored route and validates the result as a whole. Even a change
// of the sort order alone is refused if the route's printer has become inactive in the meantime.
Result<PrintRoute> Service::UpdatePrintRouteAsOperator(const Context& ctx, std::string_view route_id,
                                                       const UpdatePrintRouteCommand& cmd) {
  const shared::CommandMeta& meta = cmd;
  const shared::Audit audit = PrintAudit("print_route.update", "print_route", route_id, "write", meta);
  shared::AuditAttempt(ctx, audit, "print route update requested",
                       {{"scope_type_changed", cmd.ScopeType.has_value()},
                        {"scope_id_changed", cmd.ScopeID.has_value()},
                        {"printer_id_changed", cmd.PrinterID.has_value()},
                        {"is_required_changed", cmd.IsRequired.has_value()},
                        {"sort_order_changed", cmd.SortOrder.has_value()},
                        {"is_active_changed", cmd.IsActive.has_value()}});
  auto op = operatorFor(ctx, meta, kRoutingManage);
  if (!op) {
    shared::AuditOutcome(ctx, audit, "print route update denied", std::optional<Error>(op.error()));
    return Fail(op.error());
  }
  auto found = printRouteForOperator(ctx, op->RestaurantID, route_id);
  if (!found) {
    shared::AuditOutcome(ctx, audit, "print route update failed", std::optional<Error>(found.error()));
    return Fail(found.error());
  }
  PrintRoute route = std::move(*found);
  if (cmd.ScopeType) route.ScopeType = std::string(TrimSpace(*cmd.ScopeType));
  // A given but blank id clears the scope. For a section or sales point route the validation then
  // refuses it; for a restaurant route that is the wanted state.
  if (cmd.ScopeID) route.ScopeID = NonBlank(*cmd.ScopeID);
  if (cmd.PrinterID) route.PrinterID = std::string(TrimSpace(*cmd.PrinterID));
  if (cmd.IsRequired) route.IsRequired = *cmd.IsRequired;
  if (cmd.SortOrder) route.SortOrder = *cmd.SortOrder;
  if (cmd.IsActive) route.IsActive = *cmd.IsActive;
  // Runs after both scope fields are merged, so that a change of type to restaurant also drops the
  // id that the stored route still had.
  if (route.ScopeType == kScopeRestaurant) route.ScopeID.reset();
  // An edit at the site marks the route as an edge override, whatever its origin was before.
  route.Origin = kRouteOriginEdgeOverride;
  const Time now = Now();
  route.UpdatedAt = now;
  if (Status valid = validatePrintRoute(ctx, route); !valid) {
    shared::AuditOutcome(ctx, audit, "print route update rejected", std::optional<Error>(valid.error()));
    return Fail(valid.error());
  }
  const std::string audit_id = ids_->NewID();
  Result<PrintRoute> stored = tx_->WithinTx(ctx, [&](const Context& c) -> Result<PrintRoute> {
    // The change returns the previous route as well, which is how the event step notices that the
    // route has left a section.
    NORVA_TRY(PrintRouteChange change, repo_->UpdatePrintRoute(c, route, audit_id, op->EmployeeID, now));
    NORVA_TRY_VOID(emitSectionPrintRoute(c, change, meta));
    return std::move(change.Stored);
  });
  std::vector<logging::Attr> attrs;
  // The attributes come from the stored route, so they exist only on success; a failure is audited
  // with its error alone.
  if (stored) {
    attrs = {{"scope_type", stored->ScopeType},
             {"printer_id", logging::MaskID(stored->PrinterID)},
             {"is_active", stored->IsActive}};
  }
  shared::AuditLifecycleOutcome(ctx, audit, "print route update completed", stored, std::move(attrs));
  return stored;
}

// Switches a route off without validating it. A route whose printer or section is already inactive
// can be taken out this way, while an update of the same route would be refused.
Result<PrintRoute> Service::DeactivatePrintRouteAsOperator(const Context& ctx, std::string_view route_id,
                                                           const shared::CommandMeta& meta) {
  const shared::Audit audit = PrintAudit("print_route.deactivate", "print_route", route_id, "write", meta);
  shared::AuditAttempt(ctx, audit, "print route deactivate requested");
  auto op = operatorFor(ctx, meta, kRoutingManage);
  if (!op) {
    shared::AuditOutcome(ctx, audit, "print route deactivate denied", std::optional<Error>(op.error()));
    return Fail(op.error());
  }
  // The repository call below is not given the restaurant, so this lookup is what ties the route
  // to the operator.
  auto found = printRouteForOperator(ctx, op->RestaurantID, route_id);
  if (!found) {
    shared::AuditOutcome(ctx, audit, "print route deactivate failed", std::optional<Error>(found.error()));
    return Fail(found.error());
  }
  const std::string audit_id = ids_->NewID();
  const Time now = Now();
  Result<PrintRoute> stored = tx_->WithinTx(ctx, [&](const Context& c) -> Result<PrintRoute> {
    // Uses the id of the route that was found and not the text from the request, which may carry
    // blanks.
    NORVA_TRY(PrintRouteChange change, repo_->DeactivatePrintRoute(c, found->ID, audit_id, op->EmployeeID, now));
    // Tells a section that its route has changed, in the same transaction. For a restaurant or
    // sales point route that was not in a section before, this does nothing.
    NORVA_TRY_VOID(emitSectionPrintRoute(c, change, meta));
    return std::move(change.Stored);
  });
  shared::AuditLifecycleOutcome(ctx, audit, "print route deactivate completed", stored);
  return stored;
}

}  // namespace norva::printing::app
