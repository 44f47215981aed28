// Which employee a PIN logs in: the one active employee of the node's restaurant whose hash matches.
// Each case runs on its own migrated site, with a composite that counts the employee reads so a PIN
// refused before any lookup shows as such.

#include <gtest/gtest.h>

#include <atomic>

#include "backend/auth/app/service.h"
#include "backend/auth/store/repository.h"
#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/http/httpx.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/pos/store/repository.h"
#include "backend/staff/store/repository.h"
#include "backend/terminal/store/repository.h"
#include "testing/migrated_db.h"
#include "testing/pin_hash.h"
#include "testing/site.h"

namespace norva::auth::app::pin_matching_test {

using namespace testkit;
using namespace domainerror;

// The composite, counting the employee listings and client-device reads a login makes.
class CountingRepository final : public posstore::Repository {
 public:
  using posstore::Repository::Repository;
  // The count rises before the base class reads, so a listing that fails counts as a lookup too.
  Result<std::vector<staff::Employee>> ListEmployeesByRestaurant(const Context& ctx,
                                                                 std::string_view restaurant_id) override {
    ++employee_reads;
    return posstore::Repository::ListEmployeesByRestaurant(ctx, restaurant_id);
  }
  // Counted the same way, so a refusal can be shown to come before the client device is looked at.
  Result<terminal::ClientDevice> GetClientDevice(const Context& ctx, std::string_view node_device_id,
                                                 std::string_view client_device_id) override {
    ++client_device_reads;
    return posstore::Repository::GetClientDevice(ctx, node_device_id, client_device_id);
  }
  // Atomic, so the counts hold whatever thread the service reads from; a new repository for each
  // case starts them at zero.
  std::atomic<int> employee_reads{0};
  std::atomic<int> client_device_reads{0};
};

// The three stores and the composite share one db handle, so they see the rows the test inserts
// through it. The service gets the subclass, and its virtual overrides do the counting.
std::shared_ptr<CountingRepository> NewCountingRepository(const std::shared_ptr<sqldb::Db>& db) {
  return std::make_shared<CountingRepository>(
      db, std::vector<posstore::Option>{posstore::WithAuthRepository(auth::store::NewRepository(db)),
                                        posstore::WithStaffRepository(staff::store::NewRepository(db)),
                                        posstore::WithTerminalRepository(terminal::store::NewRepository(db))});
}

// One employee row of a case: id, restaurant, PIN (empty: no hash), active.
struct Staff {
  std::string id;
  std::string restaurant;
  // Held here in plain text and hashed on insert; an empty one is stored as an empty hash rather
  // than NULL.
  std::string pin;
  bool active = true;
};

// A case expects either a login (logs_in set) or a refusal. A refusal must set kind, since the
// test dereferences it, and also text, status and code, which are compared exactly.
struct Case {
  std::string name;
  std::vector<Staff> staff;
  std::string typed;
  std::string logs_in;        // the employee of the session; empty when refused
  const ErrorKind* kind = nullptr;
  std::string text;           // the refusal's full text
  int status = 0;             // its HTTP status
  std::string code;           // and envelope code
  bool looks_up = true;       // whether the employees were read at all
};

// Each case seeds its employees, logs in once through the service and the SQLite stores, then
// checks the session or the refusal, and last the read counts.
TEST(PinMatchingTest, ThePinMustNameExactlyOneActiveEmployee) {
  // The two sides of the length limit: k12 is the longest PIN accepted and k13 is one byte over.
  const std::string k12 = "123456789012";
  const std::string k13 = "1234567890123";
  const Case cases[] = {
      {.name = "PIN shared by two active employees",
       .staff = {{"emp-2", "rest-1", "4821"}, {"emp-3", "rest-1", "4821"}},
       .typed = "4821",
       .kind = &kErrDomainInvariantViolation,
       .text = "domain invariant violation: pin must uniquely identify one active employee",
       .status = 409,
       .code = "DUPLICATE_PIN"},
      {.name = "the only holder is inactive",
       .staff = {{"emp-2", "rest-1", "4821", false}},
       .typed = "4821",
       .kind = &kErrForbidden,
       .text = "forbidden: pin is invalid",
       .status = 403,
       .code = "PIN_INVALID"},
      {.name = "an inactive, a hash-less and a foreign holder do not make it ambiguous",
       .staff = {{"emp-2", "rest-1", "4821"},
                 {"emp-off", "rest-1", "4821", false},
                 {"emp-nohash", "rest-1", ""},
                 {"emp-away", "rest-2", "4821"}},
       .typed = "4821",
       .logs_in = "emp-2"},
      {.name = "12 bytes after trimming are checked and log in",
       .staff = {{"emp-2", "rest-1", k12}},
       .typed = "  " + k12 + " ",
       .logs_in = "emp-2"},
      {.name = "13 bytes are refused before any lookup, even when an employee holds them",
       .staff = {{"emp-2", "rest-1", k13}},
       .typed = k13,
       .kind = &kErrInvalidDomainOperation,
       .text = "invalid domain operation: pin exceeds maximum length",
       .status = 400,
       .code = "VALIDATION_FAILED",
       .looks_up = false},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each case keeps the employees and client devices of one from changing the
    // result of the next.
    MigratedDb db;
    db.SeedPairedSite();
    const Context ctx = Context::Background();
    // rest-2 is the home of the foreign holder emp-away, whose equal PIN must not count at a node
    // of another restaurant.
    ASSERT_NO_FATAL_FAILURE(
        db.Exec("INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
                "VALUES ('rest-2', 'Other', 'UTC', 'RUB', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"));
    // The values are joined into the SQL unescaped, so a case's texts must not contain a single
    // quote.
    for (const Staff& s : c.staff) {
      ASSERT_NO_FATAL_FAILURE(db.Exec(
          "INSERT INTO employees (id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at) "
          "VALUES ('" +
          s.id + "', '" + s.restaurant + "', 'role-1', 'E', '" + (s.pin.empty() ? std::string() : TestPINHash(s.pin)) +
          "', " + (s.active ? "1" : "0") + ", '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z')"));
    }
    auto repo = NewCountingRepository(db.db());
    ASSERT_TRUE(repo->EnsureEdgeSyncProducer(ctx, kNode, "epoch-p", "2024-05-01T09:00:00Z"));
    auto service = NewService({repo, std::make_shared<sqlite::TxManager>(db.db()),
                               std::make_shared<idgen::SequenceGenerator>(),
                               std::make_shared<clock::FixedClock>(ParseRFC3339("2024-05-01T10:00:00Z").value())});

    // This test inserts no row for pos-7, so the count of client_devices after a refusal shows
    // whether the login wrote one.
    PinLoginCommand cmd;
    cmd.NodeDeviceID = kNode;
    cmd.ClientDeviceID = "pos-7";
    cmd.PIN = c.typed;
    auto login = service->PinLogin(ctx, cmd);

    // An ASSERT that fails here ends the whole test, leaving the later cases unrun; the trace
    // names the case that failed.
    if (!c.logs_in.empty()) {
      ASSERT_TRUE(login) << login.error().message();
      EXPECT_EQ(login->Session.EmployeeID, c.logs_in);
    } else {
      ASSERT_FALSE(login);
      EXPECT_TRUE(Is(login.error(), *c.kind)) << login.error().message();
      EXPECT_EQ(login.error().message(), c.text);
      // The same error goes through the HTTP mapping, so the status and code are pinned together
      // with the domain error.
      auto [status, body] = httpx::ClassifyError(login.error());
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(body.Code, c.code);
      // Starts at -1 so that a scan which writes nothing cannot pass for a count of zero.
      std::int64_t devices = -1;
      ASSERT_TRUE(db.db()->QueryRowContext(ctx, "SELECT COUNT(*) FROM client_devices", {}).Scan(devices));
      EXPECT_EQ(devices, 0) << "a refused login leaves no client device";
    }
    if (c.looks_up) {
      EXPECT_GT(repo->employee_reads.load(), 0);
    } else {
      // The over-long PIN must be refused before both reads, so neither counter may move.
      EXPECT_EQ(repo->employee_reads.load(), 0);
      EXPECT_EQ(repo->client_device_reads.load(), 0);
    }
  }
}

}  // namespace norva::auth::app::pin_matching_test
