#pragma once
// The entrance checker service: a checker operator, signed in with a personal shift open, reads the
// restaurant's active entrance sections, saves the one they stand at, confirms scanned or typed ticket
// codes there and reads back their recent attempts. An active ticket whose catalog item carries the
// section's access tag is admitted once and marked used; every attempt is journalled as a
// TicketCodeChecked event. A denial is a result, not an error.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/commandkit/operator_session.h"
#include "backend/commandkit/service_deps.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/commandmeta/command_meta.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/tx/tx.h"
#include "backend/ticket/checker/app/repository.h"
#include "backend/topology/domain/topology.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::checker::app {

// The permission of every checker operation.
inline constexpr char kPermissionCheckerUse[] = "pos.checker.use";

// Denied reasons of a confirmation.
inline constexpr char kDeniedTicketNotFound[] = "ticket_not_found";
inline constexpr char kDeniedTicketNotActive[] = "ticket_not_active";
inline constexpr char kDeniedSectionTagMissing[] = "section_tag_missing";
inline constexpr char kDeniedTagMismatch[] = "tag_mismatch";

struct SelectSectionCommand : shared::CommandMeta {
  std::string SectionID;
};
NORVA_JSON_RECORD(SelectSectionCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (SectionID, "section_id"));

struct ConfirmTicketCommand : shared::CommandMeta {
  std::string Code;  // the scanned or typed text
};
NORVA_JSON_RECORD(ConfirmTicketCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (Code, "code"));

// The operator's view: the restaurant's active entrance sections (ordered by mode, name, id) and the
// saved section, only while it is one of them. (Inside this namespace the request context is
// norva::Context.)
struct Context {
  std::string EmployeeID;
  std::string SectionID;
  std::vector<topology::RestaurantSection> Sections;  // always written as an array
};
NORVA_JSON_RECORD(Context, (EmployeeID, "employee_id"), (SectionID, "section_id", kOmitEmpty),
                  (Sections, "sections"));

// The answer of a confirmation: TicketID once a ticket of the operator's restaurant was found,
// DeniedReason one of the kDenied texts when not allowed.
struct ConfirmResult {
  bool Allowed = false;
  std::string TicketID;
  std::string SectionID;
  std::string DeniedReason;
};
NORVA_JSON_RECORD(ConfirmResult, (Allowed, "allowed"), (TicketID, "ticket_id", kOmitEmpty),
                  (SectionID, "section_id"), (DeniedReason, "denied_reason", kOmitEmpty));

// One recorded attempt of the asking operator.
struct HistoryItem {
  std::string EventID;
  std::string TicketID;
  std::string SectionID;
  bool Allowed = false;
  std::string DeniedReason;
  std::string ActorEmployee;
  Time OccurredAt{};
};
NORVA_JSON_RECORD(HistoryItem, (EventID, "event_id"), (TicketID, "ticket_id", kOmitEmpty),
                  (SectionID, "section_id"), (Allowed, "allowed"), (DeniedReason, "denied_reason", kOmitEmpty),
                  (ActorEmployee, "actor_employee_id"), (OccurredAt, "occurred_at"));

// A confirmation as it was recorded: its result and when its attempt was journalled.
struct RecordedAttempt {
  ConfirmResult Result;
  Time OccurredAt{};
};

// The service's own settings besides ServiceDeps.
struct ServiceSettings {
  shared::SessionPolicy Sessions;
};

// Every operation checks the operator session with "pos.checker.use" and then the operator's open
// shift in the operator's restaurant (kErrDomainInvariant "open employee shift is required" without
// one); selection and confirmation run in one immediate transaction that refuses a processed
// command id (a blank one is replaced by a new id).
class Service {
 public:
  // Use NewService.
  Service(shared::ServiceDeps<Repository> deps, ServiceSettings settings);

  // The restaurant's active entrance sections and the operator's saved section among them.
  Result<Context> ContextAsOperator(const norva::Context& ctx, const shared::CommandMeta& meta);
  // Saves the active entrance section the operator stands at (CheckerEntranceSectionSelected) and
  // returns the fresh context.
  Result<Context> SelectSectionAsOperator(const norva::Context& ctx, const shared::CommandMeta& meta,
                                          std::string_view section_id);
  // Confirms a scanned or typed code ("NVT1:" + number, or the bare number) at the saved section.
  Result<ConfirmResult> ConfirmTicketAsOperator(const norva::Context& ctx, const shared::CommandMeta& meta,
                                                std::string_view code);
  // The result a committed confirmation of the command id gave in the operator's restaurant, read
  // back from its TicketCodeChecked event; kErrNotFound when that command recorded no attempt there.
  // A confirmation repeated under its command id is refused as a duplicate: this tells its caller what
  // the first one decided, without deciding again.
  Result<RecordedAttempt> RecordedAttemptAsOperator(const norva::Context& ctx, const shared::CommandMeta& meta,
                                                    std::string_view command_id);
  // The operator's recent attempts, newest first; a limit outside 1 to 100 lists 50. Never absent.
  Result<std::vector<HistoryItem>> HistoryAsOperator(const norva::Context& ctx, const shared::CommandMeta& meta,
                                                     int limit);

 private:
  // The operator of the command ("pos.checker.use") with an open shift in their restaurant.
  Result<shared::OperatorContext> openOperator(const norva::Context& ctx, const shared::CommandMeta& meta);
  Status requireOpenEmployeeShift(const norva::Context& ctx, const shared::OperatorContext& op);
  // Journals one attempt (TicketCodeChecked) inside the confirmation's transaction.
  Status writeChecked(const norva::Context& ctx, const shared::CommandMeta& meta, std::string_view restaurant_id,
                      const ConfirmResult& result);
  // The denied reason of the section's tag gate for the unit; empty when the unit's item carries the tag.
  Result<std::string> evaluateTagGate(const norva::Context& ctx, const topology::RestaurantSection& section,
                                      const ticket::TicketUnit& unit);

  std::shared_ptr<Repository> repo_;
  std::shared_ptr<tx::Manager> tx_;
  std::shared_ptr<idgen::Generator> ids_;
  std::shared_ptr<const clock::Clock> clock_;
  ServiceSettings settings_;
};

std::shared_ptr<Service> NewService(shared::ServiceDeps<Repository> deps, ServiceSettings settings);

}  // namespace norva::checker::app
