// The print worker's step of the printing service: claim one due target, render its document, send it
// and record the outcome; the reclaim of abandoned claims; and the test print, which takes the same
// road to the printer outside the queue.

#include <algorithm>
#include <chrono>
#include <string>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "backend/commandkit/audit.h"
#include "backend/printing/app/log_fields.h"
#include "backend/printing/app/print_contexts.h"
#include "backend/printing/app/print_failure.h"
#include "backend/printing/app/senders.h"
#include "backend/printing/app/service.h"
#include "backend/printing/app/test_page.h"
#include "common/platform/base/strings.h"
#include "common/platform/receipt/escpos/codepage.h"
#include "common/platform/receipt/escpos/escpos.h"

namespace norva::printing::app {

namespace service_worker {

using namespace domainerror;

logging::DataLogFields WorkerFields(std::string_view action, std::string_view result, std::string_view object,
                                    std::string_view object_id, std::string_view direction,
                                    std::string_view error_code = "") {
  return PrintLogFields("print.worker", action, result, object, object_id, direction, error_code);
}

// The printer settings for the encoder and the senders; a printer that fails its validation is the
// failure "PRINT_ROUTING_INVALID" / "PRINTER_NOT_FOUND".
Result<PrinterConfig> PrinterConfigFor(const Printer& printer, const Template* tmpl) {
  if (!Validate(printer)) return Fail(NewPrintFailure(kPrintRoutingInvalid, kReasonPrinterNotFound));
  PrinterConfig config;
  config.PrinterID = std::string(TrimSpace(printer.ID));
  config.Type = ToLowerASCII(TrimSpace(printer.Type));
  config.Address = std::string(TrimSpace(printer.Address));
  config.Port = static_cast<int>(printer.Port.value_or(0));
  config.CPL = static_cast<int>(printer.CPL);
  const std::string printer_class = tmpl ? std::string(TrimSpace(tmpl->PrinterClass)) : "";
  config.PrinterClass = printer_class.empty() ? std::string(kPrinterClassGeneric) : printer_class;
  config.Codepage = ToLowerASCII(TrimSpace(printer.Codepage));
  config.PaperCutType = ToLowerASCII(TrimSpace(printer.PaperCutType));
  return config;
}

// The ESC/POS bytes of the blocks for the printer; a character its code page cannot print is
// "PRINT_CODEPAGE_FAILED", any other encoder error "PRINT_PAYLOAD_RENDER_FAILED".
Result<std::string> Encode(const std::vector<receipt::Block>& blocks, const PrinterConfig& config) {
  Result<std::string> bytes = receipt::escpos::Render(blocks, config.RenderOptions());
  if (bytes) return bytes;
  if (Is(bytes.error(), receipt::escpos::kErrUnsupportedRune)) {
    return Fail(NewPrintFailure(kPrintCodepageFailed, kReasonCodepageFailed));
  }
  return Fail(NewPrintFailure(kPrintPayloadRenderFailed, kReasonRenderFailed));
}

std::chrono::seconds RetryDelay(std::int64_t attempts_before) {
  constexpr std::int64_t kLast = std::size(kPrintRetryDelays) - 1;
  return kPrintRetryDelays[std::clamp<std::int64_t>(attempts_before, 0, kLast)];
}

// A context for writing a step's outcome: the step's values, none of its deadline or cancellation, and
// a short deadline of its own.
std::pair<Context, CancelFunc> OutcomeContext(const Context& ctx) {
  return ctx.WithoutCancel().WithTimeout(kPrintOutcomeWriteLimit);
}

}  // namespace service_worker

using namespace service_worker;

Result<Template> Service::lookupTemplate(const Context& ctx, std::string_view restaurant_id,
                                         std::string_view document_type) {
  NORVA_TRY(std::vector<Template> templates, repo_->ListReceiptTemplates(ctx));
  return ChooseDefaultTemplate(templates, restaurant_id, document_type);
}

Status Service::renderAndSend(const Context& ctx, const PrintJob& job, const PrintJobTarget& target,
                              bool* reached_printer) {
  *reached_printer = false;
  const Time now = Now();
  if (target.ExpiresAt && now >= *target.ExpiresAt) return Fail(NewPrintFailure(kPrintExpired));

  logging::LogData(ctx, nullptr, logging::kLevelTrace, "receipt printer read requested",
                   {{"job_id", logging::MaskID(job.ID)}, {"target_id", logging::MaskID(target.ID)}},
                   WorkerFields("printer.read", "attempt", "receipt_printer", target.PrinterID, "read"));
  Result<Printer> printer = repo_->GetReceiptPrinter(ctx, target.PrinterID);
  if (!printer || !printer->IsActive || printer->RestaurantID != job.RestaurantID) {
    return Fail(NewPrintFailure(kPrintRoutingInvalid, kReasonPrinterNotFound));
  }

  logging::LogData(ctx, nullptr, logging::kLevelTrace, "receipt template read requested",
                   {{"job_id", logging::MaskID(job.ID)},
                    {"document_type", job.DocumentType},
                    {"restaurant_id", logging::MaskID(job.RestaurantID)}},
                   WorkerFields("receipt_template.read", "attempt", "receipt_template", "", "read"));
  Result<Template> tmpl = lookupTemplate(ctx, job.RestaurantID, job.DocumentType);
  if (!tmpl) return Fail(NewPrintFailure(kPrintTemplateNotConfigured, kReasonTemplateFailed));
  logging::LogData(ctx, nullptr, logging::kLevelDebug, "receipt template selected",
                   {{"job_id", logging::MaskID(job.ID)},
                    {"document_type", job.DocumentType},
                    {"printer_class", tmpl->PrinterClass}},
                   WorkerFields("receipt_template.read", "success", "receipt_template", tmpl->ID, "read"));

  if (!contexts_) return Fail(NewPrintFailure(kPrintPayloadRenderFailed, kReasonRenderFailed));
  // An earlier attempt may have put part of the document on paper: its bytes left before the send
  // failed, or its claim expired before its outcome was recorded. The recording stamped the target's
  // dispatch time then, and that stays through every later failed attempt, so each following send
  // prints as a copy. (A claim reclaimed before the stamp existed still shows its reason code.)
  const bool resent = target.DispatchedAt.has_value() || target.ReasonCode.value_or("") == kReasonLeaseExpired;
  Result<PrintContext> document =
      contexts_->BuildPrintContext(ctx, DocumentRef{job.DocumentType, job.SourceKind, job.SourceID, resent});
  if (!document) {
    // The failure code says only that the document could not be built; the log says which read failed.
    logging::LogData(ctx, nullptr, logging::kLevelWarn, "print context build failed",
                     {{"job_id", logging::MaskID(job.ID)},
                      {"target_id", logging::MaskID(target.ID)},
                      {"document_type", job.DocumentType},
                      {"source_kind", job.SourceKind},
                      {"source_id", logging::MaskID(job.SourceID)},
                      {"error", document.error().message()}},
                     WorkerFields("payload.render", "failed", "print_job", job.ID, "read", kPrintPayloadRenderFailed));
    return Fail(NewPrintFailure(kPrintPayloadRenderFailed, kReasonRenderFailed));
  }
  Result<std::vector<receipt::Block>> blocks = RenderPrintContext(tmpl->Content, *document);
  if (!blocks) return Fail(NewPrintFailure(kPrintTemplateRenderFailed, kReasonTemplateFailed));

  NORVA_TRY(PrinterConfig config, PrinterConfigFor(*printer, &*tmpl));
  config.TargetID = target.ID;
  // A document rendered as a copy (a re-send, or a reprint) already carries the mark.
  config.CopyMarked = resent || IsReprintSource(job.SourceKind);
  NORVA_TRY(std::string bytes, Encode(*blocks, config));
  logging::LogData(ctx, nullptr, logging::kLevelTrace, "print payload rendered",
                   {{"target_id", logging::MaskID(target.ID)},
                    {"block_count", static_cast<std::int64_t>(blocks->size())},
                    {"payload_bytes", static_cast<std::int64_t>(bytes.size())},
                    {"printer_type", config.Type}},
                   WorkerFields("payload.render", "success", "print_job", job.ID, "read"));

  const std::vector<logging::Attr> send_attrs = {{"job_id", logging::MaskID(job.ID)},
                                                 {"printer_id", logging::MaskID(target.PrinterID)},
                                                 {"payload_bytes", static_cast<std::int64_t>(bytes.size())}};
  logging::LogData(ctx, nullptr, logging::kLevelTrace, "print payload send requested", send_attrs,
                   WorkerFields("payload.send", "attempt", "print_job_target", target.ID, "transfer"));
  if (!sender_) return Fail(Error::New("print sender is not configured"));
  *reached_printer = true;
  NORVA_TRY_VOID(sender_->Send(ctx, config, bytes));
  logging::LogData(ctx, nullptr, logging::kLevelDebug, "print payload sent", send_attrs,
                   WorkerFields("payload.send", "success", "print_job_target", target.ID, "transfer"));
  return Ok();
}

Status Service::recordTargetAttemptFailure(const Context& ctx, const PrintJob& job, const PrintJobTarget& target,
                                           const Error& err) {
  const Time now = Now();
  const PrintLease lease{target.LockedBy.value_or(""), target.LockedAt.value_or(Time{})};
  const PrintFailure* failure = As<PrintFailure>(err);
  // Part of the document may be on paper: the stamp marks the target's next sends as copies. It is
  // written whoever holds the target now, since the paper is there either way.
  if (failure && failure->MayHavePrinted) {
    NORVA_TRY_VOID(repo_->SetPrintJobTargetDispatchedAt(ctx, target.ID, now, now));
  }
  std::string reason;
  if (failure) {
    reason = failure->ReasonCode();
    NORVA_TRY_VOID(repo_->SetPrintJobTargetReasonCode(ctx, target.ID, lease, reason, now));
  }
  const std::int64_t attempts = target.Attempts + 1;
  const bool final = reason == kPrintExpired || attempts >= target.MaxAttempts;
  const std::string status = final ? kPrintFailed : kPrintPending;
  std::optional<Time> next;
  if (!final) next = now + RetryDelay(target.Attempts);

  logging::LogData(ctx, nullptr, logging::kLevelWarn, "print job target attempt failed",
                   {{"job_id", logging::MaskID(job.ID)},
                    {"printer_id", logging::MaskID(target.PrinterID)},
                    {"document_type", job.DocumentType},
                    {"source_kind", job.SourceKind},
                    {"source_id", logging::MaskID(job.SourceID)},
                    {"attempts", attempts},
                    {"max_attempts", target.MaxAttempts},
                    {"next_attempt_at", next ? shared::DBTime(*next) : std::string()},
                    {"status", status},
                    {"reason_code", reason},
                    {"target_id", logging::MaskID(target.ID)}},
                   WorkerFields("print_job_target.mark_failed_attempt", "rejected", "print_job_target", target.ID,
                                "write", failure ? failure->Code : ""));
  NORVA_TRY(bool recorded,
            repo_->MarkPrintJobTargetFailedAttempt(ctx, target.ID, lease, attempts, status, next, err.message(), now));
  if (!recorded) {
    // An operator retried or a cancellation took the target while it was being sent: theirs stands.
    logging::LogData(ctx, nullptr, logging::kLevelInfo, "print job target outcome dropped",
                     {{"job_id", logging::MaskID(job.ID)}},
                     WorkerFields("print_job_target.mark_failed_attempt", "skipped", "print_job_target", target.ID,
                                  "write"));
  }
  return Ok();
}

Status Service::maybeConfirmCheckPrint(const Context& ctx, std::string_view job_id) {
  NORVA_TRY(PrintJob job, repo_->GetPrintJob(ctx, job_id));
  if (job.Status != kPrintSucceeded || IsReprintSource(job.SourceKind)) return Ok();
  std::string check_id;
  if (job.DocumentType == kDocumentTicket) {
    NORVA_TRY(check_id, repo_->GetTicketUnitCheckID(ctx, job.SourceID));
  } else if (job.DocumentType == kDocumentCheckNonfiscal) {
    check_id = job.SourceID;
  } else {
    return Ok();
  }
  // Until checkout attaches its confirmation, a check's prints are recorded but not confirmed.
  if (!check_prints_) return Ok();
  NORVA_TRY_VOID(check_prints_->MarkCheckPrintConfirmedIfReady(ctx, check_id, Now()));
  return Ok();
}

Result<bool> Service::ProcessNextPrintJob(const Context& ctx, std::string_view worker_id) {
  const Time now = Now();
  logging::LogData(ctx, nullptr, logging::kLevelTrace, "print job target claim requested",
                   {{"worker_id", std::string(worker_id)}, {"now", shared::DBTime(now)}},
                   WorkerFields("print_job_target.claim", "attempt", "print_job_target", "", "read"));
  Result<ClaimedPrintTarget> claimed = repo_->ClaimDuePrintJobTarget(ctx, worker_id, now);
  if (!claimed) {
    if (Is(claimed.error(), kErrNotFound)) return false;
    return Fail(claimed.error());
  }
  const PrintJob& job = claimed->Job;
  const PrintJobTarget& target = claimed->Target;
  logging::LogData(ctx, nullptr, logging::kLevelDebug, "print job target claimed",
                   {{"worker_id", std::string(worker_id)},
                    {"job_id", logging::MaskID(job.ID)},
                    {"printer_id", logging::MaskID(target.PrinterID)},
                    {"document_type", job.DocumentType},
                    {"source_kind", job.SourceKind},
                    {"source_id", logging::MaskID(job.SourceID)},
                    {"attempts", target.Attempts}},
                   WorkerFields("print_job_target.claim", "success", "print_job_target", target.ID, "write"));

  bool reached_printer = false;
  Status sent = renderAndSend(ctx, job, target, &reached_printer);
  // The outcome is written on a deadline of its own, so a send that used up the step still records it.
  auto [outcome_ctx, cancel_outcome] = OutcomeContext(ctx);
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel_outcome};
  // Whatever the step recorded, those waiting for a document's print look again.
  struct NotifyOnExit {
    Notifier* n;
    ~NotifyOnExit() { n->Notify(); }
  } notify_on_exit{outcomes_.get()};
  if (!sent) {
    NORVA_TRY_VOID(recordTargetAttemptFailure(outcome_ctx, job, target, sent.error()));
    if (reached_printer) {
      // The printer (or its link) failed: its other documents wait out the same back-off, so the
      // claim, which serves the printer whose id sorts first, takes the other printers' meanwhile
      // instead of spending a step on each of this one's.
      const Time now = Now();
      NORVA_TRY(std::int64_t deferred, repo_->DeferDuePrintJobTargetsOfPrinter(outcome_ctx, target.PrinterID, target.ID,
                                                                               now + RetryDelay(target.Attempts), now));
      if (deferred > 0) {
        logging::LogData(outcome_ctx, nullptr, logging::kLevelInfo, "print job targets of a failed printer deferred",
                         {{"printer_id", logging::MaskID(target.PrinterID)}, {"deferred", deferred}},
                         WorkerFields("print_job_target.defer", "success", "receipt_printer", target.PrinterID,
                                      "write"));
      }
    }
    return true;
  }
  const std::int64_t attempts = target.Attempts + 1;
  const PrintLease lease{target.LockedBy.value_or(""), target.LockedAt.value_or(Time{})};
  NORVA_TRY(bool recorded, repo_->MarkPrintJobTargetSucceeded(outcome_ctx, target.ID, lease, attempts, Now()));
  if (!recorded) {
    logging::LogData(outcome_ctx, nullptr, logging::kLevelInfo, "print job target outcome dropped",
                     {{"job_id", logging::MaskID(job.ID)}},
                     WorkerFields("print_job_target.mark_succeeded", "skipped", "print_job_target", target.ID,
                                  "write"));
    return true;
  }
  NORVA_TRY_VOID(maybeConfirmCheckPrint(outcome_ctx, job.ID));
  logging::LogData(outcome_ctx, nullptr, logging::kLevelInfo, "print job target succeeded",
                   {{"job_id", logging::MaskID(job.ID)},
                    {"printer_id", logging::MaskID(target.PrinterID)},
                    {"document_type", job.DocumentType},
                    {"source_kind", job.SourceKind},
                    {"source_id", logging::MaskID(job.SourceID)},
                    {"attempts", attempts}},
                   WorkerFields("print_job_target.mark_succeeded", "success", "print_job_target", target.ID, "write"));
  return true;
}

