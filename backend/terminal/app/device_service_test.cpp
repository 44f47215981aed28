// Local pairing on a migrated database: resolving pairing codes, the writes of a pairing, and who may
// re-pair a node that is already paired.

#include "backend/terminal/app/device_service.h"

#include <gtest/gtest.h>

#include "backend/auth/store/repository.h"
#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/pos/store/repository.h"
#include "backend/reference/store/repository.h"
#include "backend/staff/store/repository.h"
#include "backend/terminal/store/repository.h"
#include "backend/topology/store/repository.h"
#include "testing/migrated_db.h"
#include "testing/site.h"
#include "testing/site_repository.h"

namespace norva::terminal::app::device_service_test {

using namespace std::chrono_literals;
using namespace domainerror;
using namespace testkit;

// Runs the resolver over accepted and refused commands, then checks the form of the verifier.
TEST(ParsePairingPayload, ResolvesIdsFromCodeAndCommand) {
  struct Case {
    PairEdgeNodeCommand cmd;
    std::string restaurant;  // expected; empty when refused
    std::string node;
    std::string error;
  };
  // Shared by the cases whose ids stay blank. The text before the colon comes from the wrapped
  // error kind.
  const std::string mvp =
      "invalid domain operation: MVP pairing code must be NVPOS:<restaurant_id>:<node_device_id>";
  // The accepted cases cover outer spaces, a lower-case prefix with spaces around the ids, a
  // command id that beats the one in the code, and free text with both ids given. The refused ones
  // have too few parts, another prefix, placeholders, or a blank code, which is refused even
  // though both ids are present.
  const Case cases[] = {
      {{.PairingCode = " NVPOS:rest-1:node-1 "}, "rest-1", "node-1", ""},
      {{.PairingCode = "nvpos: rest-1 : node-1"}, "rest-1", "node-1", ""},
      {{.PairingCode = "NVPOS:rest-1:node-1", .RestaurantID = "rest-2"}, "rest-2", "node-1", ""},
      {{.PairingCode = "free text", .RestaurantID = "r", .NodeDeviceID = "n"}, "r", "n", ""},
      {{.PairingCode = "NVPOS:rest-1"}, "", "", mvp},
      {{.PairingCode = "PAIR:rest-1:node-1"}, "", "", mvp},
      {{.PairingCode = "NVPOS:<restaurant_id>:<node_device_id>"},
       "",
       "",
       "invalid domain operation: pairing_code must contain real ids, not placeholders"},
      {{.PairingCode = "  ", .RestaurantID = "r", .NodeDeviceID = "n"},
       "",
       "",
       "invalid domain operation: pairing_code is required"},
  };
  for (const Case& c : cases) {
    // Adds the code to each failure message, since all cases share the checks below.
    SCOPED_TRACE(c.cmd.PairingCode);
    auto got = ParsePairingPayload(c.cmd);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->RestaurantID, c.restaurant);
      EXPECT_EQ(got->NodeDeviceID, c.node);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), kErrInvalidDomainOperation));
      // The whole text is compared, so rewording a refusal in the service breaks this test.
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  const std::string verifier = PairingCodeVerifier({.RestaurantID = "r", .NodeDeviceID = "n", .PairingCode = "c"});
  EXPECT_EQ(verifier.rfind("pairing.hmac-sha256.v1:", 0), 0u);
  // 23 characters of prefix and 64 hex digits, 87 in all.
  EXPECT_EQ(verifier.size(), 23u + 64u);
  // Only the restaurant differs, which shows that the ids take part in the verifier and not just
  // the code.
  EXPECT_NE(verifier, PairingCodeVerifier({.RestaurantID = "r2", .NodeDeviceID = "n", .PairingCode = "c"}));
}

class PairingTest : public ::testing::Test {
 protected:
  // Adds a second restaurant, so that a re-pairing has another known target. It is inactive, which
  // the pairing does not look at.
  void SetUp() override {
    db_.SeedSite();
    db_.Exec(
        "INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
        "VALUES ('rest-2', 'Second', 'UTC', 'RUB', 0, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z')");
  }

  // The seeded operator on client device "pos-1".
  static shared::CommandMeta Operator() { return testkit::SiteTestOperator(); }

  // First member, since the repository and the service are built from it. The rows come later, in
  // SetUp, before a test makes its first call.
  MigratedDb db_;
  std::shared_ptr<posstore::Repository> repo_ = testkit::NewSiteTestRepository(
      db_.db(), posstore::WithReferenceRepository(reference::store::NewRepository(db_.db())),
      posstore::WithTopologyRepository(topology::store::NewRepository(db_.db())));
  std::shared_ptr<clock::FixedClock> clock_ =
      std::make_shared<clock::FixedClock>(ParseRFC3339("2024-05-01T10:00:00Z").value());
  // The session policy gets the same clock as the service, so both judge time alike.
  std::shared_ptr<DeviceService> devices_ =
      NewDeviceService({repo_, std::make_shared<sqlite::TxManager>(db_.db()),
                        std::make_shared<idgen::SequenceGenerator>(), clock_},
                       testkit::SiteTestSessions(clock_));
  Context ctx_ = Context::Background();
};

