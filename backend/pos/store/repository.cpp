#include "backend/pos/store/repository.h"

#include "backend/platform/sqlite/store_support.h"

namespace norva::posstore {

namespace repository {

// The store in the slot, or a new plain error naming the slot's word. The error wraps no kind, so
// it reaches an HTTP caller as an internal error; every call makes a new error value.
template <class Store>
Result<Store*> Slot(const std::shared_ptr<Store>& slot, std::string_view word) {
  if (!slot) return Fail(Error::New(std::string(word) + " repository is not configured"));
  return slot.get();
}

}  // namespace repository

Option WithAuthRepository(std::shared_ptr<authRepository> store) {
  return [store = std::move(store)](Slots& slots) { slots.auth = store; };
}

Option WithStaffRepository(std::shared_ptr<staffRepository> store) {
  return [store = std::move(store)](Slots& slots) { slots.staff = store; };
}

Option WithTerminalRepository(std::shared_ptr<terminalRepository> store) {
  return [store = std::move(store)](Slots& slots) { slots.terminal = store; };
}

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db, std::vector<Option> options) {
  Slots slots;
  for (const Option& option : options) {
    if (option) option(slots);
  }
  return std::make_shared<Repository>(std::move(db), std::move(slots));
}

Repository::Repository(std::shared_ptr<sqldb::Db> db, Slots slots) : db_(std::move(db)), slots_(std::move(slots)) {}

sqldb::Runner& Repository::execer(const Context& ctx) const { return sqlite::StatementRunner(ctx, *db_); }
sqldb::Runner& Repository::queryer(const Context& ctx) const { return sqlite::StatementRunner(ctx, *db_); }

// ---------------------------------------------------------------------------------------------
// auth slot

Status Repository::CreateAuthSession(const Context& ctx, const auth::AuthSession& session) {
  NORVA_TRY(authRepository * store, repository::Slot(slots_.auth, "auth"));
  return store->CreateAuthSession(ctx, session);
}

Result<auth::AuthSession> Repository::GetAuthSession(const Context& ctx, std::string_view session_id) {
  NORVA_TRY(authRepository * store, repository::Slot(slots_.auth, "auth"));
  return store->GetAuthSession(ctx, session_id);
}

Status Repository::RevokeAuthSession(const Context& ctx, std::string_view session_id, std::string_view revoked_at) {
  NORVA_TRY(authRepository * store, repository::Slot(slots_.auth, "auth"));
  return store->RevokeAuthSession(ctx, session_id, revoked_at);
}

Status Repository::UpdateAuthSessionSeen(const Context& ctx, std::string_view session_id, std::string_view seen_at) {
  NORVA_TRY(authRepository * store, repository::Slot(slots_.auth, "auth"));
  return store->UpdateAuthSessionSeen(ctx, session_id, seen_at);
}

// ---------------------------------------------------------------------------------------------
// staff slot

Status Repository::CreateEmployee(const Context& ctx, const staff::Employee& employee) {
  NORVA_TRY(staffRepository * store, repository::Slot(slots_.staff, "staff"));
  return store->CreateEmployee(ctx, employee);
}

Status Repository::CreateRole(const Context& ctx, const staff::Role& role) {
  NORVA_TRY(staffRepository * store, repository::Slot(slots_.staff, "staff"));
  return store->CreateRole(ctx, role);
}

Result<staff::Employee> Repository::GetEmployee(const Context& ctx, std::string_view employee_id) {
  NORVA_TRY(staffRepository * store, repository::Slot(slots_.staff, "staff"));
  return store->GetEmployee(ctx, employee_id);
}

Result<staff::Role> Repository::GetRole(const Context& ctx, std::string_view role_id) {
  NORVA_TRY(staffRepository * store, repository::Slot(slots_.staff, "staff"));
  return store->GetRole(ctx, role_id);
}

Result<std::vector<staff::Employee>> Repository::ListEmployees(const Context& ctx) {
  NORVA_TRY(staffRepository * store, repository::Slot(slots_.staff, "staff"));
  return store->ListEmployees(ctx);
}

Result<std::vector<staff::Employee>> Repository::ListEmployeesByRestaurant(const Context& ctx,
                                                                           std::string_view restaurant_id) {
  NORVA_TRY(staffRepository * store, repository::Slot(slots_.staff, "staff"));
  return store->ListEmployeesByRestaurant(ctx, restaurant_id);
}

Result<std::vector<staff::Role>> Repository::ListRoles(const Context& ctx) {
  NORVA_TRY(staffRepository * store, repository::Slot(slots_.staff, "staff"));
  return store->ListRoles(ctx);
}

// ---------------------------------------------------------------------------------------------
// terminal slot

Status Repository::CreateDevice(const Context& ctx, const terminal::Device& device) {
  NORVA_TRY(terminalRepository * store, repository::Slot(slots_.terminal, "terminal"));
  return store->CreateDevice(ctx, device);
}

Result<terminal::Device> Repository::GetDevice(const Context& ctx, std::string_view device_id) {
  NORVA_TRY(terminalRepository * store, repository::Slot(slots_.terminal, "terminal"));
  return store->GetDevice(ctx, device_id);
}

Result<terminal::EdgeNodeIdentity> Repository::GetEdgeNodeIdentity(const Context& ctx) {
  NORVA_TRY(terminalRepository * store, repository::Slot(slots_.terminal, "terminal"));
  return store->GetEdgeNodeIdentity(ctx);
}

Status Repository::UpsertEdgeNodeIdentity(const Context& ctx, const terminal::EdgeNodeIdentity& identity) {
  NORVA_TRY(terminalRepository * store, repository::Slot(slots_.terminal, "terminal"));
  return store->UpsertEdgeNodeIdentity(ctx, identity);
}

}  // namespace norva::posstore
