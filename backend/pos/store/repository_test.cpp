#include "backend/pos/store/repository.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "backend/auth/store/repository.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/staff/store/repository.h"
#include "backend/terminal/store/repository.h"
#include "testing/migrated_db.h"
#include "testing/site.h"

namespace norva::posstore::repository_test {

static_assert(std::is_base_of_v<exchange::LocalEventRepository, Repository>);
static_assert(std::is_base_of_v<exchange::OutboxRepository, Repository>);
static_assert(std::is_base_of_v<shared::OperatorRepository, Repository>);
static_assert(std::is_base_of_v<shared::LocalIdentityReader, Repository>);
static_assert(std::is_base_of_v<shared::OutboxSet, Repository>);
static_assert(std::is_convertible_v<Repository*, shared::CommandOutboxReader*>);
static_assert(std::is_convertible_v<Repository*, shared::EventOutboxRepository*>);
static_assert(std::is_convertible_v<Repository*, shared::OutboxServiceRepository*>);

// Fake module stores: they record each call and answer with what the test set.
class FakeAuth final : public authRepository {
 public:
  Status CreateAuthSession(const Context&, const auth::AuthSession& s) override {
    calls.push_back("CreateAuthSession " + s.ID);
    return Fail(failure);
  }
  Result<auth::AuthSession> GetAuthSession(const Context&, std::string_view id) override {
    calls.push_back("GetAuthSession " + std::string(id));
    return auth::AuthSession{.ID = std::string(id), .Status = "active"};
  }
  Status RevokeAuthSession(const Context&, std::string_view id, std::string_view at) override {
    calls.push_back("RevokeAuthSession " + std::string(id) + " " + std::string(at));
    return Ok();
  }
  Status UpdateAuthSessionSeen(const Context&, std::string_view id, std::string_view at) override {
    calls.push_back("UpdateAuthSessionSeen " + std::string(id) + " " + std::string(at));
    return Fail(failure);
  }
  std::vector<std::string> calls;
  Error failure = Error::New("auth store failed");
};

class FakeStaff final : public staffRepository {
 public:
  Status CreateEmployee(const Context&, const staff::Employee& e) override { return Record("CreateEmployee " + e.ID); }
  Status CreateRole(const Context&, const staff::Role& r) override { return Record("CreateRole " + r.ID); }
  Result<staff::Employee> GetEmployee(const Context&, std::string_view id) override {
    calls.push_back("GetEmployee " + std::string(id));
    return Fail(failure);
  }
  Result<staff::Role> GetRole(const Context&, std::string_view id) override {
    calls.push_back("GetRole " + std::string(id));
    return staff::Role{.ID = std::string(id), .Active = true};
  }
  Result<std::vector<staff::Employee>> ListEmployees(const Context&) override {
    calls.push_back("ListEmployees");
    return std::vector<staff::Employee>(2);
  }
  Result<std::vector<staff::Employee>> ListEmployeesByRestaurant(const Context&, std::string_view id) override {
    calls.push_back("ListEmployeesByRestaurant " + std::string(id));
    return std::vector<staff::Employee>(3);
  }
  Result<std::vector<staff::Role>> ListRoles(const Context&) override {
    calls.push_back("ListRoles");
    return Fail(failure);
  }
  Status ArchiveMissingMasterStaff(const Context&, std::string_view id, std::int64_t v, std::string_view) override {
    return Record("ArchiveMissingMasterStaff " + std::string(id) + " " + std::to_string(v));
  }
  Status ArchiveEmployee(const Context&, std::string_view id, std::string_view) override {
    return Record("ArchiveEmployee " + std::string(id));
  }
  Status DeactivateMissingMasterEmployees(const Context&, std::string_view id, const std::vector<std::string>& keep,
                                          std::string_view) override {
    return Record("DeactivateMissingMasterEmployees " + std::string(id) + " " + std::to_string(keep.size()));
  }
  Result<std::string> MasterStaffStateSHA256(const Context&, std::string_view id) override {
    calls.push_back("MasterStaffStateSHA256 " + std::string(id));
    return std::string("hash");
  }
  Status UpsertMasterEmployee(const Context&, const staff::Employee& e, const staff::MasterRecordSyncMeta& m) override {
    return Record("UpsertMasterEmployee " + e.ID + " " + std::to_string(m.CloudVersion));
  }
  Status UpsertMasterRole(const Context&, const staff::Role& r, const staff::MasterRecordSyncMeta& m) override {
    return Record("UpsertMasterRole " + r.ID + " " + std::to_string(m.CloudVersion));
  }
  Status CreateShift(const Context&, const staff::Shift& s) override { return Record("CreateShift " + s.ID); }
  Status CreateManagerOverrideAudit(const Context&, const staff::ManagerOverrideAudit& a) override {
    return Record("CreateManagerOverrideAudit " + a.ID);
  }
  Status UpdateShiftClosed(const Context&, const staff::Shift& s) override {
    return Record("UpdateShiftClosed " + s.ID);
  }
  Result<staff::Shift> GetShift(const Context&, std::string_view id) override {
    calls.push_back("GetShift " + std::string(id));
    return staff::Shift{.ID = std::string(id)};
  }
  Result<staff::Shift> GetOpenShiftByDevice(const Context&, std::string_view id) override {
    calls.push_back("GetOpenShiftByDevice " + std::string(id));
    return Fail(failure);
  }
  Result<staff::Shift> GetOpenShiftByEmployee(const Context&, std::string_view r, std::string_view e) override {
    calls.push_back("GetOpenShiftByEmployee " + std::string(r) + " " + std::string(e));
    return staff::Shift{.OpenedByEmployeeID = std::string(e)};
  }
  Result<std::vector<staff::Shift>> ListRecentShiftsByEmployee(const Context&, std::string_view r, std::string_view e,
                                                               int limit) override {
    calls.push_back("ListRecentShiftsByEmployee " + std::string(r) + " " + std::string(e) + " " +
                    std::to_string(limit));
    return std::vector<staff::Shift>(1);
  }
  Status Record(std::string call) {
    calls.push_back(std::move(call));
    return Ok();
  }
  std::vector<std::string> calls;
  Error failure = Error::New("staff store failed");
};

class FakeTerminal final : public terminalRepository {
 public:
  Status CreateDevice(const Context&, const terminal::Device& d) override {
    calls.push_back("CreateDevice " + d.ID);
    return Ok();
  }
  Result<terminal::Device> GetDevice(const Context&, std::string_view id) override {
    calls.push_back("GetDevice " + std::string(id));
    return terminal::Device{.ID = std::string(id)};
  }
  Result<terminal::EdgeNodeIdentity> GetEdgeNodeIdentity(const Context&) override {
    calls.push_back("GetEdgeNodeIdentity");
    return Fail(failure);
  }
  Status UpsertEdgeNodeIdentity(const Context&, const terminal::EdgeNodeIdentity& n) override {
    calls.push_back("UpsertEdgeNodeIdentity " + n.NodeDeviceID);
    return Ok();
  }
  Status CreateClientDevice(const Context&, const terminal::ClientDevice& d) override {
    calls.push_back("CreateClientDevice " + d.ClientDeviceID);
    return Ok();
  }
  Result<terminal::ClientDevice> GetClientDevice(const Context&, std::string_view node, std::string_view client) override {
    calls.push_back("GetClientDevice " + std::string(node) + " " + std::string(client));
    return Fail(failure);
  }
  Status TouchClientDevice(const Context&, std::string_view node, std::string_view client,
                           std::string_view at) override {
    calls.push_back("TouchClientDevice " + std::string(node) + " " + std::string(client) + " " + std::string(at));
    return Ok();
  }
  // Provisioning row and the node's device row.
  Result<terminal::EdgeProvisioningState> GetEdgeProvisioningState(const Context&) override {
    calls.push_back("GetEdgeProvisioningState");
    return Fail(failure);
  }
  Status UpsertEdgeProvisioningState(const Context&, const terminal::EdgeProvisioningState& st) override {
    calls.push_back("UpsertEdgeProvisioningState " + st.NodeDeviceID);
    return Ok();
  }
  Status UpdateDeviceRestaurant(const Context&, std::string_view id, std::string_view r, std::string_view) override {
    calls.push_back("UpdateDeviceRestaurant " + std::string(id) + " " + std::string(r));
    return Ok();
  }
  // Device master data.
  Status ArchiveMissingMasterDevices(const Context&, std::string_view r, std::int64_t v, std::string_view) override {
    calls.push_back("ArchiveMissingMasterDevices " + std::string(r) + " " + std::to_string(v));
    return Ok();
  }
  Result<std::vector<terminal::Device>> ListDevices(const Context&) override {
    calls.push_back("ListDevices");
    return std::vector<terminal::Device>(1);
  }
  Result<std::string> MasterDeviceStateSHA256(const Context&, std::string_view r) override {
    calls.push_back("MasterDeviceStateSHA256 " + std::string(r));
    return std::string("hash");
  }
  Status UpsertMasterDevice(const Context&, const terminal::Device& d, const terminal::MasterRecordSyncMeta& m) override {
    calls.push_back("UpsertMasterDevice " + d.ID + " " + std::to_string(m.CloudVersion));
    return Ok();
  }
  std::vector<std::string> calls;
  Error failure = Error(domainerror::kErrNotFound);
};

// Every forwarded operation once, with the errors it gave, labelled by slot word.
std::vector<std::pair<std::string, std::optional<Error>>> CallAll(Repository& repo) {
  const Context ctx = Context::Background();
  std::vector<std::pair<std::string, std::optional<Error>>> out;
  auto note = [&](std::string word, const auto& result) {
    out.emplace_back(std::move(word), result ? std::nullopt : std::optional<Error>(result.error()));
  };
  note("auth", repo.CreateAuthSession(ctx, auth::AuthSession{.ID = "s-1"}));
  note("auth", repo.GetAuthSession(ctx, "s-1"));
  note("auth", repo.RevokeAuthSession(ctx, "s-1", "t1"));
  note("auth", repo.UpdateAuthSessionSeen(ctx, "s-1", "t2"));
  note("staff", repo.CreateEmployee(ctx, staff::Employee{.ID = "e-1"}));
  note("staff", repo.CreateRole(ctx, staff::Role{.ID = "r-1"}));
  note("staff", repo.GetEmployee(ctx, "e-1"));
  note("staff", repo.GetRole(ctx, "r-1"));
  note("staff", repo.ListEmployees(ctx));
  note("staff", repo.ListEmployeesByRestaurant(ctx, "rest-1"));
  note("staff", repo.ListRoles(ctx));
  note("terminal", repo.CreateDevice(ctx, terminal::Device{.ID = "d-1"}));
  note("terminal", repo.GetDevice(ctx, "d-1"));
  note("terminal", repo.GetEdgeNodeIdentity(ctx));
  note("terminal", repo.UpsertEdgeNodeIdentity(ctx, terminal::EdgeNodeIdentity{.NodeDeviceID = "node-1"}));
  note("terminal", repo.CreateClientDevice(ctx, terminal::ClientDevice{.ClientDeviceID = "pos-1"}));
  note("terminal", repo.GetClientDevice(ctx, "node-1", "pos-1"));
  note("terminal", repo.TouchClientDevice(ctx, "node-1", "pos-1", "t3"));
  return out;
}

// No database handle at all: an empty slot runs no statement.
TEST(CompositeRepository, EmptySlotsAnswerNotConfigured) {
  auto repo = NewRepository(nullptr);
  auto first = CallAll(*repo);
  auto second = CallAll(*repo);
  ASSERT_EQ(first.size(), 18u);
  for (std::size_t i = 0; i < first.size(); ++i) {
    const auto& [word, err] = first[i];
    ASSERT_TRUE(err.has_value()) << i;
    EXPECT_EQ(err->message(), word + " repository is not configured") << i;
    // A plain error: no kind, no cause, and a new value on every call.
    EXPECT_EQ(err->kind(), nullptr) << i;
    EXPECT_TRUE(err->causes().empty()) << i;
    EXPECT_FALSE(Is(*err, domainerror::kErrNotFound)) << i;
    EXPECT_FALSE(err->SameAs(*second[i].second)) << i;
  }
  // The empty answers beside the error.
  const Context ctx = Context::Background();
  EXPECT_FALSE(repo->ListEmployees(ctx).has_value());
}

TEST(CompositeRepository, FilledSlotsForwardUnchanged) {
  auto auth = std::make_shared<FakeAuth>();
  auto staff = std::make_shared<FakeStaff>();
  auto terminal = std::make_shared<FakeTerminal>();
  auto unused = std::make_shared<FakeAuth>();
  // Options apply in order: the later auth store wins.
  auto repo = NewRepository(nullptr, WithAuthRepository(unused), WithStaffRepository(staff),
                            WithTerminalRepository(terminal), WithAuthRepository(auth));
  auto results = CallAll(*repo);

  EXPECT_TRUE(unused->calls.empty());
  EXPECT_EQ(auth->calls, std::vector<std::string>({"CreateAuthSession s-1", "GetAuthSession s-1",
                                                   "RevokeAuthSession s-1 t1", "UpdateAuthSessionSeen s-1 t2"}));
  EXPECT_EQ(staff->calls,
            std::vector<std::string>({"CreateEmployee e-1", "CreateRole r-1", "GetEmployee e-1", "GetRole r-1",
                                      "ListEmployees", "ListEmployeesByRestaurant rest-1", "ListRoles"}));
  EXPECT_EQ(terminal->calls, std::vector<std::string>({"CreateDevice d-1", "GetDevice d-1", "GetEdgeNodeIdentity",
                                                       "UpsertEdgeNodeIdentity node-1", "CreateClientDevice pos-1",
                                                       "GetClientDevice node-1 pos-1",
                                                       "TouchClientDevice node-1 pos-1 t3"}));
  // The stores' errors come back as the very same values, not rewrapped.
  EXPECT_TRUE(results[0].second->SameAs(auth->failure));
  EXPECT_FALSE(results[1].second.has_value());
  EXPECT_TRUE(results[3].second->SameAs(auth->failure));
  EXPECT_TRUE(results[6].second->SameAs(staff->failure));
  EXPECT_TRUE(results[10].second->SameAs(staff->failure));
  EXPECT_TRUE(results[13].second->SameAs(terminal->failure));
  EXPECT_TRUE(results[16].second->SameAs(terminal->failure));

  const Context ctx = Context::Background();
  EXPECT_EQ(repo->ListEmployeesByRestaurant(ctx, "x")->size(), 3u);
  EXPECT_EQ(repo->GetDevice(ctx, "d-9")->ID, "d-9");
  // Through the narrow interfaces of the command pipeline.
  shared::OperatorRepository& operators = *repo;
  EXPECT_TRUE(operators.GetRole(ctx, "r-2")->Active);
  shared::LocalIdentityReader& identity = *repo;
  EXPECT_TRUE(identity.GetEdgeNodeIdentity(ctx).error().SameAs(terminal->failure));
}

TEST(CompositeRepository, OneSlotMissingLeavesTheOthersWorking) {
  auto staff = std::make_shared<FakeStaff>();
  auto repo = NewRepository(nullptr, WithStaffRepository(staff));
  const Context ctx = Context::Background();
  EXPECT_EQ(repo->GetAuthSession(ctx, "s").error().message(), "auth repository is not configured");
  EXPECT_EQ(repo->GetDevice(ctx, "d").error().message(), "terminal repository is not configured");
  EXPECT_EQ(repo->GetRole(ctx, "r")->ID, "r");
}

// The real module stores behind the composite, over one database.
TEST(CompositeRepository, WiredWithTheModuleStores) {
  testkit::MigratedDb fixture;
  fixture.SeedSite();
  const auto& db = fixture.db();
  auto repo = NewRepository(db, WithAuthRepository(auth::store::NewRepository(db)),
                            WithStaffRepository(staff::store::NewRepository(db)),
                            WithTerminalRepository(terminal::store::NewRepository(db)));
  const Context ctx = Context::Background();
  shared::OperatorRepository& operators = *repo;
  EXPECT_EQ(operators.GetAuthSession(ctx, testkit::kSession)->EmployeeID, testkit::kEmployee);
  EXPECT_EQ(operators.GetEmployee(ctx, testkit::kEmployee)->RoleID, testkit::kRole);
  EXPECT_TRUE(operators.GetRole(ctx, testkit::kRole)->Active);
  EXPECT_TRUE(Is(operators.GetEdgeNodeIdentity(ctx).error(), domainerror::kErrNotFound));
  shared::OutboxSet& outbox = *repo;
  EXPECT_TRUE(Is(outbox.GetOutboxByCommandID(ctx, "cmd").error(), domainerror::kErrNotFound));
  shared::OutboxServiceRepository& service = *repo;
  EXPECT_EQ(service.CountLocalEvents(ctx).value(), 0);
  EXPECT_TRUE(service.GetSyncStatus(ctx).has_value());
}

}  // namespace norva::posstore::repository_test
