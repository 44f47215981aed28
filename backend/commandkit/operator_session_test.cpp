/*
 * Exercises the operator-session check against an in-memory store and a fixed clock. Most tests
 * seed a valid operator, metadata and policy, alter what the case is about and call the check.
 * Refusals are also passed through the HTTP classification, which ties the check's error texts to
 * the status and code a terminal receives. The other tests cover live sessions, calls without
 * required permissions, commands from the cloud or the seed, untouched caller metadata and a
 * policy without a clock.
 */
#include "backend/commandkit/operator_session.h"

#include <gtest/gtest.h>

#include <functional>

#include "backend/platform/http/httpx.h"
#include "backend/outbox/testing/memory_store_fixture.h"

namespace norva::shared::operator_session_test {

using namespace norva::shared::testsupport;
using namespace std::chrono_literals;

// The one moment the tests treat as now; expiries are set relative to it, so results do not depend
// on the real time.
const Time kNow = At(2026, 2, 1, 12, 0, 0);

// The default epoch is the one the seeded session is expected to carry, so a policy built with it
// accepts that session until a case changes one side.
SessionPolicy PolicyAt(Time now, std::string epoch = kSessionEpoch) {
  return SessionPolicy{.RuntimeSessionEpoch = std::move(epoch), .Clock = std::make_shared<clock::FixedClock>(now)};
}

// Each case breaks one condition of an otherwise valid command and expects the exact message,
// status and code. The order of the checks shows in the messages: a command for another node fails
// in the metadata validation, before the session is read, and so gets a different text from a
// session opened through another node.
TEST(EnsureOperatorSession, RefusalsAndWhatTheTerminalSees) {
  struct Case {
    const char* name;
    // Receives the store, the metadata and the policy by reference, so a case can spoil the stored
    // records, the command or the policy.
    std::function<void(MemoryStore&, CommandMeta&, SessionPolicy&)> change;
    std::vector<std::string_view> permissions;
    int status;
    const char* code;
    const char* message;
  } cases[] = {
      {"no session on an edge-device command",
       [](MemoryStore&, CommandMeta& m, SessionPolicy&) { m.SessionID = std::string(" "); }, {}, 401, "SESSION_REQUIRED",
       "invalid domain operation: client_device_id, actor_employee_id and session_id are required for operator flow"},
      {"no client device", [](MemoryStore&, CommandMeta& m, SessionPolicy&) { m.ClientDeviceID = ""; }, {}, 401,
       "SESSION_REQUIRED",
       "invalid domain operation: client_device_id, actor_employee_id and session_id are required for operator flow"},
      {"a session id that names no session is a dead session",
       [](MemoryStore&, CommandMeta& m, SessionPolicy&) { m.SessionID = "sess-9"; }, {}, 401, "SESSION_REVOKED",
       "forbidden: session is not active"},
      {"revoked session, whatever its expiry",
       [](MemoryStore& s, CommandMeta&, SessionPolicy&) {
         // The expiry is moved a day ahead so that the status alone can cause the refusal.
         s.state.sessions["sess-1"].Status = auth::kAuthSessionRevoked;
         s.state.sessions["sess-1"].ExpiresAt = kNow + 24h;
       },
       {}, 401, "SESSION_REVOKED", "forbidden: session is not active"},
      {"session expiring right now",
       [](MemoryStore& s, CommandMeta&, SessionPolicy&) { s.state.sessions["sess-1"].ExpiresAt = kNow; }, {}, 401,
       "SESSION_REVOKED", "forbidden: session is not active"},
      {"session of an earlier run of the back-end",
       [](MemoryStore& s, CommandMeta&, SessionPolicy&) { s.state.sessions["sess-1"].ProcessEpoch = "epoch-before"; },
       {}, 401, "SESSION_REVOKED", "forbidden: session is not active"},
      {"session stored without an epoch",
       [](MemoryStore& s, CommandMeta&, SessionPolicy&) { s.state.sessions["sess-1"].ProcessEpoch = ""; }, {}, 401,
       "SESSION_REVOKED", "forbidden: session is not active"},
      {"a policy without an epoch matches no session, not even one without an epoch",
       [](MemoryStore& s, CommandMeta&, SessionPolicy& p) {
         // Both epochs are empty and therefore equal, so a mere comparison would let the session
         // through; the check has to refuse an empty policy epoch on its own.
         p.RuntimeSessionEpoch = "";
         s.state.sessions["sess-1"].ProcessEpoch = "";
       },
       {}, 401, "SESSION_REVOKED", "forbidden: session is not active"},
      {"same employee on another client device",
       [](MemoryStore& s, CommandMeta&, SessionPolicy&) { s.state.sessions["sess-1"].ClientDeviceID = "pos-2"; }, {},
       403, "SESSION_CONTEXT_MISMATCH", "forbidden: session context does not match command actor/device"},
      {"session of another employee", [](MemoryStore&, CommandMeta& m, SessionPolicy&) { m.ActorEmployeeID = "emp-2"; },
       {}, 403, "SESSION_CONTEXT_MISMATCH", "forbidden: session context does not match command actor/device"},
      {"session opened through another node",
       [](MemoryStore& s, CommandMeta&, SessionPolicy&) { s.state.sessions["sess-1"].NodeDeviceID = "node-2"; }, {},
       403, "SESSION_CONTEXT_MISMATCH", "forbidden: session context does not match command actor/device"},
      {"command for another node", [](MemoryStore&, CommandMeta& m, SessionPolicy&) { m.NodeDeviceID = "node-2"; }, {},
       403, "FORBIDDEN", "forbidden: node_device_id does not match this edge node's paired identity"},
      {"archived employee", [](MemoryStore& s, CommandMeta&, SessionPolicy&) { s.state.employees["emp-1"].Active = false; },
       {}, 403, "FORBIDDEN", "forbidden: employee is archived"},
      {"employee moved to another restaurant",
       [](MemoryStore& s, CommandMeta&, SessionPolicy&) { s.state.employees["emp-1"].RestaurantID = "rest-2"; }, {},
       403, "FORBIDDEN", "forbidden: employee no longer has restaurant access"},
      {"archived role", [](MemoryStore& s, CommandMeta&, SessionPolicy&) { s.state.roles["role-1"].Active = false; }, {},
       403, "FORBIDDEN", "forbidden: employee role is archived"},
      {"the first missing permission is named", [](MemoryStore&, CommandMeta&, SessionPolicy&) {},
       {"pos.sync.view", "pos.sync.retry_failed", "pos.other"}, 403, "PERMISSION_DENIED",
       "forbidden: permission pos.sync.retry_failed is required"},
      {"a permission held in another letter case does not count", [](MemoryStore&, CommandMeta&, SessionPolicy&) {},
       {"POS.SYNC.VIEW"}, 403, "PERMISSION_DENIED", "forbidden: permission POS.SYNC.VIEW is required"},
      {"a permission with blanks is not trimmed", [](MemoryStore&, CommandMeta&, SessionPolicy&) {}, {" pos.sync.view"},
       403, "PERMISSION_DENIED", "forbidden: permission  pos.sync.view is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case keeps one case's changes from reaching the next.
    MemoryStore store;
    // The role lists the retry permission as false, which must count as not held. With the
    // required list view, retry, other, the check passes the first and names the second, never
    // getting to the third.
    SeedOperator(store, R"({"pos.sync.view":true,"pos.sync.retry_failed":false})");
    CommandMeta meta = testkit::SiteTestOperator();
    SessionPolicy policy = PolicyAt(kNow);
    // Must come after the seeding, since a case edits records that have to exist already, and
    // before the check reads them.
    c.change(store, meta, policy);
    // Calls the span overload directly because the number of permissions varies by case; the
    // variadic form needs them as separate arguments.
    auto op = EnsureOperatorSession(Context::Background(), store, policy, meta,
                                    std::span<const std::string_view>(c.permissions));
    // Stops the test on an unexpected success, as the lines below read the error.
    ASSERT_FALSE(op.has_value());
    EXPECT_EQ(op.error().message(), c.message);
    // Errors of the same forbidden kind must come out differently: a dead session as 401 with
    // SESSION_REVOKED, a session of another device or employee as 403 with
    // SESSION_CONTEXT_MISMATCH, a missing permission as 403 with PERMISSION_DENIED. Rewording a
    // message in the check can therefore matter to more than the text comparison above.
    auto [status, body] = httpx::ClassifyError(op.error());
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body.Code, c.code);
  }
}

// Together with the refusal at an expiry equal to now, this fixes the boundary: a session is dead
// at its expiry and alive one nanosecond before it. A session without an expiry is held only to
// its status and epoch.
TEST(EnsureOperatorSession, LiveSessionPassesWithTheRolesPermissions) {
  struct Case {
    const char* name;
    std::optional<Time> expires_at;
  } cases[] = {
      {"session of this run without expiry", std::nullopt},
      {"expiry a nanosecond ahead", kNow + 1ns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore store;
    SeedOperator(store, R"({"pos.sync.view":true,"sync.gap.resolve":true,"pos.sync.retry_failed":false})");
    store.state.sessions["sess-1"].ExpiresAt = c.expires_at;
    // The blank and empty permissions are skipped by the check; if they were compared, no role
    // would hold them and the call would be refused.
    auto op = EnsureOperatorSession(Context::Background(), store, PolicyAt(kNow), testkit::SiteTestOperator(), "pos.sync.view", " ",
                                    "");
    ASSERT_TRUE(op.has_value()) << op.error().message();
    // The outer result says the check passed, the inner optional that there is an operator; both
    // are needed before the fields are read.
    ASSERT_TRUE(op->has_value());
    EXPECT_EQ((*op)->Session.ID, "sess-1");
    EXPECT_EQ((*op)->Employee.ID, "emp-1");
    EXPECT_EQ((*op)->Role.ID, "role-1");
    // Only entries set to true are granted, so the retry permission is absent from the list.
    EXPECT_EQ((*op)->Permissions, (std::vector<std::string>{"pos.sync.view", "sync.gap.resolve"}));
  }
}

// The role's permissions text is not valid JSON, which yields an empty list rather than an error.
// With nothing required the operator still passes; any non-blank permission would be refused.
TEST(EnsureOperatorSession, NoPermissionsRequiredNeedsOnlyALiveOperator) {
  MemoryStore store;
  SeedOperator(store, "not a permissions document");
  auto op = EnsureOperatorSession(Context::Background(), store, PolicyAt(kNow), testkit::SiteTestOperator());
  ASSERT_TRUE(op.has_value()) << op.error().message();
  ASSERT_TRUE(op->has_value());
  EXPECT_TRUE((*op)->Permissions.empty());
}

TEST(EnsureOperatorSession, CloudAndSeedCommandsPassWithoutAnOperator) {
  for (const char* origin : {exchange::kOriginCloudSync, exchange::kOriginSystemSeed}) {
    SCOPED_TRACE(origin);
    MemoryStore store;
    SeedOperator(store, "{}");
    // Client device, employee and session are left empty, which would be refused for an operator's
    // command, so success shows that the origin is looked at before those ids.
    CommandMeta meta{.NodeDeviceID = "node-other", .Origin = origin};
    auto op = EnsureOperatorSession(Context::Background(), store, PolicyAt(kNow), meta, "pos.sync.view");
    ASSERT_TRUE(op.has_value()) << op.error().message();
    // A pass with an empty optional: callers must not take success to mean that an operator is
    // present.
    EXPECT_FALSE(op->has_value());
    EXPECT_EQ(store.calls, std::vector<std::string>{});  // no identity, session, employee or role read
  }
}

// The ids are padded or blank on purpose. The check can match them with the stored session only
// after normalising them, yet the caller's record has to keep its spaces.
TEST(EnsureOperatorSession, WorksOnACopyOfTheCallersMetadata) {
  MemoryStore store;
  SeedOperator(store, R"({"pos.sync.view":true})");
  CommandMeta meta = testkit::SiteTestOperator();
  // A blank node id makes the normalisation take the node from the device id, so " node-1 " must
  // end up as the session's node.
  meta.NodeDeviceID = "  ";
  meta.DeviceID = " node-1 ";
  meta.ClientDeviceID = " pos-1\t";
  // Taken after the edits and before the call, so the comparisons below show exactly what the
  // check changed.
  const CommandMeta before = meta;
  auto op = EnsureOperatorSession(Context::Background(), store, PolicyAt(kNow), meta, "pos.sync.view");
  ASSERT_TRUE(op.has_value()) << op.error().message();
  // The check accepts the operator, which proves that normalised values were used; without this
  // the unchanged metadata below would prove little.
  EXPECT_TRUE(op->has_value());
  EXPECT_EQ(meta.NodeDeviceID, before.NodeDeviceID);
  EXPECT_EQ(meta.DeviceID, before.DeviceID);
  EXPECT_EQ(meta.ClientDeviceID, before.ClientDeviceID);
}

// The expiry is never skipped: a policy without a clock refuses the operator with an internal error
// (500), also for a session that has no expiry.
TEST(EnsureOperatorSession, APolicyWithoutAClockRefusesEveryOperator) {
  MemoryStore store;
  SeedOperator(store, R"({"pos.sync.view":true})");
  // The epoch is right and only the clock is left null, so the refusal cannot come from the
  // session itself.
  auto op = EnsureOperatorSession(Context::Background(), store, SessionPolicy{.RuntimeSessionEpoch = kSessionEpoch},
                                  testkit::SiteTestOperator(), "pos.sync.view");
  ASSERT_FALSE(op.has_value());
  EXPECT_EQ(op.error().message(), "operator session check has no clock");
  // Classified as a server error, so a wrongly built policy is not reported to the terminal as a
  // dead session.
  EXPECT_EQ(httpx::ClassifyError(op.error()).first, 500);
}

}  // namespace norva::shared::operator_session_test
