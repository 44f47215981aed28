/*
 * Exercises Coordinator against in-memory fakes of its provisioning, repository and package step
 * interfaces. The fixture holds the fakes and Make builds a coordinator around them, so a test
 * sets fields on a fake, calls the coordinator, then reads back counters, recorded arguments and
 * the captured log. Because the fakes are shared by pointer, changing one between two calls
 * affects a coordinator that already exists. No outbox is supplied, so the outbox delegations must
 * not be called on these coordinators.
 */
#include "backend/exchange/coordinator/coordinator.h"

#include <gtest/gtest.h>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/outbox/testing/memory_store_fixture.h"
#include "testing/refusal.h"

namespace norva::exchange::coordinator::coordinator_test {

using namespace norva::shared::testsupport;

// Answers from its public fields; an optional error, once set, replaces the normal result of its
// method until it is reset.
class FakeProvisioning final : public ProvisioningCoordinator {
 public:
  Status ApplyTerminalIdentity(const Context&, const TerminalIdentity& identity) override {
    // Recorded before the error is considered, so an identity that is refused still shows up in
    // applied.
    applied.push_back(identity);
    return apply_error ? Status(Fail(*apply_error)) : Ok();
  }
  Status ConfirmBootstrapVerification(const Context&) override {
    ++bootstrap_checks;
    return Ok();
  }
  Result<terminal::EdgeProvisioningState> GetEdgeProvisioningState(const Context&) override {
    if (state_error) return Fail(*state_error);
    return state;
  }
  Result<terminal::ProvisioningStatusView> GetStatus(const Context&) override {
    terminal::ProvisioningStatusView view;
    // Status is the only field filled, since the coordinator reads nothing else from this view.
    view.Status = status;
    return view;
  }
  Result<terminal::ProvisioningStatusView> PollAssignment(const Context&) override {
    // Counted before the error check, so a failing poll still counts as one.
    ++polls;
    if (poll_error) return Fail(*poll_error);
    return terminal::ProvisioningStatusView{};
  }

  terminal::EdgeProvisioningState state;
  std::optional<Error> state_error, poll_error, apply_error;
  // Starts as paired, so a refresh does not poll unless a test changes it.
  std::string status = terminal::kProvisioningPaired;
  std::vector<TerminalIdentity> applied;
  int polls = 0;
  int bootstrap_checks = 0;
};

// Remembers the node id of each listing in its own field, because the coordinator passes the two
// queries different forms of it.
class FakeMasterData final : public CoordinatorRepository {
 public:
  Status ConfirmMasterDataPackageACKs(const Context&, const std::vector<std::string>& ids) override {
    // Returns before the insert, so confirmed holds only ids from calls that succeeded.
    if (confirm_error) return Fail(*confirm_error);
    confirmed.insert(confirmed.end(), ids.begin(), ids.end());
    return Ok();
  }
  Result<std::vector<MasterDataSyncState>> ListMasterDataSyncStates(const Context&, std::string_view node) override {
    listed_for = std::string(node);
    return states;
  }
  Result<std::vector<MasterDataPackageACK>> ListPendingMasterDataPackageACKs(const Context&,
                                                                            std::string_view node) override {
    pending_for = std::string(node);
    return pending;
  }

  std::vector<MasterDataSyncState> states;
  std::vector<MasterDataPackageACK> pending;
  std::vector<std::string> confirmed;
  std::optional<Error> confirm_error;
  std::string listed_for, pending_for;
};

// Adds up packages, not calls: one call with two packages leaves seen at 2.
class RecordingStep final : public CloudPackageStep {
 public:
  Status ApplySyncExchangeCloudPackages(const Context&, const std::vector<CloudPackage>& packages) override {
    seen += packages.size();
    return Ok();
  }
  std::size_t seen = 0;
};

class CoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The surrounding spaces make trimming visible: "node-1" in a result proves it was trimmed, "
    // node-1 " that it was passed on as stored.
    provisioning_->state.NodeDeviceID = " node-1 ";
    provisioning_->state.RestaurantID = " rest-1 ";
    provisioning_->state.CredentialsToken = " tok ";
  }
  std::shared_ptr<Coordinator> Make(std::shared_ptr<CloudPackageStep> step = nullptr) {
    // Outbox, IDs and Clock stay null, which holds as long as tests keep to methods that do not
    // use them. The default null step selects the path where packages are not applied.
    return NewCoordinator(Deps{.Provisioning = provisioning_, .Repo = master_, .Packages = std::move(step)});
  }

  const Context ctx_ = Context::Background();
  std::shared_ptr<FakeProvisioning> provisioning_ = std::make_shared<FakeProvisioning>();
  std::shared_ptr<FakeMasterData> master_ = std::make_shared<FakeMasterData>();
  LogCapture log_;
};

