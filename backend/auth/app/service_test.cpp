// The auth service on a migrated database: login, the limiter as a client sees it, the session read
// and logout.

#include "backend/auth/app/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "backend/auth/store/repository.h"
#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/http/httpx.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/commandkit/operator_session.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/pos/store/repository.h"
#include "backend/staff/store/repository.h"
#include "backend/terminal/store/repository.h"
#include "testing/migrated_db.h"
#include "testing/pin_hash.h"
#include "testing/refusal.h"
#include "testing/site.h"
#include "testing/site_repository.h"

namespace norva::auth::app::service_test {

using namespace std::chrono_literals;
using namespace testkit;
using namespace domainerror;

class AuthServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.SeedPairedSite();
    db_.Grant({"pos.floor.view", "pos.kitchen.view"});
    SetPIN("emp-1", "4821");
    ASSERT_TRUE(repo_->EnsureEdgeSyncProducer(Context::Background(), kNode, "epoch-p", "2024-05-01T09:00:00Z"));
  }

  void SetPIN(const std::string& employee, std::string_view pin) {
    db_.Exec("UPDATE employees SET pin_hash = '" + TestPINHash(pin) + "' WHERE id = '" + employee + "'");
  }

  // A login of the client device, from the peer address.
  static PinLoginCommand Login(std::string pin, std::string client = "pos-1", std::string command = "",
                               std::string address = "192.0.2.1") {
    PinLoginCommand cmd;
    cmd.CommandID = std::move(command);
    cmd.NodeDeviceID = kNode;
    cmd.ClientDeviceID = std::move(client);
    cmd.PIN = std::move(pin);
    cmd.PeerAddress = std::move(address);
    return cmd;
  }
  static PinLoginCommand LoginFrom(std::string address, std::string pin, std::string client) {
    return Login(std::move(pin), std::move(client), "", std::move(address));
  }
  static LogoutCommand Logout(std::string session, std::string command) {
    LogoutCommand cmd;
    cmd.CommandID = std::move(command);
    cmd.NodeDeviceID = kNode;
    cmd.ClientDeviceID = "pos-1";
    cmd.SessionID = std::move(session);
    return cmd;
  }

  MigratedDb db_;
  std::shared_ptr<posstore::Repository> repo_ = testkit::NewSiteTestRepository(db_.db());
  std::shared_ptr<clock::FixedClock> clock_ =
      std::make_shared<clock::FixedClock>(ParseRFC3339("2024-05-01T10:00:00.5Z").value());
  std::shared_ptr<idgen::SequenceGenerator> ids_ = std::make_shared<idgen::SequenceGenerator>();
  std::shared_ptr<sqlite::TxManager> tx_ = std::make_shared<sqlite::TxManager>(db_.db());
  std::shared_ptr<Service> service_ = NewService({repo_, tx_, ids_, clock_});
  Context ctx_ = Context::Background();
};

TEST_F(AuthServiceTest, LoginOpensASessionOfThisRunAndRecordsIt) {
  auto login = service_->PinLogin(ctx_, Login("  4821 "));
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_EQ(login->Session.Status, "active");
  EXPECT_EQ(login->Session.EmployeeID, kEmployee);
  EXPECT_EQ(login->Session.ClientDeviceID, "pos-1");
  EXPECT_EQ(login->Session.ProcessEpoch, service_->RuntimeSessionEpoch());
  EXPECT_FALSE(login->Session.ExpiresAt.has_value());
  EXPECT_EQ(login->Actor.Name, "Anna");
  EXPECT_EQ(login->Permissions, (std::vector<std::string>{"pos.floor.view", "pos.kitchen.view"}));
  EXPECT_EQ(login->Actor.Permissions, login->Permissions);

  const std::string id = login->Session.ID;
  EXPECT_EQ(db_.Text("SELECT process_epoch FROM auth_sessions WHERE id = '" + id + "'"),
            service_->RuntimeSessionEpoch());
  EXPECT_EQ(
      db_.Count("SELECT COUNT(*) FROM client_devices WHERE node_device_id = 'node-1' AND client_device_id = 'pos-1'"),
      1);

  auto outbox = repo_->ListOutboxByCommandType(ctx_, "AuthSessionStarted", 10);
  ASSERT_TRUE(outbox);
  ASSERT_EQ(outbox->size(), 1u);
  const auto& row = outbox->front();
  EXPECT_EQ(row.AggregateType, "AuthSession");
  EXPECT_EQ(row.AggregateID, id);
  EXPECT_EQ(row.SessionID, id);
  EXPECT_EQ(row.ActorEmployeeID, kEmployee);
  EXPECT_GT(row.ProducerSequence, 0);
  EXPECT_NE(row.PayloadJSON.find(R"("data":{"session_id":")" + id + R"(","employee_id":"emp-1","role_id":"role-1",)"
                                 R"("actor_employee_id":"emp-1","node_device_id":"node-1","client_device_id":"pos-1"})"),
            std::string::npos)
      << row.PayloadJSON;

  // A second login of the device only touches its row.
  clock_->Advance(5min);
  ASSERT_TRUE(service_->PinLogin(ctx_, Login("4821")));
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM client_devices"), 1);
  EXPECT_EQ(db_.Text("SELECT last_seen_at FROM client_devices"), "2024-05-01T10:05:00.5Z");
  EXPECT_EQ(db_.Text("SELECT first_seen_at FROM client_devices"), "2024-05-01T10:00:00.5Z");
}

