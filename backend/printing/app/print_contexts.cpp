/*
 * Builds the data a print template renders for one stored document, then renders it.
 * BuildPrintContext splits the reference into a document id and a copy flag, picks a builder by
 * document type and returns that builder's result as one variant type, which RenderPrintContext
 * hands to the engine. Prechecks and checks share ProjectStoredPrecheck, and tickets also take
 * their price from a stored snapshot, so the sale amounts on paper are the recorded ones and are
 * not recalculated. Names, time zone and currency display are read from the repository at print
 * time. A failed read ends the build with an error that says what was read, except for a few reads
 * that may leave a field empty or zero.
 */
#include "backend/printing/app/print_contexts.h"

#include <date/date.h>
#include <date/tz.h>

#include <chrono>
#include <exception>
#include <set>
#include <type_traits>
#include <unordered_map>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "backend/printing/app/stored_snapshot.h"
#include "common/platform/base/strings.h"
#include "common/platform/receipt/engine/engine.h"

namespace norva::printing::app {

namespace print_contexts {

using receipt::engine::PrecheckLine;
using receipt::engine::PrecheckModifier;

// Printed when a stored discount has no reason text; kFeeName does the same for named fees.
constexpr char kDiscountName[] = "Скидка";
constexpr char kFeeName[] = "Fee";
// Fees with this role are left off the printed fee list in ProjectStoredPrecheck.
constexpr char kProviderCommissionRole[] = "provider_commission";

// The named zone, or null for UTC (a blank name, "UTC", or a name the zone database does not know).
const date::time_zone* ZoneOrUTC(std::string_view raw_name) {
  const std::string_view name = TrimSpace(raw_name);
  if (name.empty() || name == "UTC") return nullptr;
  try {
    // "Local" means the zone of the machine running this code. Both lookups report failure by
    // throwing, so the catch below turns a bad name into the null that callers read as UTC.
    return name == "Local" ? date::current_zone() : date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The instant's local time in the named zone, to the second, in the date format.
std::string FormatLocal(Time t, std::string_view zone_name, const char* format) {
  // Without the floor, %S would print the fraction of a second that the finer clock type carries.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  if (const date::time_zone* zone = ZoneOrUTC(zone_name)) {
    try {
      return date::format(format, date::make_zoned(zone, seconds));
    } catch (const std::exception&) {
      // A zone whose rules cannot be read prints in UTC.
    }
  }
  // Reached for a null zone as well as after a failed conversion; formatting the instant without a
  // zone gives UTC.
  return date::format(format, seconds);
}

// The document id trimmed and cut to its first 8 bytes.
std::string ShortDocumentNumber(std::string_view id) { return std::string(TrimSpace(id).substr(0, 8)); }

// Absent and blank text both come back empty, so callers need one test to choose their fallback.
std::string TrimmedOrEmpty(const std::optional<std::string>& text) {
  return text ? std::string(TrimSpace(*text)) : std::string();
}

// The lines of a stored snapshot in print order: each guest group's lines in the group's order, the
// group's label on its first printed line; then every line no group printed, in breakdown order.
std::vector<PrecheckLine> ProjectLines(const StoredPrecheckSnapshot& s) {
  // The keys and pointers refer into s.Lines, which therefore must not change or go away while
  // this function runs.
  std::unordered_map<std::string_view, const StoredLine*> by_id;
  for (const StoredLine& line : s.Lines) by_id[line.OrderLineID] = &line;  // a later line replaces an earlier one
  std::set<std::string_view> printed;
  std::vector<PrecheckLine> out;
  out.reserve(s.Lines.size());
  auto add = [&](const StoredLine& line, std::string label) {
    PrecheckLine p;
    p.Name = line.Name;
    p.GuestLabel = std::move(label);
    p.Quantity = line.Quantity;
    p.UnitPriceMinor = line.UnitPriceMinor;
    p.TotalMinor = line.TotalMinor;
    p.Modifiers.reserve(line.Modifiers.size());
    for (const StoredModifier& m : line.Modifiers) {
      // A modifier stored with a zero total prints its unit price instead: total 0 and unit price
      // 150 give 150, while total 300 and unit price 150 give 300.
      p.Modifiers.push_back(PrecheckModifier{m.Name, m.TotalMinor != 0 ? m.TotalMinor : m.UnitPriceMinor});
    }
    out.push_back(std::move(p));
  };
  // Example: lines A, B, C with groups G1 [X, B] and G2 [B, A]. X is unknown and skipped, B prints
  // with G1's label, the second B is skipped as already printed, A prints with G2's label, and C
  // follows without a label.
  for (const StoredGuestGroup& group : s.GuestGroups) {
    // Set after a line is really added, so skipped ids at the head of a group do not use up its
    // label. A group with no printable line leaves no label at all.
    bool labelled = false;
    for (const std::string& id : group.LineIDs) {
      auto it = by_id.find(id);
      if (it == by_id.end() || printed.contains(id)) continue;
      printed.insert(it->first);
      add(*it->second, labelled ? std::string() : group.DisplayLabel);
      labelled = true;
    }
  }
  // Keeps every line id on the paper even when the guest groups do not mention it. Ids are not
  // added to the printed set here, so ungrouped lines that share an id each print.
  for (const StoredLine& line : s.Lines) {
    if (printed.contains(line.OrderLineID)) continue;
    add(line, std::string());
  }
  return out;
}

// The read's error named with what was read, so a build that fails says which read it was:
// "read staff shift of order 0190a1b2...: not found". The ids are masked like every logged id.
template <class T>
Result<T> Named(Result<T> r, std::string_view what, std::string_view of = "", std::string_view id = "") {
  // A successful read passes through untouched; the prefix is built on failure alone.
  if (r) return r;
  std::string prefix = "read " + std::string(what);
  if (!of.empty()) prefix += " of " + std::string(of) + " " + logging::MaskID(id);
  return Fail(Wrap(prefix, r.error()));
}

// The value, or nothing when the read failed with the tolerated kind; every other error passes on.
template <class T>
Result<std::optional<T>> Tolerating(Result<T> r, const ErrorKind& tolerated) {
  // Lets a caller tell a record that does not exist from a read that failed: the first becomes an
  // empty optional, the second stays an error.
  if (r) return std::optional<T>(std::move(*r));
  if (Is(r.error(), tolerated)) return std::optional<T>();
  return Fail(r.error());
}

// The currency's code and its synced display profile into the record; a currency without a synced
// profile fails the build.
template <class Record>
Status ResolveCurrency(const Context& ctx, PrintContextRepository* repo, std::string code, Record& record) {
  // The lookup comes first because it still needs the code, which is moved into the record
  // afterwards. On failure the record is left as it was. Any record type with these three currency
  // fields fits, which is how the precheck snapshot, the ticket snapshot and the report context
  // share this.
  NORVA_TRY(reference::CurrencyDisplay display, reference::ResolveCurrencyDisplay(ctx, repo, code));
  record.CurrencyCode = std::move(code);
  record.CurrencyMinorUnitDigits = display.MinorUnitDigits;
  record.CurrencySymbol = display.Symbol;
  return Ok();
}

}  // namespace print_contexts

// Reprint jobs are recognised by the suffix of the source kind. Kind "x_reprint" with source id
// "abc|2" gives document "abc" and the copy flag set; any other kind gives the source id
// unchanged, with no copy flag.
Result<ReprintSourceResult> ReprintSource(const DocumentRef& ref) {
  const std::string_view kind = ref.SourceKind;
  // The length test must come first: for a shorter kind the subtraction would wrap around and
  // substr would throw.
  if (!(kind.size() >= 8 && kind.substr(kind.size() - 8) == "_reprint"))
    return ReprintSourceResult{ref.SourceID, false};
  // The first bar ends the document id, so further bars belong to the second part. That part has
  // to be non-blank but is not returned.
  const std::size_t bar = ref.SourceID.find('|');
  if (bar == std::string::npos || TrimSpace(std::string_view(ref.SourceID).substr(0, bar)).empty() ||
      TrimSpace(std::string_view(ref.SourceID).substr(bar + 1)).empty()) {
    return Fail(domainerror::kErrDomainInvariantViolation, "reprint job source is invalid");
  }
  // The trimming above serves the blank check alone; the id is returned exactly as it was stored.
  return ReprintSourceResult{ref.SourceID.substr(0, bar), true};
}

std::string FormatPrintTimestamp(Time t, std::string_view zone_name) {
  if (t == Time{}) return "";
  return print_contexts::FormatLocal(t, zone_name, "%d.%m.%Y %H:%M:%S");
}

// Gives the first non-blank text, trimmed: {"  ", " EUR "} yields "EUR". The order of the
// arguments is the order of preference, and all blank yields empty text, which the caller has to
// cope with.
std::string FirstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (std::string_view trimmed = TrimSpace(t); !trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

ContextBuilder::ContextBuilder(std::shared_ptr<PrintContextRepository> repo, std::shared_ptr<const clock::Clock> clock)
    : repo_(std::move(repo)), clock_(std::move(clock)) {}

// The source is resolved before the type is looked at, so a malformed reprint source is reported
// even when the document type is unsupported as well.
Result<PrintContext> ContextBuilder::BuildPrintContext(const Context& ctx, const DocumentRef& ref) const {
  NORVA_TRY(ReprintSourceResult source, ReprintSource(ref));
  const std::string_view type = ref.DocumentType;
  // A re-send after an attempt whose outcome nobody knows may be the document's second paper: it
  // carries the mark of a reprint.
  const bool copy = source.Copy || ref.Resent;
  // Brings the differing builder results to one return type. The precheck, check and ticket
  // builders receive the copy flag and pass it to their projection; the kitchen and report
  // builders do not, so their contexts are marked here. The if constexpr keeps those assignments
  // out of the instantiations for the other context types.
  auto wrap = [copy](auto result) -> Result<PrintContext> {
    if (!result) return Fail(result.error());
    if constexpr (std::is_same_v<std::decay_t<decltype(*result)>, KitchenServicePrintContext> ||
                  std::is_same_v<std::decay_t<decltype(*result)>, CashSessionReportPrintContext>) {
      result->IsCopy = copy;
      result->CopyMarker = copy ? receipt::engine::kCopyMarker : "";
    }
    return PrintContext(std::move(*result));
  };
  if (type == kDocumentPrecheck) return wrap(BuildPrecheckContext(ctx, source.DocumentID, copy));
  if (type == kDocumentCheckNonfiscal) return wrap(BuildCheckContext(ctx, source.DocumentID, copy));
  if (type == kDocumentTicket) return wrap(BuildTicketContext(ctx, source.DocumentID, copy));
  if (type == kDocumentKitchenService) return wrap(BuildKitchenServiceContext(ctx, source.DocumentID));
  if (type == kDocumentReport) return wrap(BuildReportContext(ctx, source.DocumentID));
  return Fail(domainerror::kErrInvalidDomainOperation, "unsupported print job document type " + ref.DocumentType);
}

// Any failed read, not just a missing employee, gives an empty name, so a document still prints
// when its cashier cannot be read.
std::string ContextBuilder::EmployeeName(const Context& ctx, std::string_view employee_id) const {
  Result<staff::Employee> employee = repo_->GetEmployee(ctx, employee_id);
  return employee ? employee->Name : std::string();
}

// Reads what the sale documents show at the top. The restaurant is required. A blank shift id
// skips the shift, but a shift id that is present and cannot be read fails the build. The last two
// arguments serve the error text alone.
Result<ContextBuilder::Header> ContextBuilder::ReadHeader(const Context& ctx, std::string_view restaurant_id,
                                                          std::string_view shift_id, std::string_view of,
                                                          std::string_view of_id) const {
  Header h;
  NORVA_TRY(h.restaurant, print_contexts::Named(repo_->GetRestaurant(ctx, restaurant_id), "restaurant", of, of_id));
  // Delivery and pickup orders belong to no staff shift: their documents print with the shift's
  // values (business date, opening time, cashier) empty.
  if (TrimSpace(shift_id).empty()) return h;
  NORVA_TRY(h.shift, print_contexts::Named(repo_->GetShift(ctx, shift_id), "staff shift", of, of_id));
  h.cashier_name = EmployeeName(ctx, h.shift.OpenedByEmployeeID);
  return h;
}

// Zero means the device has no open cash session. Failures of any other kind are passed on, so a
// store error is not mistaken for a missing session.
Result<std::int64_t> ContextBuilder::ResolveOpenShiftNumber(const Context& ctx, std::string_view device_id) const {
  NORVA_TRY(std::optional<cash::CashSession> session,
            print_contexts::Tolerating(repo_->GetOpenCashSessionByDevice(ctx, device_id), domainerror::kErrNotFound));
  return session ? session->SalesPointSequence : 0;
}

// Common path for prechecks and checks. The callers differ in where the snapshot, the printed
// number and the shift number come from; everything after that is the same, so a change here
// alters both documents.
Result<PrecheckPrintContext> ContextBuilder::ProjectStoredPrecheck(const Context& ctx, std::string_view snapshot_json,
                                                                   std::string_view restaurant_id, bool copy,
                                                                   std::string_view shift_id,
                                                                   std::string_view document_id,
                                                                   std::string_view explicit_number,
                                                                   std::int64_t shift_number,
                                                                   std::string_view order_id) const {
  // Parsed before any repository read, so an unreadable snapshot fails at once.
  NORVA_TRY(StoredPrecheckSnapshot stored, ReadStoredPrecheckSnapshot(snapshot_json));
  NORVA_TRY(Header header, ReadHeader(ctx, restaurant_id, shift_id, "order", order_id));

  receipt::engine::PrecheckSnapshot s;
  s.DocumentType = kDocumentPrecheck;
  // Checks pass their own number, while prechecks pass empty text and get the start of their id:
  // "0190a1b2-77c0" prints as "0190a1b2".
  s.PrecheckNumber = TrimSpace(explicit_number).empty() ? print_contexts::ShortDocumentNumber(document_id)
                                                        : std::string(explicit_number);
  s.RestaurantName = header.restaurant.Name;
  s.CashierName = header.cashier_name;
  s.ShiftNumber = shift_number;
  s.BusinessDate = header.shift.BusinessDateLocal;
  s.OpenedAt = FormatPrintTimestamp(header.shift.OpenedAt, header.restaurant.Timezone);
  // Print time comes from the injected clock and is shown in the restaurant's zone, like the
  // opening time.
  s.PrintedAt = FormatPrintTimestamp(clock_->Now(), header.restaurant.Timezone);
  // The currency stored with the sale wins, because the amounts below are in it; the restaurant's
  // present currency is used when the snapshot has none.
  NORVA_TRY_VOID(print_contexts::ResolveCurrency(ctx, repo_.get(),
                                                 FirstNonEmpty({stored.CurrencyCode, header.restaurant.Currency}), s));
  // Totals are copied as stored, not summed from the lines, so the paper agrees with the recorded
  // sale.
  s.SubtotalMinor = stored.Subtotal;
  s.DiscountTotalMinor = stored.DiscountTotal;
  s.SurchargeTotalMinor = stored.SurchargeTotal;
  s.TaxTotalMinor = stored.TaxTotal;
  s.TotalMinor = stored.Total;
  s.ProviderCommissionTotalMinor = stored.ProviderCommissionTotalMinor;
  s.IncludedFeeTotalMinor = stored.IncludedFeeTotalMinor;
  s.Lines = print_contexts::ProjectLines(stored);
  for (const StoredTax& t : stored.Taxes)
    s.Taxes.push_back(receipt::engine::TaxSnapshot{t.Name, t.TaxableBaseMinor, t.TaxAmountMinor});
  // A discount without a usable reason still gets its own row, under the default name, so its
  // amount stays visible.
  for (const StoredDiscount& d : stored.Discounts) {
    const std::string reason = print_contexts::TrimmedOrEmpty(d.Reason);
    s.Discounts.push_back(
        receipt::engine::DiscountSnapshot{reason.empty() ? print_contexts::kDiscountName : reason, d.AmountMinor});
  }
  for (const StoredNamedFee& f : stored.NamedFees) {
    // Skipped fees lose their row but change no total, since the totals were copied above. Of
    // three fees, one extracted, one provider commission and one plain, just the plain one is
    // listed.
    if (f.Extracted || f.FeeRole == print_contexts::kProviderCommissionRole) continue;
    const std::string reason = print_contexts::TrimmedOrEmpty(f.Reason);
    s.NamedFees.push_back(
        receipt::engine::NamedFeeSnapshot{reason.empty() ? print_contexts::kFeeName : reason, f.AmountMinor});
  }
  s.IsCopy = copy;
  return receipt::engine::ProjectPrecheck(s);
}

// The order links the precheck to its restaurant, staff shift and device.
Result<PrecheckPrintContext> ContextBuilder::BuildPrecheckContext(const Context& ctx, std::string_view precheck_id,
                                                                  bool copy) const {
  NORVA_TRY(sources::Precheck precheck, print_contexts::Named(repo_->GetPrecheck(ctx, precheck_id), "precheck"));
  NORVA_TRY(sources::Order order,
            print_contexts::Named(repo_->GetOrder(ctx, precheck.OrderID), "order", "precheck", precheck_id));
  // The precheck record holds no cash session, so the shift number is that of the session open on
  // the order's device when the document is built, or 0 if none is open.
  NORVA_TRY(std::int64_t shift_number,
            print_contexts::Named(ResolveOpenShiftNumber(ctx, order.DeviceID), "open cash session", "order", order.ID));
  return ProjectStoredPrecheck(ctx, precheck.Snapshot, order.RestaurantID, copy, order.ShiftID, precheck.ID, "",
                               shift_number, order.ID);
}

// Prints the precheck snapshot embedded in the check, under the check's own number.
Result<PrecheckPrintContext> ContextBuilder::BuildCheckContext(const Context& ctx, std::string_view check_id,
                                                               bool copy) const {
  NORVA_TRY(sources::Check check, print_contexts::Named(repo_->GetCheck(ctx, check_id), "check"));
  NORVA_TRY(sources::Order order, print_contexts::Named(repo_->GetOrder(ctx, check.OrderID), "order", "check", check_id));
  // Unlike a precheck, a check names its cash session, so the shift number stays that session's
  // even after it has closed. A missing session fails the build.
  NORVA_TRY(cash::CashSession session,
            print_contexts::Named(repo_->GetCashSession(ctx, check.CashSessionID), "cash session", "check", check_id));
  NORVA_TRY(std::string embedded, ReadEmbeddedPrecheckSnapshot(check.Snapshot));
  // A check with sequence 17 prints as number "17"; the check id is passed along but is not
  // printed, because the explicit number is not blank.
  return ProjectStoredPrecheck(ctx, embedded, order.RestaurantID, copy, order.ShiftID, check.ID,
                               std::to_string(check.CashShiftSequence), session.SalesPointSequence, order.ID);
}

// Combines the ticket unit with the check it was paid on: the unit gives the identity, QR payload
// and dates, and the check's snapshot gives the price.
Result<ServiceTicketPrintContext> ContextBuilder::BuildTicketContext(const Context& ctx,
                                                                     std::string_view ticket_unit_id, bool copy) const {
  NORVA_TRY(sources::TicketUnit unit, print_contexts::Named(repo_->GetTicketUnit(ctx, ticket_unit_id), "ticket unit"));
  NORVA_TRY(Header header, ReadHeader(ctx, unit.RestaurantID, unit.ShiftID, "ticket unit", unit.ID));
  NORVA_TRY(sources::MenuItem item, print_contexts::Named(repo_->GetMenuItem(ctx, unit.MenuItemID), "menu item", "ticket unit", unit.ID));
  // The site keeps a menu item's category as the cloud's id only (no category names are synced), so
  // the ticket prints that id.
  std::string category_name = item.CategoryID;
  // The price is the one the line was sold at, from the check it was paid on, never the menu's price
  // of today.
  NORVA_TRY(sources::Check check,
            print_contexts::Named(repo_->GetCheck(ctx, unit.CheckID), "check", "ticket unit", unit.ID));
  NORVA_TRY(std::string embedded, ReadEmbeddedPrecheckSnapshot(check.Snapshot));
  NORVA_TRY(StoredPrecheckSnapshot sold, ReadStoredPrecheckSnapshot(embedded));
  // Points into sold.Lines, so sold has to stay alive and unchanged until the price is read below.
  const StoredLine* sold_line = nullptr;
  for (const StoredLine& line : sold.Lines) {
    // The search runs on after a match, so the last line with the id counts, the same choice
    // ProjectLines makes for grouped lines.
    if (line.OrderLineID == unit.OrderLineID) sold_line = &line;
  }
  // There is no fallback price: a ticket whose line cannot be found in the sale is refused.
  if (sold_line == nullptr)
    return Fail(domainerror::kErrDomainInvariantViolation, "ticket sale line is not in the check snapshot");
  receipt::engine::ServiceTicketSnapshot s;
  // The sale's currency comes first because the price is from the sale; the menu item's currency
  // stands in when the snapshot has none.
  NORVA_TRY_VOID(
      print_contexts::ResolveCurrency(ctx, repo_.get(), FirstNonEmpty({sold.CurrencyCode, item.Currency}), s));
  NORVA_TRY(cash::CashSession session, print_contexts::Named(repo_->GetCashSession(ctx, unit.CashSessionID), "cash session", "ticket unit", unit.ID));

  s.DocumentType = kDocumentTicket;
  s.TicketNumber = unit.TicketNumber;
  s.TicketDisplayNumber = std::to_string(unit.CashShiftSequence);
  s.QRPayload = unit.QRPayload;
  s.ServiceName = unit.Name;
  s.CategoryName = std::move(category_name);
  // The unit price, not the line total: a line of 3 at 500 prints 500 on the ticket, not 1500.
  s.PriceMinor = sold_line->UnitPriceMinor;
  s.SaleDateLocal = unit.SaleDateLocal;
  // Only the time of day is formatted here, in the ticket's own zone; the sale date was stored as
  // local text and is copied above. An unset creation time prints as empty.
  s.SaleTimeLocal =
      unit.CreatedAt == Time{} ? "" : print_contexts::FormatLocal(unit.CreatedAt, unit.Timezone, "%H:%M:%S");
  s.Timezone = unit.Timezone;
  s.ValidityMode = unit.ValidityMode;
  // A blank date leaves the field at its default, so blanks do not reach the projection as a date.
  if (std::string_view v = TrimSpace(unit.ValidityDateLocal); !v.empty()) s.ValidityDateLocal = std::string(v);
  s.RestaurantName = header.restaurant.Name;
  s.CashierName = header.cashier_name;
  s.ShiftNumber = session.SalesPointSequence;
  s.BusinessDate = header.shift.BusinessDateLocal;
  s.IsCopy = copy;
  return receipt::engine::ProjectTicket(s);
}

// Returns a context without a copy marker; BuildPrintContext adds it. The order is read for its
// number alone.
Result<KitchenServicePrintContext> ContextBuilder::BuildKitchenServiceContext(
    const Context& ctx, std::string_view kitchen_ticket_id) const {
  NORVA_TRY(sources::KitchenTicket ticket, print_contexts::Named(repo_->GetKitchenTicket(ctx, kitchen_ticket_id), "kitchen ticket"));
  NORVA_TRY(sources::Order order, print_contexts::Named(repo_->GetOrder(ctx, ticket.OrderID), "order", "kitchen ticket", ticket.ID));
  KitchenServicePrintContext c;
  c.OrderNumber = order.EdgeOrderID;
  c.TableName = ticket.TableName;
  c.SectionID = ticket.RestaurantSectionID;
  c.SectionName = ticket.StationRoutingKey;
  // No restaurant is read here, so there is no zone to localise with, and the time is written in
  // RFC 3339 form, cut to whole seconds.
  c.PrintedAt = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(clock_->Now()));
  // A kitchen ticket stands for one order line, so the list always has exactly one entry. A
  // missing comment or course becomes empty text.
  c.Lines.push_back(receipt::engine::KitchenServicePrintLine{ticket.Name, ticket.Quantity,
                                                             print_contexts::TrimmedOrEmpty(ticket.Comment),
                                                             print_contexts::TrimmedOrEmpty(ticket.Course)});
  return c;
}

// Works for open and closed sessions alike. The money figures come from the close summary, while
// the session record adds its number and the employees.
Result<CashSessionReportPrintContext> ContextBuilder::BuildReportContext(const Context& ctx,
                                                                         std::string_view cash_session_id) const {
  NORVA_TRY(sources::CashSessionCloseSummary summary, print_contexts::Named(repo_->GetCashSessionCloseSummary(ctx, cash_session_id), "cash session close summary"));
  NORVA_TRY(cash::CashSession session, print_contexts::Named(repo_->GetCashSession(ctx, cash_session_id), "cash session"));
  NORVA_TRY(reference::Restaurant restaurant, print_contexts::Named(repo_->GetRestaurant(ctx, summary.RestaurantID), "restaurant", "cash session", cash_session_id));
  // The employee who closed the session is shown as cashier; while no closer is recorded, the one
  // who opened it is.
  const std::string cashier_id = session.ClosedByEmployeeID && !TrimSpace(*session.ClosedByEmployeeID).empty()
                                     ? *session.ClosedByEmployeeID
                                     : session.OpenedByEmployeeID;
  // A device that no longer exists must not block the report: its name is left empty and its id,
  // taken from the summary, is still filled in.
  NORVA_TRY(std::optional<terminal::Device> device,
            print_contexts::Tolerating(repo_->GetDevice(ctx, summary.DeviceID), domainerror::kErrNotFound));
  const std::string& zone = restaurant.Timezone;

  CashSessionReportPrintContext c;
  NORVA_TRY_VOID(print_contexts::ResolveCurrency(ctx, repo_.get(), FirstNonEmpty({restaurant.Currency}), c));
  c.RestaurantName = restaurant.Name;
  c.SalesPointName = summary.SalesPointName;
  c.SalesPointLabel = summary.SalesPointLabel;
  c.DeviceID = summary.DeviceID;
  c.DeviceName = device ? device->Name : std::string();
  c.CashierName = EmployeeName(ctx, cashier_id);
  c.CashSessionID = summary.CashSessionID;
  c.CashSessionShortID = print_contexts::ShortDocumentNumber(summary.CashSessionID);
  c.SessionNumber = session.SalesPointSequence;
  c.BusinessDate = summary.BusinessDateLocal;
  c.OpenedAt = FormatPrintTimestamp(summary.OpenedAt, zone);
  // A session that has no closing time gets empty text here.
  c.ClosedAt = summary.ClosedAt ? FormatPrintTimestamp(*summary.ClosedAt, zone) : std::string();
  c.Status = summary.Status;
  c.OpeningCashMinor = summary.OpeningCashAmount;
  c.ExpectedCashMinor = summary.ExpectedCashAmount;
  // The same figure as the expected cash, given again so a template can show it beside the amount
  // after withdrawal.
  c.ExpectedCashBeforeWithdrawalMinor = summary.ExpectedCashAmount;
  c.WithdrawalMode = summary.WithdrawalMode.value_or("");
  c.WithdrawalAmountMinor = summary.WithdrawalAmount.value_or(0);
  // With no withdrawal recorded, the amount after it equals the amount before: expected 50000 and
  // no stored value give 50000, not 0.
  c.ExpectedCashAfterWithdrawalMinor = summary.ExpectedCashAfterWithdrawal.value_or(summary.ExpectedCashAmount);
  // Zero alone would be ambiguous, so the flag below tells a drawer counted at 0 from one not
  // counted yet. The variance pair follows the same rule, where 0 with the flag set means the
  // count matched.
  c.ActualCashMinor = summary.ActualClosingCashAmount.value_or(0);
  c.HasActualCash = summary.ActualClosingCashAmount.has_value();
  c.VarianceMinor = summary.VarianceAmount.value_or(0);
  c.HasVariance = summary.VarianceAmount.has_value();
  c.GrossMinor = summary.GrossAmount;
  c.RefundMinor = summary.RefundAmount;
  c.CancellationMinor = summary.CancellationAmount;
  c.NetMinor = summary.NetAmount;
  c.CheckCount = summary.CheckCount;
  c.RefundedCheckCount = summary.RefundedCheckCount;
  c.CancelledOperationCount = summary.CancelledOperationCount;
  c.CashDrawerInMinor = summary.CashDrawerInAmount;
  c.CashDrawerOutMinor = summary.CashDrawerOutAmount;
  c.CashDrawerEventCount = summary.CashDrawerEventCount;
  // Taken from the status alone; neither the closing employee nor the counted cash plays a part.
  c.CashierConfirmed = summary.Status == cash::kCashSessionClosed;
  c.Incomplete = summary.Incomplete;
  c.FreshnessMarker = summary.FreshnessMarker;
  c.PrintedAt = FormatPrintTimestamp(clock_->Now(), zone);
  c.PaymentMethods.reserve(summary.PaymentMethods.size());
  for (const sources::PaymentMethodSummary& m : summary.PaymentMethods) {
    c.PaymentMethods.push_back(receipt::engine::CashSessionReportPaymentLine{
        m.Method, m.MethodName, m.AffectsCashDrawer, m.CapturedAmount, m.RefundAmount, m.NetAmount});
  }
  c.DrawerBreakdown.reserve(summary.CashDrawerBreakdown.size());
  for (const sources::CashDrawerBreakdownLine& d : summary.CashDrawerBreakdown) {
    // The last value is true for the two plain event types, "cash_in" and "cash_out", and false
    // for every other type.
    c.DrawerBreakdown.push_back(receipt::engine::CashSessionReportDrawerLine{
        d.EventType, d.Amount, d.EventCount, d.EventType == "cash_in" || d.EventType == "cash_out"});
  }
  return c;
}

// The visitor is compiled for each context type in the variant, so a new document type also needs
// an engine Render that accepts its context, or this will not build.
Result<std::vector<receipt::Block>> RenderPrintContext(std::string_view template_text, const PrintContext& context) {
  return std::visit([&](const auto& c) { return receipt::engine::Render(template_text, c); }, context);
}

}  // namespace norva::printing::app