TEST_F(CoordinatorTest, AProvisionedNodeWithoutStatesSendsAllSeventeenCursorsInOrder) {
  auto state = Make()->GetSyncExchangeState(ctx_);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->NodeDeviceID, "node-1");
  EXPECT_EQ(state->RestaurantID, "rest-1");
  EXPECT_EQ(state->AuthToken, "tok");
  // The coordinator does not set the protocol version or the assignment generation, so both must
  // still have their defaults.
  EXPECT_TRUE(state->ProtocolVersion.empty());
  EXPECT_EQ(state->AssignmentGeneration, 0);
  ASSERT_EQ(state->Streams.size(), 17u);
  for (std::size_t i = 0; i < kExchangeStreams.size(); ++i) {
    EXPECT_EQ(state->Streams[i].StreamName, kExchangeStreams[i]);
    EXPECT_EQ(state->Streams[i].LastCloudVersion, 0);
    EXPECT_TRUE(state->Streams[i].CheckpointToken.empty());
  }
  // The states are listed with the node id as stored, the pending acknowledgements with it trimmed.
  EXPECT_EQ(master_->listed_for, " node-1 ");
  EXPECT_EQ(master_->pending_for, "node-1");
  // The credential never reaches the log.
  for (const auto& record : log_.Records()) EXPECT_EQ(record.dump().find("tok"), std::string::npos);
  EXPECT_EQ(log_.One("sync exchange state read completed")["stream_count"], 17);
}

// The states are given out of stream order and include one unknown name. "menu" comes first in the
// input but lands at index 6, "currencies" lands at index 0, and "old_stream" adds no cursor, so
// the size stays 17.
TEST_F(CoordinatorTest, CursorsComeFromTheStatesOfKnownStreams) {
  master_->states = {MasterDataSyncState{.StreamName = "menu", .CheckpointToken = "c-9", .LastCloudVersion = 9},
                     MasterDataSyncState{.StreamName = "currencies", .LastCloudVersion = 2},
                     MasterDataSyncState{.StreamName = "old_stream", .LastCloudVersion = 5}};
  master_->pending = {MasterDataPackageACK{.PackageID = "pkg-1"}, MasterDataPackageACK{.PackageID = "pkg-2"}};
  auto state = Make()->GetSyncExchangeState(ctx_);
  ASSERT_TRUE(state);
  ASSERT_EQ(state->Streams.size(), 17u);
  EXPECT_EQ(state->Streams[0].LastCloudVersion, 2);
  EXPECT_EQ(state->Streams[6].StreamName, "menu");
  EXPECT_EQ(state->Streams[6].LastCloudVersion, 9);
  EXPECT_EQ(state->Streams[6].CheckpointToken, "c-9");
  ASSERT_EQ(state->PackageACKs.size(), 2u);
  EXPECT_EQ(state->PackageACKs[1].PackageID, "pkg-2");
}

// Three cases must succeed with an empty state and one must fail, which separates a node with
// nothing to send from a store that cannot be read.
TEST_F(CoordinatorTest, NothingToExchangeWithoutProvisioningOrCredential) {
  struct Case {
    const char* name;
    void (*change)(FakeProvisioning&);
    bool fails;
  } cases[] = {
      {"never provisioned", [](FakeProvisioning& p) { p.state_error = Wrap(domainerror::kErrNotFound, "state"); },
       false},
      {"blank credential", [](FakeProvisioning& p) { p.state.CredentialsToken = " \t"; }, false},
      {"blank node", [](FakeProvisioning& p) { p.state.NodeDeviceID = ""; }, false},
      {"store failure", [](FakeProvisioning& p) { p.state_error = Error::New("disk I/O error"); }, true},
  };
  for (const Case& c : cases) {
    // The framework runs SetUp once per test, not per loop pass, so it is called by hand to
    // restore the three fields a case may have blanked. It does not touch state_error, hence the
    // separate reset; without it, the not-found error of the first case would carry over into the
    // next.
    SetUp();
    provisioning_->state_error.reset();
    c.change(*provisioning_);
    auto state = Make()->GetSyncExchangeState(ctx_);
    if (c.fails) {
      ASSERT_FALSE(state) << c.name;
      // The message must come through unchanged, with no added context.
      EXPECT_EQ(state.error().message(), "disk I/O error");
      continue;
    }
    ASSERT_TRUE(state) << c.name;
    EXPECT_TRUE(state->NodeDeviceID.empty() && state->AuthToken.empty() && state->Streams.empty()) << c.name;
  }
}