TEST_F(AuthServiceTest, RefusedLoginsLeaveNothingBehind) {
  db_.Exec(
      "INSERT INTO employees (id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at) VALUES "
      "('emp-off', 'rest-1', 'role-1', 'Off', '" +
      TestPINHash("7777") +
      "', 0, '2024-05-01T09:00:00Z', "
      "'2024-05-01T09:00:00Z')");
  struct Case {
    std::string pin;
    std::string client;
    const ErrorKind* kind;
    std::string text;
  };
  const Case cases[] = {
      {"1111", "pos-1", &kErrForbidden, "forbidden: pin is invalid"},
      {"7777", "pos-1", &kErrForbidden, "forbidden: pin is invalid"},  // inactive employee
      {" 123456789012 ", "pos-1", &kErrForbidden, "forbidden: pin is invalid"},  // 12 bytes: checked
      {"1234567890123", "pos-1", &kErrInvalidDomainOperation, "invalid domain operation: pin exceeds maximum length"},
      {"   ", "pos-1", &kErrInvalidDomainOperation, "invalid domain operation: pin is required"},
      {"4821", " ", &kErrInvalidDomainOperation, "invalid domain operation: client_device_id is required"},
  };
  for (const Case& c : cases) {
    auto r = service_->PinLogin(ctx_, Login(c.pin, c.client));
    ASSERT_FALSE(r) << c.pin;
    EXPECT_TRUE(Is(r.error(), *c.kind)) << c.pin;
    EXPECT_EQ(r.error().message(), c.text);
  }
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM client_devices"), 0);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM auth_sessions"), 1);  // the seeded one
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM pos_sync_outbox"), 0);

  // Two active employees sharing a PIN: refused, and the limiter does not count it.
  db_.Exec("UPDATE employees SET active = 1 WHERE id = 'emp-off'");
  SetPIN("emp-off", "4821");
  for (int i = 0; i < 12; ++i) {
    auto shared_pin = service_->PinLogin(ctx_, Login("4821", "pos-2"));
    ASSERT_FALSE(shared_pin);
    EXPECT_TRUE(Is(shared_pin.error(), kErrDomainInvariantViolation)) << shared_pin.error().message();
  }
  db_.Exec("UPDATE employees SET active = 0 WHERE id = 'emp-off'");
  EXPECT_TRUE(service_->PinLogin(ctx_, Login("4821", "pos-2")));

  // A node that is not paired refuses even the right PIN.
  db_.Exec("DELETE FROM edge_node_identity");
  auto unpaired = service_->PinLogin(ctx_, Login("4821"));
  ASSERT_FALSE(unpaired);
  EXPECT_TRUE(Is(unpaired.error(), kErrNotFound));
}

