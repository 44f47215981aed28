/*
 * Turns the sold lines of a closed check into ticket units and later lists or reprints them.
 * Issuing freezes each unit into a JSON snapshot that is both stored and sent as the event
 * payload, and a reprint hands out that stored text instead of building it again from the current
 * catalog. Issuing relies on the caller's transaction, while a reprint opens its own and writes
 * its print job and event in it. The two operator calls check the session's permission and compare
 * the unit's restaurant with the operator's.
 */
#include "backend/ticket/app/service.h"

#include <date/date.h>
#include <date/tz.h>

#include <chrono>
#include <exception>

#include "backend/commandkit/audit.h"
#include "backend/outbox/envelope_json.h"
#include "backend/outbox/outbox_writer.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "backend/platform/sqlite/store_support.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"

namespace norva::ticket::app {

namespace service {

using namespace domainerror;

// Needed for listing; reprinting asks for the separate permission below, so an operator can be
// allowed to see tickets without being able to copy them.
constexpr char kPermissionCheckView[] = "pos.check.view";
constexpr char kPermissionCheckReprint[] = "pos.check.reprint";

// Gives the ticket commands a common audit header. The object ID stays blank for a command that
// covers several units and is filled in once one unit is concerned.
shared::Audit TicketAudit(std::string_view action, std::string_view direction, const shared::CommandMeta& meta,
                          std::string object_id = {}) {
  return shared::Audit{.Operation = "edge.ticket",
                       .Action = std::string(action),
                       .DataObject = "ticket_unit",
                       .DataObjectID = std::move(object_id),
                       .DataDirection = std::string(direction),
                       .Meta = meta};
}

// The issue snapshot: written once with the unit and sent as the TicketIssued payload.
struct TicketSnapshot {
  std::string DocumentType;
  std::string TicketID;
  std::string TicketNumber;
  std::string RestaurantID;
  std::string DeviceID;
  std::string CashSessionID;
  std::string ShiftID;
  std::string CheckID;
  std::string OrderID;
  std::string OrderLineID;
  std::string CatalogItemID;
  std::string MenuItemID;
  std::string Name;
  std::string SaleDateLocal;
  std::string Timezone;
  std::string ValidityMode;
  std::string ValidityDateLocal;
  std::int64_t CashShiftSequence = 0;
  std::string QRPayload;
  std::string IssuedAt;
};
// These names shape both the stored snapshot and the TicketIssued payload, so renaming one changes
// both. The validity date is left out when blank, as it is for "cash_session" units.
NORVA_JSON_RECORD(TicketSnapshot, (DocumentType, "document_type"), (TicketID, "ticket_id"),
                  (TicketNumber, "ticket_number"), (RestaurantID, "restaurant_id"), (DeviceID, "device_id"),
                  (CashSessionID, "cash_session_id"), (ShiftID, "shift_id"), (CheckID, "check_id"),
                  (OrderID, "order_id"), (OrderLineID, "order_line_id"), (CatalogItemID, "catalog_item_id"),
                  (MenuItemID, "menu_item_id"), (Name, "name"), (SaleDateLocal, "sale_date_local"),
                  (Timezone, "timezone"), (ValidityMode, "validity_mode"),
                  (ValidityDateLocal, "validity_date_local", kOmitEmpty), (CashShiftSequence, "cash_shift_sequence"),
                  (QRPayload, "qr_payload"), (IssuedAt, "issued_at"));

// Copies the unit as it stands, so call it only when the ID, QR payload and CreatedAt are set.
// Status and print status are not part of the snapshot, so later changes to them do not make it
// stale.
json::RawJSON SnapshotOf(const TicketUnit& u) {
  const TicketSnapshot s{.DocumentType = printing::kDocumentTicket,
                         .TicketID = u.ID,
                         .TicketNumber = u.TicketNumber,
                         .RestaurantID = u.RestaurantID,
                         .DeviceID = u.DeviceID,
                         .CashSessionID = u.CashSessionID,
                         .ShiftID = u.ShiftID,
                         .CheckID = u.CheckID,
                         .OrderID = u.OrderID,
                         .OrderLineID = u.OrderLineID,
                         .CatalogItemID = u.CatalogItemID,
                         .MenuItemID = u.MenuItemID,
                         .Name = u.Name,
                         .SaleDateLocal = u.SaleDateLocal,
                         .Timezone = u.Timezone,
                         .ValidityMode = u.ValidityMode,
                         .ValidityDateLocal = u.ValidityDateLocal,
                         .CashShiftSequence = u.CashShiftSequence,
                         .QRPayload = u.QRPayload,
                         .IssuedAt = sqlite::DBTime(u.CreatedAt)};
  return shared::EncodePayload(s);
}

// The calendar date of the instant in the named zone; a zone the database does not know (or a blank
// name) gives the UTC date.
std::string CalendarDateIn(Time instant, std::string_view raw_zone) {
  // Floor rounds toward the past also before 1970: half a second before the epoch becomes 23:59:59
  // on 1969-12-31, where plain truncation would give 1970-01-01.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(instant);
  const std::string zone_name(TrimSpace(raw_zone));
  // A blank name or "UTC" needs no zone lookup and goes straight to the UTC date.
  if (!zone_name.empty() && zone_name != "UTC") {
    try {
      // For example, 2024-05-01T20:00:00Z in Asia/Tokyo (nine hours ahead) is 05:00 the next day
      // and gives 2024-05-02, while the UTC fallback gives 2024-05-01.
      return date::format("%Y-%m-%d", date::make_zoned(date::locate_zone(zone_name), seconds));
    } catch (const std::exception&) {
      // An unknown zone, or one whose rules cannot be read: the UTC date.
    }
  }
  return date::format("%Y-%m-%d", seconds);
}

// The validity date a unit of the item records: none for "cash_session", the sale date for
// "business_date", the expiry's calendar date in the restaurant's zone for "absolute_date".
Result<std::string> ResolveValidityDate(const catalog::CatalogItem& item, std::string_view sale_date,
                                        std::string_view zone) {
  const ValidityMode mode{std::string(TrimSpace(item.ValidityMode))};
  // A blank or unknown mode on an item that asks for QR confirmation fails the issue instead of
  // producing a unit without a validity rule.
  if (!mode.IsValid()) return Fail(kErrDomainInvariantViolation, "QR service validity mode is not configured");
  // The empty string is a successful result here: the unit is bound to its cash session and has no
  // date of its own.
  if (mode == kValidityCashSession) return std::string();
  if (mode == kValidityBusinessDate) return std::string(sale_date);
  // Must come before the dereference below, since the expiry is optional on the item.
  if (!item.ValidityExpiresAt) return Fail(kErrDomainInvariantViolation, "absolute validity date is not configured");
  // The local date can differ from the expiry's UTC date: 2024-05-31T22:00:00Z in a zone three
  // hours ahead records 2024-06-01.
  return CalendarDateIn(*item.ValidityExpiresAt, zone);
}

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

// Goes through the order's lines one by one and stops at the first error. Units and events of
// earlier lines are already written by then, so the caller has to roll back its transaction on
// failure to avoid a half-issued check.
Result<std::vector<TicketUnit>> Service::IssueForClosedCheck(const Context& ctx, const IssueInput& in) {
  using namespace domainerror;
  const shared::Audit audit = service::TicketAudit("ticket.issue_for_check", "write", in.Meta);
  shared::AuditTrace(ctx, audit, "ticket issue for closed check started",
                     {{"check_id", logging::MaskID(in.CheckID)}, {"order_id", logging::MaskID(in.OrderID)}});

  auto lines = repo_->ListOrderLines(ctx, in.OrderID);
  if (!lines) {
    shared::AuditOutcome(ctx, audit, "ticket issue for closed check completed", lines,
                         {{"check_id", logging::MaskID(in.CheckID)}});
    return Fail(lines.error());
  }
  std::vector<TicketUnit> issued;
  for (const order::OrderLine& line : *lines) {
    // Lines in any other status get no ticket.
    if (line.Status != "active") continue;
    NORVA_TRY(catalog::CatalogItem item, repo_->GetCatalogItem(ctx, line.CatalogItemID));
    if (!item.QRConfirmationEnabled) continue;
    // Looking up by order line makes a repeated call harmless: with three eligible lines of which
    // one already has a unit, only two are issued and returned.
    auto existing = repo_->GetTicketUnitByOrderLine(ctx, line.ID);
    if (existing) continue;
    // Only kErrNotFound means that the line is free. Going on after another read error could issue
    // a second unit for a line that has one.
    if (!Is(existing.error(), kErrNotFound)) return Fail(existing.error());
    NORVA_TRY(std::string validity_date, service::ResolveValidityDate(item, in.SaleDateLocal, in.Timezone));
    // Asked for only after the skips and the validity check, so a line that gets no unit requests
    // no number. The sequence is counted per cash session.
    NORVA_TRY(std::int64_t sequence, repo_->NextTicketCashShiftSequence(ctx, in.CashSessionID));

    TicketUnit unit;
    unit.ID = ids_->NewID();
    // The ticket number is the unit's ID; the short number within the cash session is
    // CashShiftSequence.
    unit.TicketNumber = unit.ID;
    unit.RestaurantID = in.RestaurantID;
    unit.DeviceID = in.DeviceID;
    unit.CashSessionID = in.CashSessionID;
    unit.ShiftID = in.ShiftID;
    unit.CheckID = in.CheckID;
    unit.OrderID = in.OrderID;
    unit.OrderLineID = line.ID;
    unit.CatalogItemID = line.CatalogItemID;
    unit.MenuItemID = line.MenuItemID;
    unit.Name = line.Name;
    unit.SaleDateLocal = in.SaleDateLocal;
    unit.Timezone = in.Timezone;
    unit.ValidityMode = item.ValidityMode;
    unit.ValidityDateLocal = std::move(validity_date);
    unit.CashShiftSequence = sequence;
    // Built from the ID, so the ID must be assigned first.
    unit.QRPayload = std::string(kQRPayloadPrefix) + unit.ID;
    unit.PrintStatus = "pending";
    unit.CreatedAt = in.Now;
    unit.UpdatedAt = in.Now;
    // Has to follow the assignments above: a field set later would be missing from the stored
    // snapshot and from the event.
    unit.Snapshot = service::SnapshotOf(unit);

    NORVA_TRY_VOID(repo_->CreateTicketUnit(ctx, unit));
    // Uses the same context as the insert, so the unit and its event belong to one transaction.
    // The payload is the stored snapshot itself, which keeps the event and later reprints in
    // agreement.
    NORVA_TRY_VOID(shared::WriteOutbox(ctx, *repo_, *ids_, *clock_,
                                       shared::OutboxWrite{.Meta = in.Meta,
                                                           .RestaurantID = in.RestaurantID,
                                                           .ShiftID = in.ShiftID,
                                                           .AggregateType = "Ticket",
                                                           .AggregateID = unit.ID,
                                                           .EventType = "TicketIssued",
                                                           .Payload = unit.Snapshot}));
    // A copy, because the shared audit header describes the whole check and must not keep the ID
    // of a single unit.
    shared::Audit unit_audit = audit;
    unit_audit.DataObjectID = unit.ID;
    shared::AuditTrace(ctx, unit_audit, "ticket unit issued",
                       {{"order_line_id", logging::MaskID(line.ID)},
                        {"validity_mode", std::string(unit.ValidityMode)},
                        {"cash_shift_sequence", unit.CashShiftSequence}});
    // The stored unit reads back "active": the store sets a blank status so.
    unit.Status = kTicketActive;
    issued.push_back(std::move(unit));
  }
  // Counts only the units issued by this call; a repeat that finds every eligible line ticketed
  // reports zero and still succeeds.
  shared::AuditSuccess(ctx, audit, "ticket issue for closed check completed",
                       {{"check_id", logging::MaskID(in.CheckID)},
                        {"issued_count", static_cast<std::int64_t>(issued.size())}});
  return issued;
}

// Checks the session first, then the check ID, then reads the units, so a caller without
// permission learns nothing about the check.
Result<std::vector<TicketUnit>> Service::ListTicketUnitsByCheckAsOperator(const Context& ctx,
                                                                          std::string_view check_id,
                                                                          const shared::CommandMeta& meta) {
  using namespace domainerror;
  shared::Audit audit = service::TicketAudit("ticket.list_by_check", "read", meta);
  shared::AuditTrace(ctx, audit, "ticket units list requested", {{"check_id", logging::MaskID(check_id)}});

  auto op = shared::EnsureOperatorSession(ctx, *repo_, settings_.Sessions, meta, service::kPermissionCheckView);
  if (!op) {
    shared::AuditOutcome(ctx, audit, "ticket units list denied", op);
    return Fail(op.error());
  }
  // The trimmed ID is used for both the emptiness test and the query, so surrounding blanks do not
  // hide a check's units.
  const std::string_view trimmed = TrimSpace(check_id);
  if (trimmed.empty()) {
    Result<std::vector<TicketUnit>> refused = Fail(kErrInvalidDomainOperation, "check_id is required");
    shared::AuditOutcome(ctx, audit, "ticket units list rejected", refused);
    return refused;
  }
  auto units = repo_->ListTicketUnitsByCheck(ctx, trimmed);
  if (!units) {
    shared::AuditOutcome(ctx, audit, "ticket units list failed", units);
    return Fail(units.error());
  }
  // A device command without an operator (a system origin) has no restaurant to compare with.
  const std::string restaurant = *op ? (*op)->Employee.RestaurantID : std::string();
  // One unit of another restaurant refuses the whole list; nothing is filtered out quietly. A
  // check without units passes and returns an empty list.
  for (const TicketUnit& u : *units) {
    if (u.RestaurantID != restaurant) {
      Result<std::vector<TicketUnit>> refused = Fail(kErrForbidden, "ticket is outside operator restaurant");
      // Puts the offending unit's ID in the audit entry, while the error given to the caller does
      // not name it.
      audit.DataObjectID = u.ID;
      shared::AuditOutcome(ctx, audit, "ticket units list denied", refused);
      return refused;
    }
  }
  shared::AuditSuccess(ctx, audit, "ticket units list completed",
                       {{"check_id", logging::MaskID(trimmed)},
                        {"ticket_count", static_cast<std::int64_t>(units->size())}});
  return units;
}

// Prepares and validates the command metadata outside the transaction, then does the duplicate
// check, the permission check, the reads and the writes inside it.
Result<printing::ReprintDocument> Service::ReprintTicket(const Context& ctx, const shared::CommandMeta& given,
                                                         std::string_view ticket_id) {
  using namespace domainerror;
  ReprintTicketCommand cmd;
  // Assigns only the metadata base of the command, leaving TicketID to be set on its own.
  static_cast<shared::CommandMeta&>(cmd) = given;
  cmd.TicketID = std::string(ticket_id);
  // A separate working copy: normalization and a generated command ID change meta, not cmd.
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  if (TrimSpace(cmd.TicketID).empty()) return Fail(kErrInvalidDomainOperation, "ticket_id is required");
  // The ID is fixed before the audit header is built, so the audit, duplicate check, print job and
  // event share it. A generated ID differs on each request, so a caller that wants retries
  // recognized must send its own.
  if (TrimSpace(meta.CommandID).empty()) meta.CommandID = ids_->NewID();
  // Read once, so the document and the print job carry the same time.
  const Time now = clock_->Now();

  const shared::Audit audit = service::TicketAudit("ticket.reprint", "write", meta, cmd.TicketID);
  shared::AuditAttempt(ctx, audit, "ticket reprint requested");

  // Everything inside uses tx_ctx; passing the outer ctx would take a statement out of this
  // transaction.
  Result<printing::ReprintDocument> result =
      tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<printing::ReprintDocument> {
        // Comes first, so a command that was already processed stops before a second print job or
        // event is written.
        NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(tx_ctx, *repo_, meta.CommandID));
        NORVA_TRY(std::optional<shared::OperatorContext> op,
                  shared::EnsureOperatorSession(tx_ctx, *repo_, settings_.Sessions, meta,
                                                service::kPermissionCheckReprint));
        NORVA_TRY(TicketUnit unit, repo_->GetTicketUnit(tx_ctx, cmd.TicketID));
        // Without an operator the restaurant is blank, so a unit that has a restaurant does not
        // match and is refused.
        const std::string restaurant = op ? op->Employee.RestaurantID : std::string();
        if (unit.RestaurantID != restaurant) return Fail(kErrForbidden, "ticket is outside operator restaurant");
        // A blank or unparsable snapshot stops the reprint before anything is queued.
        if (TrimSpace(unit.Snapshot.Text).empty() || !shared::ParseRawJSON(unit.Snapshot)) {
          return Fail(kErrDomainInvariantViolation, "ticket snapshot is not available");
        }
        // The snapshot text goes in unchanged, so a menu item renamed after the sale still prints
        // under its old name. The copy marker and the actor are added beside it.
        printing::ReprintDocument doc{.DocumentType = printing::kDocumentTicket,
                                      .SourceID = unit.ID,
                                      .CopyMarker = "COPY",
                                      .ActorEmployeeID = meta.ActorEmployeeID,
                                      .ReprintedAt = now,
                                      .Snapshot = unit.Snapshot.Text};
        // Read only for the sales point, which the unit does not hold: the copy goes to the sales
        // point of the session that sold the ticket.
        NORVA_TRY(cash::CashSession session, repo_->GetCashSession(tx_ctx, unit.CashSessionID));
        // Guards the dereference below. It runs after the reads, so an unknown ticket is reported
        // as such even when no queue is set.
        if (!settings_.Prints) return Fail(kErrDomainInvariantViolation, "print queue is not configured");
        NORVA_TRY_VOID(settings_.Prints->EnqueueTicketReprint(tx_ctx, TicketReprintPrintInput{
                                                                          .RestaurantID = unit.RestaurantID,
                                                                          .TicketID = unit.ID,
                                                                          .SalesPointID = session.SalesPointID,
                                                                          .CommandID = meta.CommandID,
                                                                          .Now = now}));
        // The payload is the whole reprint document with its marker, actor and time, unlike
        // TicketIssued, which carries the bare snapshot.
        NORVA_TRY_VOID(shared::WriteOutbox(tx_ctx, *repo_, *ids_, *clock_,
                                           shared::OutboxWrite{.Meta = meta,
                                                               .RestaurantID = unit.RestaurantID,
                                                               .ShiftID = unit.ShiftID,
                                                               .AggregateType = "Ticket",
                                                               .AggregateID = unit.ID,
                                                               .EventType = "TicketReprinted",
                                                               .Payload = shared::EncodePayload(doc)}));
        return doc;
      });
  // Recorded after WithinTx has returned and with the outer context, so the entry reflects the
  // final result and refusals are audited as well.
  shared::AuditLifecycleOutcome(ctx, audit, "ticket reprint completed", result, {{"document_type", "ticket"}});
  return result;
}

}  // namespace norva::ticket::app
