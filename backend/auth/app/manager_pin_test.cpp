// The manager-PIN search's budgets: wrong PINs count per client device and per peer address of the
// connection (carried in the request context; an IPv6 peer by its /64), so opening new sessions under
// invented client device ids or taking new privacy addresses buys no more guesses; another address
// or network keeps its own budget.

#include "backend/auth/app/manager_pin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/http/peer_address.h"
#include "testing/pin_hash.h"

namespace norva::auth::app::manager_pin_test {

using namespace std::chrono_literals;

const Time kT0 = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 10h;

// One restaurant with its manager (PIN 1357) allowed to approve deletes.
class OneManager final : public ManagerPinReader {
 public:
  Result<std::vector<staff::Employee>> ListEmployeesByRestaurant(const Context&, std::string_view) override {
    return std::vector<staff::Employee>{manager_};
  }
  Result<staff::Role> GetRole(const Context&, std::string_view) override {
    return staff::Role{.ID = "role-mgr", .PermissionsJSON = R"({"pos.order.delete":true})", .Active = true};
  }

 private:
  staff::Employee manager_{.ID = "emp-mgr",
                           .RestaurantID = "rest-1",
                           .RoleID = "role-mgr",
                           .PINHash = testkit::TestPINHash("1357"),
                           .Active = true};
};

// What one approval from the address and client device answered: the manager, or the error's kind.
std::string Approve(ManagerPinApprover& pins, std::string_view address, std::string_view client, std::string_view pin,
                    Time at) {
  OneManager reader;
  const Context ctx = httpx::WithPeerAddress(Context::Background(), std::string(address));
  auto check = pins.Prepare(ctx, reader, "node-1", client, "rest-1", pin, "pos.order.delete", "no manager", at);
  if (!check) return Is(check.error(), domainerror::kErrTooManyRequests) ? "429" : check.error().message();
  auto manager = check->Resolve(ctx, reader, "rest-1", at);
  if (!manager) return Is(manager.error(), domainerror::kErrTooManyRequests) ? "429" : "403";
  return manager->ID;
}

TEST(ManagerPinApprover, WrongPinsCountPerAddressWhateverTheDevice) {
  struct Case {
    const char* name;
    std::function<std::string(int)> client;  // of the i-th guess
  };
  const Case cases[] = {
      {"a new client device for every guess", [](int i) { return "invented-" + std::to_string(i); }},
      {"a new client device for every third guess", [](int i) { return "invented-" + std::to_string(i / 3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerPinApprover pins;
    for (int i = 0; i < 9; ++i) EXPECT_EQ(Approve(pins, "10.0.0.2", c.client(i), "0000", kT0), "403") << i;
    EXPECT_EQ(Approve(pins, "10.0.0.2", c.client(9), "0000", kT0), "429") << "the address's tenth wrong PIN";
    // The address is locked for the minute, the right PIN and a device never seen included.
    EXPECT_EQ(Approve(pins, "10.0.0.2", "invented-new", "1357", kT0 + 30s), "429");
    // Another address is not held back, and a right PIN there clears that device only.
    EXPECT_EQ(Approve(pins, "10.0.0.3", c.client(9), "1357", kT0 + 30s), "emp-mgr");
    EXPECT_EQ(Approve(pins, "10.0.0.2", "invented-new", "1357", kT0 + 61s), "emp-mgr");
    // The window still runs for the address: a right PIN did not clear it, the next wrong one locks.
    EXPECT_EQ(Approve(pins, "10.0.0.2", "invented-other", "0000", kT0 + 62s), "429");
  }
}

// The i-th address of 2001:db8:1:2::/64, as a phone with privacy addresses takes them.
std::string PrivacyAddress(int i) { return "2001:db8:1:2:" + std::to_string(1000 + i) + "::" + std::to_string(i + 1); }

TEST(ManagerPinApprover, AnIPv6PeerCountsByItsPrefix) {
  struct Case {
    const char* name;
    std::function<std::string(int)> address;  // of the i-th guess
    const char* other_network;
  };
  const Case cases[] = {
      {"a new privacy address for every guess", PrivacyAddress, "2001:db8:1:3::1"},
      {"one IPv4 peer, as itself and IPv4-mapped",
       [](int i) { return std::string(i % 2 ? "192.0.2.7" : "::ffff:192.0.2.7"); }, "192.0.2.8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerPinApprover pins;
    for (int i = 0; i < 9; ++i) {
      EXPECT_EQ(Approve(pins, c.address(i), "invented-" + std::to_string(i), "0000", kT0), "403") << i;
    }
    EXPECT_EQ(Approve(pins, c.address(9), "invented-9", "0000", kT0), "429") << "the network's tenth wrong PIN";
    EXPECT_EQ(Approve(pins, c.address(10), "invented-new", "1357", kT0 + 30s), "429");
    EXPECT_EQ(Approve(pins, c.other_network, "invented-new", "1357", kT0 + 30s), "emp-mgr");
  }
}

// Guesses sent at once under many client devices, from one address or from many addresses of one
// /64: never more checked than the budget, the others refused; the right PINs of another address
// sent meanwhile all approve.
TEST(ManagerPinApprover, ParallelGuessesFromOneAddressCannotOutrunItsBudget) {
  struct Case {
    const char* name;
    std::function<std::string(int)> address;  // of the i-th guess
  };
  const Case cases[] = {
      {"one address", [](int) { return std::string("10.0.0.2"); }},
      {"a privacy address each", PrivacyAddress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerPinApprover pins;
    constexpr int kGuesses = 40, kOthers = 10;
    std::atomic<int> refused = 0, limited = 0, approved = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kGuesses + kOthers; ++i) {
      threads.emplace_back([&, i] {
        const bool guess = i < kGuesses;
        const std::string answer = guess ? Approve(pins, c.address(i), "invented-" + std::to_string(i), "0000", kT0)
                                         : Approve(pins, "10.0.0.3", "pos-" + std::to_string(i), "1357", kT0);
        if (answer == "403") ++refused;
        if (answer == "429") ++limited;
        if (answer == "emp-mgr") ++approved;
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_LE(refused.load(), 9);
    EXPECT_EQ(refused.load() + limited.load(), kGuesses);
    EXPECT_EQ(approved.load(), kOthers);
  }
}

}  // namespace norva::auth::app::manager_pin_test