TEST_F(AuthServiceTest, TenWrongPinsLockTheDeviceOutForAMinute) {
  for (int i = 1; i <= 9; ++i) {
    auto r = service_->PinLogin(ctx_, Login("1111"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "forbidden: pin is invalid") << i;
    clock_->Advance(5s);
  }
  auto tenth = service_->PinLogin(ctx_, Login("1111"));
  ASSERT_FALSE(tenth);
  EXPECT_EQ(tenth.error().message(), "too many requests: retry after 1m0s");
  auto [status, body] = httpx::ClassifyError(tenth.error());
  EXPECT_EQ(status, 429);
  EXPECT_EQ(body.Code, "RATE_LIMITED");
  EXPECT_EQ(body.Details.at("retry_after_seconds"), "60");

  clock_->Advance(20s);
  auto locked = service_->PinLogin(ctx_, Login("4821"));  // refused before any lookup, right PIN or not
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), "too many requests: retry after 40s");
  // Another client device of the node, at another address, is still checked.
  EXPECT_EQ(testkit::RefusalOf(service_->PinLogin(ctx_, LoginFrom("192.0.2.2", "1111", "pos-2"))).message(),
            "forbidden: pin is invalid");

  // After the minute, within the window: one more wrong PIN locks again at once; the right one clears
  // the device's count, not the address's.
  clock_->Advance(41s);
  EXPECT_TRUE(Is(testkit::RefusalOf(service_->PinLogin(ctx_, Login("1111"))), kErrTooManyRequests));
  clock_->Advance(61s);
  ASSERT_TRUE(service_->PinLogin(ctx_, Login("4821")));
  EXPECT_EQ(testkit::RefusalOf(service_->PinLogin(ctx_, LoginFrom("192.0.2.3", "1111", "pos-1"))).message(),
            "forbidden: pin is invalid");
  EXPECT_TRUE(Is(testkit::RefusalOf(service_->PinLogin(ctx_, LoginFrom("192.0.2.1", "1111", "pos-9"))), kErrTooManyRequests));
}

TEST_F(AuthServiceTest, EachPeerAddressAndEachClientDeviceHasItsOwnBudget) {
  struct Case {
    const char* name;
    std::function<PinLoginCommand(int)> attempt;  // the i-th wrong PIN (0 to 9)
    PinLoginCommand locked_out;                   // refused afterwards although the PIN is right
  };
  const Case cases[] = {
      {"one address inventing client devices",
       [](int i) { return LoginFrom("192.0.2.10", "1111", "invented-" + std::to_string(i)); },
       LoginFrom("192.0.2.10", "4821", "invented-new")},
      {"one client device from ever new addresses",
       [](int i) { return LoginFrom("192.0.2." + std::to_string(20 + i), "1111", "pos-7"); },
       LoginFrom("192.0.2.99", "4821", "pos-7")},
      // A PIN one digit longer each time, at once, is the same entry still being typed for the device;
      // the address counts every one.
      {"one address lengthening its guesses",
       [](int i) { return LoginFrom("192.0.2.30", std::string(4 + std::min(i, 8), '1'), i < 9 ? "pos-7" : "pos-8"); },
       LoginFrom("192.0.2.30", "4821", "invented-new")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service service({repo_, tx_, ids_, clock_});
    for (int i = 0; i < 9; ++i) {
      EXPECT_EQ(testkit::RefusalOf(service.PinLogin(ctx_, c.attempt(i))).message(), "forbidden: pin is invalid") << i;
    }
    auto tenth = service.PinLogin(ctx_, c.attempt(9));
    ASSERT_FALSE(tenth);
    EXPECT_EQ(tenth.error().message(), "too many requests: retry after 1m0s");
    auto refused = service.PinLogin(ctx_, c.locked_out);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), kErrTooManyRequests));
    EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM client_devices"), 0);
    // A terminal whose own device and address have no failures logs in at once.
    auto terminal = service.PinLogin(ctx_, LoginFrom("192.0.2.200", "4821", "pos-1"));
    ASSERT_TRUE(terminal) << terminal.error().message();
    db_.Exec("DELETE FROM client_devices");
  }
}