Result<std::int64_t> Service::ReclaimStalePrintJobTargets(const Context& ctx, Time locked_before) {
  NORVA_TRY(std::vector<PrintJobTarget> stale, repo_->ListStaleProcessingPrintJobTargets(ctx, locked_before));
  std::int64_t reclaimed = 0;
  for (const PrintJobTarget& target : stale) {
    NORVA_TRY(PrintJob job, repo_->GetPrintJob(ctx, target.PrintJobID));
    logging::LogData(ctx, nullptr, logging::kLevelWarn, "print job target lease expired",
                     {{"job_id", logging::MaskID(job.ID)},
                      {"locked_by", target.LockedBy.value_or("")},
                      {"locked_at", target.LockedAt ? shared::DBTime(*target.LockedAt) : std::string()}},
                     WorkerFields("print_job_target.reclaim", "rejected", "print_job_target", target.ID, "write",
                                  kPrintLeaseExpired));
    // Nobody knows how far the send got: it may have printed.
    NORVA_TRY_VOID(recordTargetAttemptFailure(ctx, job, target,
                                              NewPrintFailure(kPrintLeaseExpired, kReasonLeaseExpired, true)));
    ++reclaimed;
  }
  return reclaimed;
}

Status Service::TestPrintPrinterAsOperator(const Context& ctx, std::string_view printer_id,
                                           const shared::CommandMeta& meta) {
  const shared::Audit audit{.Operation = "edge.print",
                            .Action = "edge_printer.test_print",
                            .DataObject = "receipt_printer",
                            .DataObjectID = std::string(printer_id),
                            .DataDirection = "transfer",
                            .Meta = meta};
  shared::AuditAttempt(ctx, audit, "edge printer test print requested");
  auto op = operatorFor(ctx, meta, "pos.print_routing.manage");
  if (!op) {
    shared::AuditOutcome(ctx, audit, "edge printer test print denied", std::optional<Error>(op.error()));
    return Fail(op.error());
  }
  auto printer = edgePrinterForOperator(ctx, op->RestaurantID, printer_id);
  if (printer && !printer->IsActive) {
    printer = Fail(kErrInvalidDomainOperation, "printer is inactive");
    shared::AuditOutcome(ctx, audit, "edge printer test print rejected", std::optional<Error>(printer.error()));
    return Fail(printer.error());
  }
  Status printed = [&]() -> Status {
    NORVA_TRY(Printer p, printer);
    NORVA_TRY(PrinterConfig config, PrinterConfigFor(p, nullptr));
    NORVA_TRY(std::string bytes, Encode(TestPrintBlocks(config.Codepage), config));
    if (!sender_) return Fail(Error::New("print sender is not configured"));
    return sender_->Send(ctx, config, bytes);
  }();
  std::vector<logging::Attr> attrs = {{"printer_id", logging::MaskID(printer_id)}};
  if (printer) {
    attrs.push_back({"printer_type", printer->Type});
    attrs.push_back({"codepage", printer->Codepage});
  }
  shared::AuditLifecycleOutcome(ctx, audit, "edge printer test print completed", ErrorOf(printed), std::move(attrs));
  return printed;
}

}  // namespace norva::printing::app
