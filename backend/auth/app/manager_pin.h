#pragma once
// The manager-PIN search of every order action a manager approves by PIN (a precheck cancellation,
// an order deletion, the cancellation of an unconfirmed order, a delivery price approval): one limiter
// for all of them, of its own beside the PIN login's and with the same budgets, counting per client
// device of a node and per peer address of the connection (httpx::PeerAddressFromContext; an IPv6
// peer by its /64, AddressBudgetKey), with the same 429 refusal once a budget is used up. The client
// device is the one of the caller's operator session; the address bounds a caller that opens new
// sessions under invented device ids.
//
// The key derivations (one PBKDF2 run per qualifying employee) run in Prepare, before the write
// transaction; the transaction then calls Resolve, which repeats the search on its own reads without
// deriving anything: an employee counts only when the stored hash that matched before is still the
// one stored. A PIN that matches nobody, or only an employee without the permission, an inactive
// employee or one with an inactive role, is refused with one message and counts as a failure.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/auth/app/pin_rate_limiter.h"
#include "backend/staff/domain/staff.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"

namespace norva::auth::app {

// What the search reads: the restaurant's employees in creation order and their roles.
class ManagerPinReader {
 public:
  virtual ~ManagerPinReader() = default;
  virtual Result<std::vector<staff::Employee>> ListEmployeesByRestaurant(const Context& ctx,
                                                                         std::string_view restaurant_id) = 0;
  virtual Result<staff::Role> GetRole(const Context& ctx, std::string_view role_id) = 0;
};

// One admitted search: its place in the limiter and the employees whose stored hash the PIN matched.
class ManagerPinCheck {
 public:
  ManagerPinCheck(ManagerPinCheck&&) noexcept = default;
  ManagerPinCheck& operator=(ManagerPinCheck&&) noexcept = default;

  // The first employee of the restaurant, in creation order, who is active, whose role is active and
  // holds the permission, and whose hash matched in Prepare. None: "forbidden: <refusal>" (or the
  // limiter's 429 when this failure uses up a budget). A failed role read ends the search with its
  // error and counts nothing.
  Result<staff::Employee> Resolve(const Context& ctx, ManagerPinReader& reader, std::string_view restaurant_id,
                                  Time now);

 private:
  friend class ManagerPinApprover;
  struct Matched {
    std::string EmployeeID;
    std::string PINHash;
  };
  ManagerPinCheck(PinAttempt attempt, std::vector<Matched> matched, std::string permission, std::string refusal,
                  std::size_t pin_length)
      : attempt_(std::move(attempt)),
        matched_(std::move(matched)),
        permission_(std::move(permission)),
        refusal_(std::move(refusal)),
        pin_length_(pin_length) {}

  PinAttempt attempt_;
  std::vector<Matched> matched_;
  std::string permission_;
  std::string refusal_;
  std::size_t pin_length_ = 0;
};

class ManagerPinApprover {
 public:
  explicit ManagerPinApprover(PinRateLimiterSettings limits = {}) : limiter_(limits) {}

  // Takes a place in the device's and the peer address's budgets (refused with 429 while either is
  // locked out; waiting while the checks running hold what is left of one), then derives the PIN's
  // key for every qualifying employee of the restaurant; read failures here only leave fewer matches.
  // refusal is the detail of the forbidden error that Resolve answers without a manager.
  Result<ManagerPinCheck> Prepare(const Context& ctx, ManagerPinReader& reader, std::string_view node_device_id,
                                  std::string_view client_device_id, std::string_view restaurant_id,
                                  std::string_view pin, std::string_view permission, std::string_view refusal,
                                  Time now);

 private:
  PinRateLimiter limiter_;
};

}  // namespace norva::auth::app
