#pragma once
// Document print contexts: before a print target is rendered, the job's document becomes the print
// context record of its kind, read from the stores that own it (prechecks and checks from their stored
// precheck snapshot, entrance tickets, kitchen service tickets, cash session reports). Builds only
// read; they take no lock, so a build may see a document between two of its changes.

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/platform/clock/clock.h"
#include "backend/printing/app/context_repository.h"
#include "backend/printing/domain/print_job.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/receipt/engine/print_context.h"
#include "common/platform/receipt/ir/blocks.h"

namespace norva::printing::app {

using receipt::engine::CashSessionReportPrintContext;
using receipt::engine::KitchenServicePrintContext;
using receipt::engine::PrecheckPrintContext;
using receipt::engine::ServiceTicketPrintContext;

// What a print job names of its document.
struct DocumentRef {
  std::string DocumentType;
  std::string SourceKind;
  std::string SourceID;
  // A re-send of a target whose earlier attempt may have printed (its outcome was never recorded):
  // the document prints with the copy marker, whatever its kind.
  bool Resent = false;
};

// The context of one document, of the record its document type prints.
using PrintContext = std::variant<PrecheckPrintContext, ServiceTicketPrintContext, KitchenServicePrintContext,
                                  CashSessionReportPrintContext>;

// The document id and whether it prints as a copy. A source kind ending in "_reprint" has a source id
// of the document id, "|" and the reprint's command id, both not blank; anything else there is the
// domain-invariant error "reprint job source is invalid". Other kinds: the source id, no copy.
struct ReprintSourceResult {
  std::string DocumentID;
  bool Copy = false;
};
Result<ReprintSourceResult> ReprintSource(const DocumentRef& ref);

// day.month.year hour:minute:second of the instant in the named zone (trimmed; UTC when it cannot be
// loaded), empty for the zero time: 05.03.2025 14:07:09.
std::string FormatPrintTimestamp(Time t, std::string_view zone_name);
// The first text that is not blank, trimmed; empty when there is none.
std::string FirstNonEmpty(std::initializer_list<std::string_view> texts);

class ContextBuilder {
 public:
  ContextBuilder(std::shared_ptr<PrintContextRepository> repo, std::shared_ptr<const clock::Clock> clock);

  // The context for the document: "precheck", "check_nonfiscal" and "ticket" as copies for reprints,
  // "kitchen_service", "report"; every kind as a copy when the reference is a re-send; any other type is the invalid-operation error "unsupported print job
  // document type <type>". Every read error ends the build with that error.
  Result<PrintContext> BuildPrintContext(const Context& ctx, const DocumentRef& ref) const;

  Result<PrecheckPrintContext> BuildPrecheckContext(const Context& ctx, std::string_view precheck_id, bool copy) const;
  Result<PrecheckPrintContext> BuildCheckContext(const Context& ctx, std::string_view check_id, bool copy) const;
  Result<ServiceTicketPrintContext> BuildTicketContext(const Context& ctx, std::string_view ticket_unit_id,
                                                       bool copy) const;
  Result<KitchenServicePrintContext> BuildKitchenServiceContext(const Context& ctx,
                                                                std::string_view kitchen_ticket_id) const;
  Result<CashSessionReportPrintContext> BuildReportContext(const Context& ctx, std::string_view cash_session_id) const;

 private:
  struct Header {
    reference::Restaurant restaurant;
    staff::Shift shift;
    std::string cashier_name;
  };

  // The restaurant and staff shift (either read error fails the build, named with the record read
  // for: "order" and its id) and the name of the employee who opened the shift (empty when it cannot
  // be read). A blank shift id (an order of no staff shift) leaves the shift and cashier empty.
  Result<Header> ReadHeader(const Context& ctx, std::string_view restaurant_id, std::string_view shift_id,
                            std::string_view of, std::string_view of_id) const;
  // The sales point sequence of the device's open cash session; 0 when it has none.
  Result<std::int64_t> ResolveOpenShiftNumber(const Context& ctx, std::string_view device_id) const;
  // The precheck context of a stored precheck snapshot, shared by prechecks and checks.
  Result<PrecheckPrintContext> ProjectStoredPrecheck(const Context& ctx, std::string_view snapshot_json,
                                                     std::string_view restaurant_id, bool copy,
                                                     std::string_view shift_id, std::string_view document_id,
                                                     std::string_view explicit_number, std::int64_t shift_number,
                                                     std::string_view order_id) const;
  // The employee's name, or empty when the employee cannot be read.
  std::string EmployeeName(const Context& ctx, std::string_view employee_id) const;

  std::shared_ptr<PrintContextRepository> repo_;
  std::shared_ptr<const clock::Clock> clock_;
};

// The blocks of a template filled with the context (the template engine over whichever record it is).
Result<std::vector<receipt::Block>> RenderPrintContext(std::string_view template_text, const PrintContext& context);

}  // namespace norva::printing::app