TEST_F(AuthServiceTest, RestaurantsOfTheNodeDeviceAndOfTheEmployeeAreChecked) {
  db_.Exec("INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) VALUES "
           "('rest-2', 'Other', 'UTC', 'RUB', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z')");
  // A node device row that is archived or belongs to another restaurant refuses even the right PIN.
  const char* node_changes[] = {"UPDATE devices SET restaurant_id = 'rest-2' WHERE id = 'node-1'",
                                "UPDATE devices SET active = 0 WHERE id = 'node-1'"};
  for (const char* change : node_changes) {
    SCOPED_TRACE(change);
    db_.Exec(change);
    auto r = service_->PinLogin(ctx_, Login("4821"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "forbidden: node device is archived or mismatched");
    EXPECT_EQ(httpx::ClassifyError(r.error()).first, 403);
    EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM auth_sessions"), 1);  // the seeded one
    EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM client_devices"), 0);
    db_.Exec("UPDATE devices SET restaurant_id = 'rest-1', active = 1 WHERE id = 'node-1'");
  }

  auto login = service_->PinLogin(ctx_, Login("4821"));
  ASSERT_TRUE(login) << login.error().message();
  shared::CommandMeta meta{.NodeDeviceID = kNode,
                           .ClientDeviceID = "pos-1",
                           .ActorEmployeeID = kEmployee,
                           .SessionID = login->Session.ID,
                           .Origin = "edge_device"};
  const shared::SessionPolicy policy{.RuntimeSessionEpoch = service_->RuntimeSessionEpoch(), .Clock = clock_};
  ASSERT_TRUE(shared::EnsureOperatorSession(ctx_, *repo_, policy, meta));

  // The employee moves to another restaurant: the session read and operator commands are refused, and
  // the session itself stays active.
  db_.Exec("UPDATE employees SET restaurant_id = 'rest-2' WHERE id = 'emp-1'");
  auto read = service_->GetSession(ctx_, login->Session.ID, kNode, "pos-1");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "forbidden: employee no longer has restaurant access");
  auto op = shared::EnsureOperatorSession(ctx_, *repo_, policy, meta);
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error().message(), "forbidden: employee no longer has restaurant access");
  auto [status, body] = httpx::ClassifyError(op.error());
  EXPECT_EQ(status, 403);
  EXPECT_EQ(body.Code, "FORBIDDEN");
  EXPECT_EQ(db_.Text("SELECT status FROM auth_sessions WHERE id = '" + login->Session.ID + "'"), "active");
}

// The composite, holding every PIN check at the employee listing that its key derivations follow
// until the test opens the gate, so that all the attempts the limiter admitted are in flight at once.
class GatedRepository final : public posstore::Repository {
 public:
  using posstore::Repository::Repository;
  Result<std::vector<staff::Employee>> ListEmployeesByRestaurant(const Context& ctx,
                                                                 std::string_view restaurant_id) override {
    if (tx::RunnerFromContext(ctx) == nullptr) {
      std::unique_lock lock(mu_);
      ++checks_;
      cv_.notify_all();
      cv_.wait_for(lock, 20s, [&] { return open_; });
    }
    return posstore::Repository::ListEmployeesByRestaurant(ctx, restaurant_id);
  }

  // Waits (bounded) until the attempts that reached the listing and those already answered make n.
  void AwaitSettledOrHeld(int n, const std::atomic<int>& answered) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return checks_ + answered.load() >= n; });
  }
  // Wakes the waiter after an answer; under the lock, so the wake cannot fall between its test and its wait.
  void Notify() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int Checks() {
    std::lock_guard lock(mu_);
    return checks_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int checks_ = 0;
  bool open_ = false;
};

