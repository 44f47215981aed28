/*
 * Declares the storage calls behind printing as pure interfaces, so the service and the senders
 * depend on no particular store. A print target is enqueued with its job, claimed by a worker, and
 * settled by a mark that carries the claim's lease; a claim that was never settled is found again
 * through the stale listing. The adapter sender is given only a small base interface, so it can
 * read a binding and stamp a hand-over but cannot touch the queue. Callers pass the current time
 * in, and failures come back as a Result or Status.
 */
#pragma once
// What the printing service reads and writes, narrowed to its own calls, the operator-session check
// and the outbox; and the narrow interfaces of the neighbours it calls where those are built
// elsewhere. The composite repository implements the repository interfaces.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/commandkit/repositories.h"
#include "backend/printing/domain/print_job.h"
#include "backend/printing/domain/print_route.h"
#include "backend/printing/domain/printer.h"
#include "backend/topology/domain/topology.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"

namespace norva::printing::app {

// What the adapter sender reads and stamps.
class AdapterSenderRepository {
 public:
  virtual ~AdapterSenderRepository() = default;
  // AdapterSender turns an error from this read, a blank BindingRef, or a transport other than USB
  // or Windows queue into the same "PRINT_ROUTING_INVALID" / "PRINTER_NOT_FOUND" failure, so the
  // cause of a store error does not reach its caller.
  virtual Result<PrinterPhysicalBinding> GetPrinterPhysicalBinding(const Context& ctx, std::string_view printer_id) = 0;
  // AdapterSender calls this after the adapter reports the document as sent, passing for both
  // times the moment it read before sending. An error here becomes the error of the send although
  // the adapter already took the document, and it is not a PrintFailure. A send without a target
  // id skips the stamp.
  virtual Status SetPrintJobTargetDispatchedAt(const Context& ctx, std::string_view target_id, Time dispatched_at,
                                               Time now) = 0;
};

// The bases are virtual so that a composite class that inherits them along several paths holds one
// copy of each. The same object can then serve as the AdapterSenderRepository of the senders. A
// virtual base cannot be cast down with static_cast; that takes dynamic_cast.
class Repository : public virtual shared::OperatorRepository,
                   public virtual shared::OutboxSet,
                   public virtual AdapterSenderRepository {
 public:
  // --- the print queue (print store)
  virtual Result<ClaimedPrintTarget> ClaimDuePrintJobTarget(const Context& ctx, std::string_view worker_id,
                                                            Time now) = 0;
  // Works on a printer's targets rather than on one claim, so it takes no lease; except_target_id
  // names the one target to leave out.
  virtual Result<std::int64_t> DeferDuePrintJobTargetsOfPrinter(const Context& ctx, std::string_view printer_id,
                                                                std::string_view except_target_id, Time until,
                                                                Time now) = 0;
  // Job and targets go in together, so a store can write them as one unit. Only a Status comes
  // back, so a caller that needs the ids afterwards must have set them beforehand.
  virtual Status EnqueuePrintJobWithTargets(const Context& ctx, const PrintJob& job,
                                            const std::vector<PrintJobTarget>& targets) = 0;
  // The result is not optional, so an unknown id has no empty value to come back as, and a store
  // has to report it as an error.
  virtual Result<PrintJob> GetPrintJob(const Context& ctx, std::string_view id) = 0;
  // Leads from a printed ticket unit to its check, whose id CheckPrintConfirmer takes: the last
  // ticket unit to print can be what completes the check.
  virtual Result<std::string> GetTicketUnitCheckID(const Context& ctx, std::string_view ticket_unit_id) = 0;
  virtual Result<std::vector<PrintJob>> ListPrintJobs(const Context& ctx, const PrintJobListQuery& query) = 0;
  virtual Result<std::vector<PrintJobTarget>> ListPrintJobTargets(const Context& ctx,
                                                                  std::string_view print_job_id) = 0;
  // The caller works out the cutoff: with a limit of 30 s and the time 12:00:00, locked_before is
  // 11:59:30. Such a claim may have reached the printer before its worker stopped, which is why an
  // expired claim can count as possibly printed.
  virtual Result<std::vector<PrintJobTarget>> ListStaleProcessingPrintJobTargets(const Context& ctx,
                                                                                 Time locked_before) = 0;
  // The caller decides whether the target is tried again: it passes the status, the attempt count
  // and the next time, left empty when there is none. The result has two layers: testing it with !
  // catches only a store error, so the bool inside must be read as well. For a connection timeout
  // error_text is "PRINT_TCP_TIMEOUT", while "TCP_TIMEOUT" goes through
  // SetPrintJobTargetReasonCode.
  virtual Result<bool> MarkPrintJobTargetFailedAttempt(const Context& ctx, std::string_view target_id,
                                                       const PrintLease& lease, std::int64_t attempts,
                                                       std::string_view status,
                                                       const std::optional<Time>& next_attempt_at,
                                                       std::string_view error_text, Time now) = 0;
  // Takes the lease for the same reason as the failed mark: the outcome belongs to one claim, not
  // just to the target. Here too a false value is not an error and has to be checked separately.
  virtual Result<bool> MarkPrintJobTargetSucceeded(const Context& ctx, std::string_view target_id,
                                                   const PrintLease& lease, std::int64_t attempts, Time now) = 0;
  // The caller supplies the targets for the new run, whereas RetryPrintJobTarget names one that
  // already exists.
  virtual Result<PrintJob> ResetPrintJobForRetryWithTargets(const Context& ctx, std::string_view print_job_id,
                                                            const std::vector<PrintJobTarget>& targets, Time now) = 0;
  virtual Result<PrintJob> RetryPrintJobTarget(const Context& ctx, std::string_view print_job_id,
                                               std::string_view target_id, Time now) = 0;
  // An absent reason code is passed as nullopt, which is distinct from an empty string.
  // PrintFailure::ReasonCode falls back to the failure code, so an adapter error with a blank
  // reason still yields a value to store.
  virtual Status SetPrintJobTargetReasonCode(const Context& ctx, std::string_view target_id, const PrintLease& lease,
                                             const std::optional<std::string>& reason_code, Time now) = 0;

  // --- physical bindings (print store)
  virtual Result<PrinterPhysicalBinding> CreatePrinterPhysicalBinding(const Context& ctx,
                                                                      const PrinterPhysicalBinding& binding) = 0;
  // Bindings are read and deleted by printer id alone, with no binding id. Once the binding is
  // gone and the read fails, a "usb" send for that printer ends as "PRINT_ROUTING_INVALID".
  virtual Status DeletePrinterPhysicalBinding(const Context& ctx, std::string_view printer_id) = 0;

  // --- printers and templates (print store)
  virtual Result<Printer> CreateEdgeReceiptPrinter(const Context& ctx, const Printer& printer,
                                                   std::string_view synced_at) = 0;
  virtual Result<Printer> GetReceiptPrinter(const Context& ctx, std::string_view id) = 0;
  virtual Result<std::vector<Printer>> ListAllReceiptPrinters(const Context& ctx, std::string_view restaurant_id) = 0;
  virtual Result<std::vector<Template>> ListReceiptTemplates(const Context& ctx) = 0;
  // synced_at is text here and in the create call, unlike the Time values elsewhere, so the caller
  // must format it first.
  virtual Result<Printer> UpdateEdgeReceiptPrinter(const Context& ctx, const Printer& printer,
                                                   std::string_view synced_at) = 0;

  // --- print routes (print store)
  virtual Result<PrintRouteChange> CreatePrintRoute(const Context& ctx, const PrintRoute& route,
                                                    std::string_view audit_id, std::string_view actor_employee_id,
                                                    Time at) = 0;
  // Like the other two route changes, it takes the audit record's id and the acting employee from
  // the caller, so the change and its audit entry can be stored together.
  virtual Result<PrintRouteChange> DeactivatePrintRoute(const Context& ctx, std::string_view route_id,
                                                        std::string_view audit_id, std::string_view actor_employee_id,
                                                        Time at) = 0;
  // A scope that has no id is passed as nullopt; an empty string would be a different value.
  virtual Result<std::vector<PrintRoute>> ListActivePrintRoutes(const Context& ctx, std::string_view restaurant_id,
                                                                std::string_view scope_type,
                                                                const std::optional<std::string>& scope_id) = 0;
  virtual Result<std::vector<PrintRoute>> ListPrintRoutes(const Context& ctx, std::string_view restaurant_id) = 0;
  // Takes the whole route, not a set of changed fields, so a caller should fill in the values that
  // stay the same too.
  virtual Result<PrintRouteChange> UpdatePrintRoute(const Context& ctx, const PrintRoute& route,
                                                    std::string_view audit_id, std::string_view actor_employee_id,
                                                    Time at) = 0;

  // --- sales points and sections (topology store)
  virtual Result<topology::RestaurantSection> GetRestaurantSection(const Context& ctx, std::string_view id) = 0;
  virtual Result<topology::SalesPoint> GetSalesPoint(const Context& ctx, std::string_view id) = 0;
  virtual Result<std::vector<topology::RestaurantSection>> ListRestaurantSections(const Context& ctx,
                                                                                  std::string_view restaurant_id) = 0;
  virtual Result<std::vector<topology::SalesPoint>> ListSalesPoints(const Context& ctx,
                                                                    std::string_view restaurant_id) = 0;
};

// The kitchen store's read of an order's new kitchen tickets that have a section: ticket id to
// section id. Absent until the kitchen store offers it.
using KitchenTicketSectionMap = std::map<std::string, std::string>;
class KitchenTicketSections {
 public:
  virtual ~KitchenTicketSections() = default;
  // A ticket without a section is absent from the map. Look it up with find, because operator[]
  // would insert a blank section. Several tickets may share one section, and iteration follows
  // ticket id order.
  virtual Result<KitchenTicketSectionMap> ListNewKitchenTicketSectionsByOrderID(const Context& ctx,
                                                                                std::string_view order_id) = 0;
};

// The checkout's stamp of a check's print confirmation once the check's own print and the prints of
// all its active ticket units have succeeded; whether a row changed. Absent until checkout offers it.
class CheckPrintConfirmer {
 public:
  virtual ~CheckPrintConfirmer() = default;
  // For a check with two active ticket units, three prints must succeed: a call after the second
  // gives false, and one after the third can give true. False is an ordinary answer, not an error.
  virtual Result<bool> MarkCheckPrintConfirmedIfReady(const Context& ctx, std::string_view check_id, Time now) = 0;
};

}  // namespace norva::printing::app