// Follows one node from unpaired through a first pairing, a repeat and a refused restaurant,
// counting outbox rows to see which calls wrote.
TEST_F(PairingTest, PairsOnceAndRepeatsWithoutWriting) {
  auto unpaired = devices_->GetPairingStatus(ctx_);
  ASSERT_TRUE(unpaired);
  EXPECT_FALSE(unpaired->Paired);
  EXPECT_FALSE(unpaired->Identity.has_value());

  // A node without identity pairs from the network without an operator; the node's device row exists.
  auto first = devices_->PairEdgeNodeFromNetwork(ctx_, {.PairingCode = "NVPOS:rest-1:node-1"}, {});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Status, "paired");
  EXPECT_EQ(first->PairedAt, clock_->Now());
  EXPECT_EQ(db_.Text("SELECT pairing_code_hash FROM edge_node_identity"), first->PairingCodeHash);
  EXPECT_EQ(db_.Text("SELECT device_code FROM devices WHERE id = 'node-1'"), "EDGE-1");  // kept as it was
  // The producer's epoch and the event's command id come from one generated id, so the next check
  // compares them directly.
  const std::string epoch = db_.Text("SELECT epoch_id FROM edge_sync_producer WHERE producer_id = 'node-1'");
  EXPECT_EQ(db_.Text("SELECT command_id FROM pos_sync_outbox WHERE command_type = 'EdgeNodePaired'"), epoch);
  // Looks for the encoded data inside the stored envelope, which pins both key names and their
  // order.
  EXPECT_NE(db_.Text("SELECT payload_json FROM pos_sync_outbox")
                .find(R"("data":{"node_device_id":"node-1","restaurant_id":"rest-1"})"),
            std::string::npos);

  // A repeat that wrote again would now show 11:00 as PairedAt instead of 10:00.
  clock_->Advance(1h);
  auto second = devices_->PairEdgeNodeFromNetwork(ctx_, {.PairingCode = "NVPOS:rest-1:node-1"}, {});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->PairedAt, first->PairedAt);
  // Still the one event of the first pairing.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM pos_sync_outbox"), 1);

  auto status = devices_->GetPairingStatus(ctx_);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Paired);
  EXPECT_EQ(status->RestaurantID, "rest-1");
  ASSERT_TRUE(status->Identity.has_value());
  EXPECT_TRUE(status->Identity->PairingCodeHash.empty()) << "the status is read before any login";

  // A restaurant the node does not hold: refused, nothing written.
  auto unknown = devices_->PairEdgeNode(ctx_, {.PairingCode = "NVPOS:rest-x:node-1"});
  // The refusal comes before the transaction opens, and even the node's own pairing is subject to
  // it.
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "invalid domain operation: pairing_code references unknown restaurant_id");
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM pos_sync_outbox"), 1);
}

TEST_F(PairingTest, RepairingFromTheNetworkNeedsAnAuthorisedOperator) {
  // Gives the node an identity first; without one the network requests below would pair freely.
  ASSERT_TRUE(devices_->PairEdgeNode(ctx_, {.PairingCode = "NVPOS:rest-1:node-1"}));
  // Same node, other restaurant: not a repeat, so the operator check is reached.
  const PairEdgeNodeCommand other{.PairingCode = "NVPOS:rest-2:node-1"};

  struct Case {
    std::string name;
    shared::CommandMeta requester;
    const ErrorKind* kind;
  };
  shared::CommandMeta other_device = Operator();
  // The seeded session belongs to "pos-1", so the same operator asking from "pos-9" does not match
  // it.
  other_device.ClientDeviceID = "pos-9";
  // These run before the permission is granted further down, which is why the plain seeded
  // operator is refused. A request that names no operator is an invalid operation, while the other
  // two are forbidden.
  const Case refusals[] = {
      {"no operator", {}, &kErrInvalidDomainOperation},
      {"session of another client device", other_device, &kErrForbidden},
      {"operator without the permission", Operator(), &kErrForbidden},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    auto r = devices_->PairEdgeNodeFromNetwork(ctx_, other, c.requester);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), *c.kind)) << r.error().message();
  }
  // Checked after all three refusals: the identity and the event count are those of the first
  // pairing.
  EXPECT_EQ(db_.Text("SELECT restaurant_id FROM edge_node_identity"), "rest-1");
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM pos_sync_outbox"), 1);

  // An operator with the permission moves the node, and its device row follows.
  db_.Grant({kRepairPermission});
  // The same operator as in the last refusal; only the grant has changed.
  auto moved = devices_->PairEdgeNodeFromNetwork(ctx_, other, Operator());
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(db_.Text("SELECT restaurant_id FROM edge_node_identity"), "rest-2");
  EXPECT_EQ(db_.Text("SELECT restaurant_id FROM devices WHERE id = 'node-1'"), "rest-2");
  EXPECT_EQ(db_.Text("SELECT created_at FROM edge_node_identity"), "2024-05-01T10:00:00Z");
  // One event from the first pairing and one from the move; the refused requests added none.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'EdgeNodePaired'"), 2);
  // The producer keeps its first epoch.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM edge_sync_producer"), 1);

  // The node's own provisioning (the cloud's assignment) needs no operator.
  ASSERT_TRUE(devices_->PairEdgeNode(ctx_, {.PairingCode = "NVPOS:rest-1:node-1"}));
  // The move back to the first restaurant went through without a requester, and the device row
  // followed again.
  EXPECT_EQ(db_.Text("SELECT restaurant_id FROM devices WHERE id = 'node-1'"), "rest-1");
}

}  // namespace norva::terminal::app::device_service_test
