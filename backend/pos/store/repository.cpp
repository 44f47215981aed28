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

Option WithCatalogRepository(std::shared_ptr<catalogRepository> store) {
  return [store = std::move(store)](Slots& slots) { slots.catalog = store; };
}

Option WithReferenceRepository(std::shared_ptr<referenceRepository> store) {
  return [store = std::move(store)](Slots& slots) { slots.reference = store; };
}

Option WithTopologyRepository(std::shared_ptr<topologyRepository> store) {
  return [store = std::move(store)](Slots& slots) { slots.topology = store; };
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

Result<terminal::EdgeProvisioningState> Repository::GetEdgeProvisioningState(const Context& ctx) {
  NORVA_TRY(terminalRepository * store, repository::Slot(slots_.terminal, "terminal"));
  return store->GetEdgeProvisioningState(ctx);
}

Status Repository::UpsertEdgeProvisioningState(const Context& ctx, const terminal::EdgeProvisioningState& state) {
  NORVA_TRY(terminalRepository * store, repository::Slot(slots_.terminal, "terminal"));
  return store->UpsertEdgeProvisioningState(ctx, state);
}

Status Repository::UpdateDeviceRestaurant(const Context& ctx, std::string_view device_id,
                                          std::string_view restaurant_id, std::string_view updated_at) {
  NORVA_TRY(terminalRepository * store, repository::Slot(slots_.terminal, "terminal"));
  return store->UpdateDeviceRestaurant(ctx, device_id, restaurant_id, updated_at);
}

Result<std::vector<terminal::Device>> Repository::ListDevices(const Context& ctx) {
  NORVA_TRY(terminalRepository * store, repository::Slot(slots_.terminal, "terminal"));
  return store->ListDevices(ctx);
}

Status Repository::UpsertMasterDevice(const Context& ctx, const terminal::Device& device,
                                      const terminal::MasterRecordSyncMeta& meta) {
  NORVA_TRY(terminalRepository * store, repository::Slot(slots_.terminal, "terminal"));
  return store->UpsertMasterDevice(ctx, device, meta);
}

Status Repository::CreateClientDevice(const Context& ctx, const terminal::ClientDevice& device) {
  NORVA_TRY(terminalRepository * store, repository::Slot(slots_.terminal, "terminal"));
  return store->CreateClientDevice(ctx, device);
}

Result<terminal::ClientDevice> Repository::GetClientDevice(const Context& ctx, std::string_view node_device_id,
                                                           std::string_view client_device_id) {
  NORVA_TRY(terminalRepository * store, repository::Slot(slots_.terminal, "terminal"));
  return store->GetClientDevice(ctx, node_device_id, client_device_id);
}

Status Repository::TouchClientDevice(const Context& ctx, std::string_view node_device_id,
                                     std::string_view client_device_id, std::string_view seen_at) {
  NORVA_TRY(terminalRepository * store, repository::Slot(slots_.terminal, "terminal"));
  return store->TouchClientDevice(ctx, node_device_id, client_device_id, seen_at);
}

// ---------------------------------------------------------------------------------------------
// staff slot: master data

Status Repository::ArchiveEmployee(const Context& ctx, std::string_view employee_id, std::string_view updated_at) {
  NORVA_TRY(staffRepository * store, repository::Slot(slots_.staff, "staff"));
  return store->ArchiveEmployee(ctx, employee_id, updated_at);
}

Status Repository::DeactivateMissingMasterEmployees(const Context& ctx, std::string_view restaurant_id, const std::vector<std::string>& keep_employee_ids, std::string_view updated_at) {
  NORVA_TRY(staffRepository * store, repository::Slot(slots_.staff, "staff"));
  return store->DeactivateMissingMasterEmployees(ctx, restaurant_id, keep_employee_ids, updated_at);
}

Status Repository::UpsertMasterEmployee(const Context& ctx, const staff::Employee& employee, const staff::MasterRecordSyncMeta& meta) {
  NORVA_TRY(staffRepository * store, repository::Slot(slots_.staff, "staff"));
  return store->UpsertMasterEmployee(ctx, employee, meta);
}

Status Repository::UpsertMasterRole(const Context& ctx, const staff::Role& role, const staff::MasterRecordSyncMeta& meta) {
  NORVA_TRY(staffRepository * store, repository::Slot(slots_.staff, "staff"));
  return store->UpsertMasterRole(ctx, role, meta);
}

// ---------------------------------------------------------------------------------------------
// catalog slot

Result<catalog::CatalogItem> Repository::GetCatalogItem(const Context& ctx, std::string_view id) {
  NORVA_TRY(catalogRepository * store, repository::Slot(slots_.catalog, "catalog"));
  return store->GetCatalogItem(ctx, id);
}

Result<std::vector<catalog::CatalogFolder>> Repository::ListCatalogFolders(const Context& ctx) {
  NORVA_TRY(catalogRepository * store, repository::Slot(slots_.catalog, "catalog"));
  return store->ListCatalogFolders(ctx);
}

Result<std::vector<std::string>> Repository::ListCatalogItemTagIDs(const Context& ctx, std::string_view catalog_item_id) {
  NORVA_TRY(catalogRepository * store, repository::Slot(slots_.catalog, "catalog"));
  return store->ListCatalogItemTagIDs(ctx, catalog_item_id);
}

Result<std::vector<catalog::CatalogItem>> Repository::ListCatalogItems(const Context& ctx) {
  NORVA_TRY(catalogRepository * store, repository::Slot(slots_.catalog, "catalog"));
  return store->ListCatalogItems(ctx);
}

Status Repository::UpsertMasterCatalogFolder(const Context& ctx, const catalog::CatalogFolder& folder, const catalog::MasterRecordSyncMeta& meta) {
  NORVA_TRY(catalogRepository * store, repository::Slot(slots_.catalog, "catalog"));
  return store->UpsertMasterCatalogFolder(ctx, folder, meta);
}

Status Repository::UpsertMasterCatalogItem(const Context& ctx, const catalog::CatalogItem& item, const catalog::MasterRecordSyncMeta& meta) {
  NORVA_TRY(catalogRepository * store, repository::Slot(slots_.catalog, "catalog"));
  return store->UpsertMasterCatalogItem(ctx, item, meta);
}

Status Repository::UpsertMasterCatalogItemTag(const Context& ctx, const catalog::CatalogItemTag& link, const catalog::MasterRecordSyncMeta& meta) {
  NORVA_TRY(catalogRepository * store, repository::Slot(slots_.catalog, "catalog"));
  return store->UpsertMasterCatalogItemTag(ctx, link, meta);
}

Status Repository::UpsertMasterCatalogTag(const Context& ctx, const catalog::CatalogTag& tag, const catalog::MasterRecordSyncMeta& meta) {
  NORVA_TRY(catalogRepository * store, repository::Slot(slots_.catalog, "catalog"));
  return store->UpsertMasterCatalogTag(ctx, tag, meta);
}

Status Repository::UpsertMasterFolderParameter(const Context& ctx, const catalog::FolderParameter& parameter, const catalog::MasterRecordSyncMeta& meta) {
  NORVA_TRY(catalogRepository * store, repository::Slot(slots_.catalog, "catalog"));
  return store->UpsertMasterFolderParameter(ctx, parameter, meta);
}

// ---------------------------------------------------------------------------------------------
// reference slot

Status Repository::CreateRestaurant(const Context& ctx, const reference::Restaurant& restaurant) {
  NORVA_TRY(referenceRepository * store, repository::Slot(slots_.reference, "reference"));
  return store->CreateRestaurant(ctx, restaurant);
}

Result<std::optional<reference::CurrencyProfile>> Repository::GetCurrencyProfile(const Context& ctx, std::string_view code) {
  NORVA_TRY(referenceRepository * store, repository::Slot(slots_.reference, "reference"));
  return store->GetCurrencyProfile(ctx, code);
}

Result<reference::POSBehaviorSettings> Repository::GetPOSBehaviorSettings(const Context& ctx, std::string_view restaurant_id) {
  NORVA_TRY(referenceRepository * store, repository::Slot(slots_.reference, "reference"));
  return store->GetPOSBehaviorSettings(ctx, restaurant_id);
}

Result<reference::Restaurant> Repository::GetRestaurant(const Context& ctx, std::string_view restaurant_id) {
  NORVA_TRY(referenceRepository * store, repository::Slot(slots_.reference, "reference"));
  return store->GetRestaurant(ctx, restaurant_id);
}

Result<std::vector<reference::Restaurant>> Repository::ListRestaurants(const Context& ctx) {
  NORVA_TRY(referenceRepository * store, repository::Slot(slots_.reference, "reference"));
  return store->ListRestaurants(ctx);
}

Status Repository::ReplaceMasterCurrencyProfiles(const Context& ctx, const std::vector<reference::CurrencyProfile>& profiles, std::string_view synced_at) {
  NORVA_TRY(referenceRepository * store, repository::Slot(slots_.reference, "reference"));
  return store->ReplaceMasterCurrencyProfiles(ctx, profiles, synced_at);
}

Status Repository::UpsertMasterRestaurant(const Context& ctx, const reference::Restaurant& restaurant, const reference::MasterRecordSyncMeta& meta) {
  NORVA_TRY(referenceRepository * store, repository::Slot(slots_.reference, "reference"));
  return store->UpsertMasterRestaurant(ctx, restaurant, meta);
}

// ---------------------------------------------------------------------------------------------
// topology slot

Status Repository::ArchiveFloorPlan(const Context& ctx, std::string_view id, std::string_view updated_at) {
  NORVA_TRY(topologyRepository * store, repository::Slot(slots_.topology, "topology"));
  return store->ArchiveFloorPlan(ctx, id, updated_at);
}

Status Repository::ArchiveTable(const Context& ctx, std::string_view id, std::string_view updated_at) {
  NORVA_TRY(topologyRepository * store, repository::Slot(slots_.topology, "topology"));
  return store->ArchiveTable(ctx, id, updated_at);
}

Status Repository::CreateFloorPlan(const Context& ctx, const topology::FloorPlan& plan) {
  NORVA_TRY(topologyRepository * store, repository::Slot(slots_.topology, "topology"));
  return store->CreateFloorPlan(ctx, plan);
}

Status Repository::CreateTable(const Context& ctx, const topology::Table& table) {
  NORVA_TRY(topologyRepository * store, repository::Slot(slots_.topology, "topology"));
  return store->CreateTable(ctx, table);
}

Result<topology::FloorPlan> Repository::GetFloorPlan(const Context& ctx, std::string_view id) {
  NORVA_TRY(topologyRepository * store, repository::Slot(slots_.topology, "topology"));
  return store->GetFloorPlan(ctx, id);
}

Result<topology::RestaurantSection> Repository::GetRestaurantSection(const Context& ctx, std::string_view id) {
  NORVA_TRY(topologyRepository * store, repository::Slot(slots_.topology, "topology"));
  return store->GetRestaurantSection(ctx, id);
}

Result<topology::SalesPoint> Repository::GetSalesPoint(const Context& ctx, std::string_view id) {
  NORVA_TRY(topologyRepository * store, repository::Slot(slots_.topology, "topology"));
  return store->GetSalesPoint(ctx, id);
}

Result<topology::Table> Repository::GetTable(const Context& ctx, std::string_view id) {
  NORVA_TRY(topologyRepository * store, repository::Slot(slots_.topology, "topology"));
  return store->GetTable(ctx, id);
}

Result<std::vector<topology::FloorPlan>> Repository::ListFloorPlans(const Context& ctx, std::string_view restaurant_id) {
  NORVA_TRY(topologyRepository * store, repository::Slot(slots_.topology, "topology"));
  return store->ListFloorPlans(ctx, restaurant_id);
}

Result<std::vector<topology::RestaurantSection>> Repository::ListRestaurantSections(const Context& ctx, std::string_view restaurant_id) {
  NORVA_TRY(topologyRepository * store, repository::Slot(slots_.topology, "topology"));
  return store->ListRestaurantSections(ctx, restaurant_id);
}

Result<std::vector<topology::SalesPoint>> Repository::ListSalesPoints(const Context& ctx, std::string_view restaurant_id) {
  NORVA_TRY(topologyRepository * store, repository::Slot(slots_.topology, "topology"));
  return store->ListSalesPoints(ctx, restaurant_id);
}

Result<std::vector<topology::Table>> Repository::ListTables(const Context& ctx, std::string_view restaurant_id, std::string_view floor_plan_id) {
  NORVA_TRY(topologyRepository * store, repository::Slot(slots_.topology, "topology"));
  return store->ListTables(ctx, restaurant_id, floor_plan_id);
}

Status Repository::UpsertMasterFloorPlan(const Context& ctx, const topology::FloorPlan& plan, const topology::MasterRecordSyncMeta& meta) {
  NORVA_TRY(topologyRepository * store, repository::Slot(slots_.topology, "topology"));
  return store->UpsertMasterFloorPlan(ctx, plan, meta);
}

Status Repository::UpsertMasterRestaurantSection(const Context& ctx, const topology::RestaurantSection& section, const topology::MasterRecordSyncMeta& meta) {
  NORVA_TRY(topologyRepository * store, repository::Slot(slots_.topology, "topology"));
  return store->UpsertMasterRestaurantSection(ctx, section, meta);
}

Status Repository::UpsertMasterSalesPoint(const Context& ctx, const topology::SalesPoint& point, const topology::MasterRecordSyncMeta& meta) {
  NORVA_TRY(topologyRepository * store, repository::Slot(slots_.topology, "topology"));
  return store->UpsertMasterSalesPoint(ctx, point, meta);
}

Status Repository::UpsertMasterTable(const Context& ctx, const topology::Table& table, const topology::MasterRecordSyncMeta& meta) {
  NORVA_TRY(topologyRepository * store, repository::Slot(slots_.topology, "topology"));
  return store->UpsertMasterTable(ctx, table, meta);
}

// ---------------------------------------------------------------------------------------------
// what the event streams read

Result<std::string> Repository::NotificationStoreRevision(const Context& ctx, std::string_view node_device_id) {
  std::int64_t count = 0;
  std::optional<std::string> latest;
  if (Status s = queryer(ctx)
                     .QueryRowContext(ctx, "SELECT COUNT(*),MAX(updated_at) FROM ui_notifications WHERE node_device_id=?",
                                      {node_device_id})
                     .Scan(count, latest);
      !s) {
    return Fail(sqlite::NormalizeErr(s.error()));
  }
  return std::to_string(count) + "|" + latest.value_or("");
}

Result<LocalEventRevision> Repository::LatestLocalEventRevision(const Context& ctx) {
  LocalEventRevision revision;
  if (Status s = queryer(ctx)
                     .QueryRowContext(ctx,
                                      "SELECT COALESCE((SELECT MAX(rowid) FROM local_event_log),0), "
                                      "COALESCE((SELECT MIN(rowid) FROM local_event_log),0)")
                     .Scan(revision.Latest, revision.Earliest);
      !s) {
    return Fail(sqlite::NormalizeErr(s.error()));
  }
  return revision;
}

}  // namespace norva::posstore