TEST_F(AuthServiceTest, GuessesSentAtOnceAreCheckedOnlyWithinTheBudget) {
  struct Case {
    const char* name;
    std::function<std::string(int)> client;   // the client device of the i-th request (0 to 41)
    std::function<std::string(int)> address;  // and its peer address
    int checked;                              // how many attempts are let through to the PIN check
  };
  const auto same = [](std::string text) { return [text](int) { return text; }; };
  const Case cases[] = {
      {"one client device", same("pos-1"), same("192.0.2.1"), 10},
      {"a new client device for each guess", [](int i) { return "invented-" + std::to_string(i); },
       same("192.0.2.1"), 10},
      {"a new address for each guess", same("pos-1"), [](int i) { return "192.0.2." + std::to_string(10 + i); }, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gated = std::make_shared<GatedRepository>(
        db_.db(), std::vector<posstore::Option>{posstore::WithAuthRepository(auth::store::NewRepository(db_.db())),
                                                posstore::WithStaffRepository(staff::store::NewRepository(db_.db())),
                                                posstore::WithTerminalRepository(terminal::store::NewRepository(db_.db()))});
    Service service({gated, tx_, ids_, clock_});

    std::atomic<int> answered{0};
    std::vector<Result<PinLoginResult>> results(41, Fail(Error::New("not answered")));
    std::vector<std::thread> threads;
    auto fire = [&](int i, std::string pin) {
      threads.emplace_back([&, i, pin] {
        results[i] = service.PinLogin(ctx_, LoginFrom(c.address(i), pin, c.client(i)));
        ++answered;
        gated->Notify();
      });
    };
    // Forty wrong PINs at once: those the budget lets through are held at the check, the others wait
    // for a place (nothing has failed yet, so none is refused); then the right one, while they are all
    // still in flight.
    for (int i = 0; i < 40; ++i) fire(i, "1111");
    gated->AwaitSettledOrHeld(c.checked, answered);
    EXPECT_EQ(answered.load(), 0) << "no attempt is refused while none has failed";
    fire(40, "4821");
    gated->Open();
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(gated->Checks(), c.checked);
    ASSERT_FALSE(results[40]) << "the right PIN logged in";
    EXPECT_TRUE(Is(results[40].error(), kErrTooManyRequests)) << results[40].error().message();
    int invalid = 0;
    int limited = 0;
    for (const auto& r : results) {
      ASSERT_FALSE(r);
      if (r.error().message() == "forbidden: pin is invalid") ++invalid;
      if (Is(r.error(), kErrTooManyRequests)) ++limited;
    }
    // All but the failure that reached the budget answer "pin is invalid"; that one and every attempt
    // refused before its check answer the rate limit.
    EXPECT_EQ(invalid, c.checked - 1);
    EXPECT_EQ(limited, 41 - invalid);
    EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM auth_sessions"), 1);  // the seeded one
    // Locked out now: the right PIN is refused before any check.
    auto after = service.PinLogin(ctx_, LoginFrom(c.address(41), "4821", c.client(41)));
    ASSERT_FALSE(after);
    EXPECT_TRUE(Is(after.error(), kErrTooManyRequests));
    EXPECT_EQ(gated->Checks(), c.checked);
  }
}

// Right PINs sent at once from one address, more than its budget, while the first of them are still
// being checked: none is refused, all log in, since only wrong PINs count.
TEST_F(AuthServiceTest, RightPinsSentAtOnceFromOneAddressAllLogIn) {
  struct Case {
    const char* name;
    std::function<std::string(int)> client;
  };
  const Case cases[] = {
      {"terminals behind one access point", [](int i) { return "till-" + std::to_string(i); }},
      {"one till's screens", [](int) { return std::string("till-1"); }},
  };
  constexpr int kLogins = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gated = std::make_shared<GatedRepository>(
        db_.db(), std::vector<posstore::Option>{posstore::WithAuthRepository(auth::store::NewRepository(db_.db())),
                                                posstore::WithStaffRepository(staff::store::NewRepository(db_.db())),
                                                posstore::WithTerminalRepository(terminal::store::NewRepository(db_.db()))});
    Service service({gated, tx_, ids_, clock_});
    const std::int64_t before = db_.Count("SELECT COUNT(*) FROM auth_sessions");
    std::atomic<int> answered{0};
    std::vector<Result<PinLoginResult>> results(kLogins, Fail(Error::New("not answered")));
    std::vector<std::thread> threads;
    for (int i = 0; i < kLogins; ++i) {
      threads.emplace_back([&, i] {
        results[i] = service.PinLogin(ctx_, LoginFrom("192.0.2.50", "4821", c.client(i)));
        ++answered;
        gated->Notify();
      });
    }
    // The budget's ten are held at the check; the others wait for a place.
    gated->AwaitSettledOrHeld(10, answered);
    EXPECT_EQ(answered.load(), 0);
    gated->Open();
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kLogins; ++i) EXPECT_TRUE(results[i]) << i << " " << results[i].error().message();
    EXPECT_EQ(gated->Checks(), kLogins);
    EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM auth_sessions") - before, kLogins);
  }
}