TEST_F(CoordinatorTest, RefreshPollsOnlyWhileApprovalIsPending) {
  auto coordinator = Make();
  ASSERT_TRUE(coordinator->RefreshSyncExchangeState(ctx_));
  EXPECT_EQ(provisioning_->polls, 0);
  provisioning_->status = terminal::kProvisioningPendingAdminApproval;
  // Makes the poll fail, so the checks below cover both that a poll happened and that its error
  // reaches the caller.
  provisioning_->poll_error = Error::New("cloud assignment status returned 502");
  auto refreshed = coordinator->RefreshSyncExchangeState(ctx_);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().message(), "cloud assignment status returned 502");
  EXPECT_EQ(provisioning_->polls, 1);
  // Both refreshes log this message; back() picks the second, as the first has polled_assignment
  // false.
  EXPECT_EQ(log_.WithMessage("sync exchange state refresh completed").back()["polled_assignment"], true);
}

TEST_F(CoordinatorTest, ConfirmationsMoveAcknowledgementsThenCheckTheBootstrap) {
  auto coordinator = Make();
  ASSERT_TRUE(coordinator->ConfirmSyncExchangePackageACKs(ctx_, {"pkg-1", "pkg-2"}));
  EXPECT_EQ(master_->confirmed, (std::vector<std::string>{"pkg-1", "pkg-2"}));
  EXPECT_EQ(provisioning_->bootstrap_checks, 1);
  // A failing store call does not ask for the bootstrap verification.
  master_->confirm_error = Error::New("database is locked");
  EXPECT_EQ(testkit::RefusalOf(coordinator->ConfirmSyncExchangePackageACKs(ctx_, {"pkg-3"})).message(),
            "database is locked");
  // Still 1 from the first confirmation: the failed one stopped before reaching provisioning.
  EXPECT_EQ(provisioning_->bootstrap_checks, 1);

  provisioning_->apply_error = Error::New("identity store failed");
  EXPECT_EQ(testkit::RefusalOf(coordinator->ApplySyncExchangeTerminalIdentity(ctx_, {"Bar", 3, "active"})).message(),
            "identity store failed");
  // The refused identity was still handed to provisioning once, as the fake records it before
  // failing.
  ASSERT_EQ(provisioning_->applied.size(), 1u);
  EXPECT_EQ(provisioning_->applied[0].DisplayNameVersion, 3);
}

TEST_F(CoordinatorTest, WithoutAPackageStepPackagesAreNeitherAppliedNorAcknowledged) {
  auto coordinator = Make();
  EXPECT_FALSE(coordinator->AppliesSyncExchangeCloudPackages());
  const std::vector<CloudPackage> packages{CloudPackage{.PackageID = "pkg-1", .StreamName = "menu"},
                                           CloudPackage{.PackageID = "pkg-2", .StreamName = "staff"}};
  // Succeeds although nothing is applied; the warning checked below is what tells the difference.
  ASSERT_TRUE(coordinator->ApplySyncExchangeCloudPackages(ctx_, packages));
  const auto record = log_.One("sync exchange cloud packages not applied");
  EXPECT_EQ(record["level"], "WARN");
  EXPECT_EQ(record["operation"], "edge.sync_exchange");
  EXPECT_EQ(record["result"], "skipped");
  EXPECT_EQ(record["package_count"], 2);
  EXPECT_EQ(record["packages"], "menu:pkg-1,staff:pkg-2");
  // Guards against a log line that would claim the packages were applied.
  EXPECT_TRUE(log_.WithMessage("sync exchange cloud packages applied").empty());

  // A second coordinator, now with a step, takes the same two packages and must pass both on.
  auto step = std::make_shared<RecordingStep>();
  auto attached = Make(step);
  EXPECT_TRUE(attached->AppliesSyncExchangeCloudPackages());
  ASSERT_TRUE(attached->ApplySyncExchangeCloudPackages(ctx_, packages));
  EXPECT_EQ(step->seen, 2u);
}

}  // namespace norva::exchange::coordinator::coordinator_test
