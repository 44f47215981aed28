/*
 * Decides whether a ticket's holder may enter at a section: an operator first selects an active
 * entrance section, and each code confirmed later is allowed or denied for that saved section.
 * Every operator call goes through openOperator, whose result also fixes the restaurant and
 * employee the rest of the call works for. Selecting and confirming each run in one transaction
 * that refuses an already processed command, changes the state and writes outbox events. A denial
 * is a normal result that is committed with its event, not an error. The recorded attempt and the
 * history are read back by decoding those same events.
 */
#include "backend/ticket/checker/app/service.h"

#include "backend/outbox/envelope_json.h"
#include "backend/outbox/outbox_writer.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/ticket/domain/ticket_unit.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"

namespace norva::checker::app {

namespace service {

using namespace domainerror;

// The event payloads, members in their written order.
struct SectionSelectedPayload {
  std::string EmployeeID;
  // Empty on an operator's first selection, and then left out of the JSON.
  std::string PreviousSectionID;
  std::string SectionID;
};
NORVA_JSON_RECORD(SectionSelectedPayload, (EmployeeID, "employee_id"),
                  (PreviousSectionID, "previous_section_id", kOmitEmpty), (SectionID, "section_id"));

// Written by writeChecked and decoded again by CheckedPayloadOf, so the JSON names below are also
// a storage format: renaming one would cut the history off from events already stored.
struct TicketCodeCheckedPayload {
  // Empty when the code led to no ticket of the operator's restaurant; set for every other
  // outcome, denied or allowed.
  std::string TicketID;
  std::string SectionID;
  bool Allowed = false;
  std::string DeniedReason;
};
// Allowed is written even when false, while an empty ticket id or denial reason is dropped.
NORVA_JSON_RECORD(TicketCodeCheckedPayload, (TicketID, "ticket_id", kOmitEmpty), (SectionID, "section_id"),
                  (Allowed, "allowed"), (DeniedReason, "denied_reason", kOmitEmpty));

// Written only for an admission, in addition to the TicketCodeChecked event that every decided
// attempt gets.
struct TicketServiceUsedPayload {
  std::string TicketID;
  std::string SectionID;
};
NORVA_JSON_RECORD(TicketServiceUsedPayload, (TicketID, "ticket_id"), (SectionID, "section_id"));

// The operator a checker operation acts for; the system origins carry none and are refused.
Result<shared::OperatorContext> RequireOperator(Result<std::optional<shared::OperatorContext>> checked) {
  // Three outcomes are told apart: a failed session check keeps its own error, a successful check
  // without an operator is forbidden, and otherwise the operator is moved out of the optional
  // inside the result.
  if (!checked) return Fail(checked.error());
  if (!*checked) return Fail(kErrForbidden, "operator context is required");
  return std::move(**checked);
}

// Applied when sections are listed, when one is selected and again at each confirmation, because a
// section can be switched off after it was chosen.
bool IsActiveEntrance(const topology::RestaurantSection& s) {
  return s.Mode == topology::kSectionModeEntrance && s.IsActive;
}

// The TicketCodeChecked payload of a stored envelope ({"payload": {"data": ...}}); none when the
// envelope or its data does not decode.
std::optional<TicketCodeCheckedPayload> CheckedPayloadOf(const std::string& envelope) {
  auto parsed = json::ParseWhole(envelope);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto payload = parsed->find("payload");
  // Each level is checked to be an object before the search goes deeper, so {"payload": []} or
  // {"payload": {"data": null}} gives none instead of failing on a wrong type.
  if (payload == parsed->end() || !payload->is_object()) return std::nullopt;
  auto data = payload->find("data");
  if (data == payload->end() || !data->is_object()) return std::nullopt;
  auto decoded = json::DecodeValue<TicketCodeCheckedPayload>(*data);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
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

// The common entry check: a valid session with the checker permission first, then an open shift.
// Callers take restaurant and employee from the returned operator and never from the request.
Result<shared::OperatorContext> Service::openOperator(const norva::Context& ctx, const shared::CommandMeta& meta) {
  using namespace domainerror;
  NORVA_TRY(shared::OperatorContext op,
            service::RequireOperator(
                shared::EnsureOperatorSession(ctx, *repo_, settings_.Sessions, meta, kPermissionCheckerUse)));
  NORVA_TRY_VOID(requireOpenEmployeeShift(ctx, op));
  return op;
}

Status Service::requireOpenEmployeeShift(const norva::Context& ctx, const shared::OperatorContext& op) {
  using namespace domainerror;
  auto shift = repo_->GetOpenShiftByEmployee(ctx, op.Employee.RestaurantID, op.Employee.ID);
  if (shift) return Ok();
  // A missing shift is turned into a domain error with a clear message, so that callers do not
  // mistake it for a missing section or ticket; other store errors pass through unchanged.
  if (Is(shift.error(), kErrNotFound)) return Fail(kErrDomainInvariantViolation, "open employee shift is required");
  return Fail(shift.error());
}

Result<Context> Service::ContextAsOperator(const norva::Context& ctx, const shared::CommandMeta& meta) {
  using namespace domainerror;
  NORVA_TRY(shared::OperatorContext op, openOperator(ctx, meta));
  const std::string& restaurant = op.Employee.RestaurantID;
  NORVA_TRY(std::vector<topology::RestaurantSection> sections, repo_->ListRestaurantSections(ctx, restaurant));
  Context out{.EmployeeID = op.Employee.ID};
  for (topology::RestaurantSection& s : sections) {
    // Only the kept sections are moved from, and the source list is not used afterwards.
    if (service::IsActiveEntrance(s)) out.Sections.push_back(std::move(s));
  }
  auto saved = repo_->GetCheckerOperatorSetting(ctx, restaurant, op.Employee.ID);
  if (saved) {
    // The saved section is reported only if it is still among the active entrances. If section A
    // was saved and later deactivated, SectionID stays empty and the operator has to choose again.
    // Having no saved section at all is not an error either.
    for (const topology::RestaurantSection& s : out.Sections) {
      if (s.ID == saved->SectionID) out.SectionID = s.ID;
    }
  } else if (!Is(saved.error(), kErrNotFound)) {
    return Fail(saved.error());
  }
  return out;
}

Result<Context> Service::SelectSectionAsOperator(const norva::Context& ctx, const shared::CommandMeta& given,
                                                 std::string_view section_id) {
  using namespace domainerror;
  SelectSectionCommand cmd;
  static_cast<shared::CommandMeta&>(cmd) = given;
  cmd.SectionID = std::string(section_id);
  // From here on the normalised copy is used for the session check, the duplicate check and the
  // event, so all three see the same command and device.
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  // The operator is checked before the argument, so a caller without rights gets that refusal even
  // when section_id is blank.
  NORVA_TRY(shared::OperatorContext op, openOperator(ctx, meta));
  const std::string section_trimmed(TrimSpace(cmd.SectionID));
  if (section_trimmed.empty()) return Fail(kErrInvalidDomainOperation, "section_id is required");
  NORVA_TRY(topology::RestaurantSection section, repo_->GetRestaurantSection(ctx, section_trimmed));
  if (section.RestaurantID != op.Employee.RestaurantID) return Fail(kErrForbidden);
  if (!service::IsActiveEntrance(section)) return Fail(kErrInvalidDomainOperation, "active entrance section is required");
  // The duplicate check and the event need an id. A generated one is new each time, so a request
  // without an id is not recognised when it is repeated.
  if (TrimSpace(meta.CommandID).empty()) meta.CommandID = ids_->NewID();

  NORVA_TRY_VOID(tx_->WithinTx(ctx, [&](const norva::Context& tx_ctx) -> Status {
    // Done inside the transaction so that the check and the event that records the command are
    // committed as one step; outside it, two equal commands could both pass.
    NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(tx_ctx, *repo_, meta.CommandID));
    std::string previous;
    // Read before the upsert overwrites it, and in the same transaction, so the event names
    // exactly the section that was replaced.
    auto saved = repo_->GetCheckerOperatorSetting(tx_ctx, op.Employee.RestaurantID, op.Employee.ID);
    if (saved) {
      previous = saved->SectionID;
    } else if (!Is(saved.error(), kErrNotFound)) {
      return Fail(saved.error());
    }
    NORVA_TRY_VOID(repo_->UpsertCheckerOperatorSetting(tx_ctx, OperatorSetting{.RestaurantID = op.Employee.RestaurantID,
                                                                               .EmployeeID = op.Employee.ID,
                                                                               .SectionID = section_trimmed,
                                                                               .UpdatedAt = clock_->Now()}));
    // The event's status is the transaction's result: if the event cannot be written, the saved
    // section is rolled back too.
    return shared::WriteOutbox(
        tx_ctx, *repo_, *ids_, *clock_,
        shared::OutboxWrite{.Meta = meta,
                            .RestaurantID = op.Employee.RestaurantID,
                            .AggregateType = "CheckerOperator",
                            .AggregateID = op.Employee.ID,
                            .EventType = "CheckerEntranceSectionSelected",
                            .Payload = shared::EncodePayload(service::SectionSelectedPayload{
                                .EmployeeID = op.Employee.ID, .PreviousSectionID = previous, .SectionID = section_trimmed})});
  }));
  // Called after the commit and with the outer context, so the answer comes from the stored row.
  // It runs the operator and shift checks a second time.
  return ContextAsOperator(ctx, meta);
}

Result<ConfirmResult> Service::ConfirmTicketAsOperator(const norva::Context& ctx, const shared::CommandMeta& given,
                                                       std::string_view code) {
  using namespace domainerror;
  ConfirmTicketCommand cmd;
  static_cast<shared::CommandMeta&>(cmd) = given;
  cmd.Code = std::string(code);
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY(shared::OperatorContext op, openOperator(ctx, meta));
  const std::string code_trimmed(TrimSpace(cmd.Code));
  if (code_trimmed.empty()) return Fail(kErrInvalidDomainOperation, "code is required");
  const std::string& restaurant = op.Employee.RestaurantID;
  auto saved = repo_->GetCheckerOperatorSetting(ctx, restaurant, op.Employee.ID);
  if (!saved) {
    // Nothing selected yet is a mistake in the order of calls and gets its own message; any other
    // error is a store failure and is passed on.
    if (Is(saved.error(), kErrNotFound)) {
      return Fail(kErrInvalidDomainOperation, "checker entrance section is not selected");
    }
    return Fail(saved.error());
  }
  NORVA_TRY(topology::RestaurantSection section, repo_->GetRestaurantSection(ctx, saved->SectionID));
  // The section was valid when it was saved, but its restaurant, mode or active flag may have
  // changed since, so it is checked afresh for every code.
  if (section.RestaurantID != restaurant || !service::IsActiveEntrance(section)) {
    return Fail(kErrInvalidDomainOperation, "selected checker entrance section is unavailable");
  }
  if (TrimSpace(meta.CommandID).empty()) meta.CommandID = ids_->NewID();

  // Denials return a result and not a failure, because a failure would roll back the
  // TicketCodeChecked event and the attempt would vanish from the history.
  return tx_->WithinTx(ctx, [&](const norva::Context& tx_ctx) -> Result<ConfirmResult> {
    NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(tx_ctx, *repo_, meta.CommandID));
    // Set before any decision, so every outcome names the section and writeChecked has an id to
    // fall back on when there is no ticket.
    ConfirmResult result{.SectionID = section.ID};
    auto unit = repo_->GetTicketUnitByTicketNumber(tx_ctx, ticket::ParseTicketNumber(code_trimmed));
    // Only a missing ticket goes on to become a denial; any other store error aborts the
    // transaction, and no attempt is recorded.
    if (!unit && !Is(unit.error(), kErrNotFound)) return Fail(unit.error());
    // A ticket of another restaurant is answered exactly like an unknown one, with no ticket id,
    // so the reply does not reveal that it exists.
    if (!unit || unit->RestaurantID != restaurant) {
      result.DeniedReason = kDeniedTicketNotFound;
      NORVA_TRY_VOID(writeChecked(tx_ctx, meta, restaurant, result));
      return result;
    }
    result.TicketID = unit->ID;
    // Confirming a ticket marks it used, so a second scan under a new command ends here. The
    // status is read in the same transaction that marks the unit further down.
    if (unit->Status != ticket::kTicketActive) {
      result.DeniedReason = kDeniedTicketNotActive;
      NORVA_TRY_VOID(writeChecked(tx_ctx, meta, restaurant, result));
      return result;
    }
    // An empty string means the gate is passed; otherwise it holds the denial reason. Status comes
    // first, so a used ticket with the wrong tag is reported as not active.
    NORVA_TRY(std::string denied, evaluateTagGate(tx_ctx, section, *unit));
    if (!denied.empty()) {
      result.DeniedReason = std::move(denied);
      NORVA_TRY_VOID(writeChecked(tx_ctx, meta, restaurant, result));
      return result;
    }
    result.Allowed = true;
    // The unit change and both events that follow share the transaction; if any of the three
    // fails, the ticket stays active and no admission is recorded.
    NORVA_TRY_VOID(repo_->MarkTicketUnitUsed(tx_ctx, unit->ID, clock_->Now()));
    NORVA_TRY_VOID(writeChecked(tx_ctx, meta, restaurant, result));
    NORVA_TRY_VOID(shared::WriteOutbox(
        tx_ctx, *repo_, *ids_, *clock_,
        shared::OutboxWrite{.Meta = meta,
                            .RestaurantID = restaurant,
                            .AggregateType = "Ticket",
                            .AggregateID = unit->ID,
                            .EventType = "TicketServiceUsed",
                            .Payload = shared::EncodePayload(
                                service::TicketServiceUsedPayload{.TicketID = unit->ID, .SectionID = section.ID})}));
    return result;
  });
}

Result<RecordedAttempt> Service::RecordedAttemptAsOperator(const norva::Context& ctx, const shared::CommandMeta& meta,
                                                           std::string_view command_id) {
  using namespace domainerror;
  NORVA_TRY(shared::OperatorContext op, openOperator(ctx, meta));
  const std::string_view id = TrimSpace(command_id);
  if (id.empty()) return Fail(kErrInvalidDomainOperation, "command_id is required");
  // The lookup is limited to the restaurant but not to the employee, so an operator can also read
  // an attempt that a colleague's command recorded. A repeated confirmation is refused as
  // processed, and its earlier outcome can be read here.
  NORVA_TRY(exchange::LocalEvent event, repo_->GetCheckerAttemptByCommandID(ctx, op.Employee.RestaurantID, id));
  std::optional<service::TicketCodeCheckedPayload> payload = service::CheckedPayloadOf(event.PayloadJSON);
  // An attempt whose payload does not decode is reported as not found, so callers handle it like a
  // missing one.
  if (!payload) return Fail(kErrNotFound, "recorded attempt is unreadable");
  return RecordedAttempt{.Result = ConfirmResult{.Allowed = payload->Allowed,
                                                 .TicketID = std::move(payload->TicketID),
                                                 .SectionID = std::move(payload->SectionID),
                                                 .DeniedReason = std::move(payload->DeniedReason)},
                         .OccurredAt = event.OccurredAt};
}

Result<std::vector<HistoryItem>> Service::HistoryAsOperator(const norva::Context& ctx, const shared::CommandMeta& meta,
                                                            int limit) {
  NORVA_TRY(shared::OperatorContext op, openOperator(ctx, meta));
  // The limit is handed to the store unchanged and counts events, not finished items.
  NORVA_TRY(std::vector<exchange::LocalEvent> events,
            repo_->ListCheckerHistoryEvents(ctx, op.Employee.RestaurantID, op.Employee.ID, limit));
  std::vector<HistoryItem> items;
  items.reserve(events.size());
  for (const exchange::LocalEvent& e : events) {
    std::optional<service::TicketCodeCheckedPayload> payload = service::CheckedPayloadOf(e.PayloadJSON);
    // One unreadable event does not spoil the list but shortens it: with a limit of 20 and one
    // such event among the 20 read, 19 items come back.
    if (!payload) continue;
    // The store was asked for this employee's events only, so the actor is taken from the operator
    // and not from the payload.
    items.push_back(HistoryItem{.EventID = e.EventID,
                                .TicketID = std::move(payload->TicketID),
                                .SectionID = std::move(payload->SectionID),
                                .Allowed = payload->Allowed,
                                .DeniedReason = std::move(payload->DeniedReason),
                                .ActorEmployee = op.Employee.ID,
                                .OccurredAt = e.OccurredAt});
  }
  return items;
}

// Must run inside the caller's transaction. Events are filed under the ticket when one was found;
// for an unknown code the ticket id is empty and the section id takes its place, so the aggregate
// id is still filled.
Status Service::writeChecked(const norva::Context& ctx, const shared::CommandMeta& meta, std::string_view restaurant_id,
                             const ConfirmResult& result) {
  return shared::WriteOutbox(
      ctx, *repo_, *ids_, *clock_,
      shared::OutboxWrite{.Meta = meta,
                          .RestaurantID = std::string(restaurant_id),
                          .AggregateType = "CheckerAttempt",
                          .AggregateID = result.TicketID.empty() ? result.SectionID : result.TicketID,
                          .EventType = "TicketCodeChecked",
                          .Payload = shared::EncodePayload(service::TicketCodeCheckedPayload{
                              .TicketID = result.TicketID,
                              .SectionID = result.SectionID,
                              .Allowed = result.Allowed,
                              .DeniedReason = result.DeniedReason})});
}

Result<std::string> Service::evaluateTagGate(const norva::Context& ctx, const topology::RestaurantSection& section,
                                             const ticket::TicketUnit& unit) {
  const std::string_view tag = TrimSpace(section.AccessTagID);
  // A section without an access tag admits nobody; a missing setting closes the entrance instead
  // of opening it.
  if (tag.empty()) return std::string(kDeniedSectionTagMissing);
  NORVA_TRY(std::vector<std::string> tags, repo_->ListCatalogItemTagIDs(ctx, unit.CatalogItemID));
  for (const std::string& t : tags) {
    // One shared tag is enough. Only the section's tag is trimmed, so " vip " on the section
    // matches "vip" on the item, while " vip" on the item matches nothing.
    if (t == tag) return std::string();
  }
  // Also the outcome for an item that has no tags, as the loop then finds nothing to compare.
  return std::string(kDeniedTagMismatch);
}

}  // namespace norva::checker::app