TEST_F(AuthServiceTest, SessionReadRevokesASessionOfAnEarlierRun) {
  // The seeded session carries another epoch.
  for (int i = 0; i < 2; ++i) {
    auto r = service_->GetSession(ctx_, kSession, kNode, "pos-1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "forbidden: session is not active");
    EXPECT_EQ(httpx::ClassifyError(r.error()).first, 401);
  }
  EXPECT_EQ(db_.Text("SELECT status FROM auth_sessions WHERE id = 'sess-1'"), "revoked");
  EXPECT_EQ(db_.Text("SELECT revoked_at FROM auth_sessions WHERE id = 'sess-1'"), "2024-05-01T10:00:00.5Z");

  auto login = service_->PinLogin(ctx_, Login("4821"));
  ASSERT_TRUE(login);
  const std::string id = login->Session.ID;
  // From another client device: refused, the session stays active.
  auto foreign = service_->GetSession(ctx_, id, kNode, "pos-2");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "forbidden: session is not for requested device context");
  auto missing = service_->GetSession(ctx_, "", kNode, "pos-1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(httpx::ClassifyError(missing.error()).first, 401);
  // An id that names no session is a dead session, not "not found".
  auto unknown = service_->GetSession(ctx_, "sess-none", kNode, "pos-1");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "forbidden: session is not active");
  EXPECT_EQ(httpx::ClassifyError(unknown.error()).first, 401);

  clock_->Advance(1min);
  auto read = service_->GetSession(ctx_, id, kNode, " pos-1 ");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->Session.Status, "active");
  EXPECT_EQ(FormatRFC3339(read->Session.LastSeenAt), "2024-05-01T10:00:00.5Z") << "the value before this read";
  EXPECT_EQ(db_.Text("SELECT last_seen_at FROM auth_sessions WHERE id = '" + id + "'"), "2024-05-01T10:01:00.5Z");
  EXPECT_EQ(read->Permissions.size(), 2u);

  // A restarted back-end has a new epoch: the same session is revoked at its first read.
  Service restarted({repo_, tx_, ids_, clock_});
  EXPECT_NE(restarted.RuntimeSessionEpoch(), service_->RuntimeSessionEpoch());
  EXPECT_EQ(testkit::RefusalOf(restarted.GetSession(ctx_, id, kNode, "pos-1")).message(), "forbidden: session is not active");
  EXPECT_EQ(db_.Text("SELECT status FROM auth_sessions WHERE id = '" + id + "'"), "revoked");
}

TEST_F(AuthServiceTest, LogoutRevokesOnceAndRecordsEachCommand) {
  auto login = service_->PinLogin(ctx_, Login("4821"));
  ASSERT_TRUE(login);
  const std::string id = login->Session.ID;

  auto foreign = Logout(id, "out-0");
  foreign.ClientDeviceID = "pos-2";
  EXPECT_EQ(testkit::RefusalOf(service_->Logout(ctx_, foreign)).message(), "forbidden: session context does not match logout device");

  clock_->Advance(1min);
  auto first = service_->Logout(ctx_, Logout(id, "out-1"));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Status, "revoked");
  ASSERT_TRUE(first->RevokedAt.has_value());
  EXPECT_EQ(FormatRFC3339(*first->RevokedAt), "2024-05-01T10:01:00.5Z");

  clock_->Advance(1min);
  // The header's session id (the metadata's) is used when the body names none.
  LogoutCommand by_header = Logout("", "out-2");
  static_cast<shared::CommandMeta&>(by_header).SessionID = id;
  auto second = service_->Logout(ctx_, by_header);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(FormatRFC3339(*second->RevokedAt), "2024-05-01T10:01:00.5Z") << "revoked once";
  EXPECT_EQ(db_.Text("SELECT revoked_at FROM auth_sessions WHERE id = '" + id + "'"), "2024-05-01T10:01:00.5Z");
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'AuthSessionRevoked'"), 2);

  auto repeated = service_->Logout(ctx_, Logout(id, "out-1"));
  ASSERT_FALSE(repeated);
  EXPECT_TRUE(Is(repeated.error(), kErrDuplicateCommand));
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'AuthSessionRevoked'"), 2);

  auto unknown = service_->Logout(ctx_, Logout("sess-none", "out-4"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "forbidden: session is not active");
  EXPECT_EQ(httpx::ClassifyError(unknown.error()).first, 401);

  auto none = service_->Logout(ctx_, Logout(" ", "out-3"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "invalid domain operation: session_id and client_device_id are required");
}

}  // namespace norva::auth::app::service_test
