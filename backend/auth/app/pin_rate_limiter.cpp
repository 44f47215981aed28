/*
 * Counts wrong PINs per client device and per peer address and locks either out once its budget is
 * spent. A check takes a place in both maps through Reserve, and the PinAttempt it gets returns
 * that place once: by Failed, by Succeeded or by its destructor. Allow, RecordFailure and Reset
 * work on the same maps without taking a place. The entry points and the three calls that settle
 * an attempt take the one mutex; the helpers below them, such as countFailure and dropExpired,
 * expect it held. Settling, recording or resetting wakes the callers waiting in Reserve, which
 * then judge both budgets afresh.
 */
#include "backend/auth/app/pin_rate_limiter.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/http/httpx.h"
#include "backend/platform/tx/tx.h"
#include "common/platform/base/strings.h"

namespace norva::auth::app {

namespace pin_rate_limiter {

constexpr Duration kExemptFollowUp = std::chrono::seconds(3);

// A default-constructed Time stands for "never happened" in the window, lockout and last-failure
// fields.
bool IsSet(Time t) { return t != Time{}; }

// The value of d in the unit, as a decimal with trailing zeros of its fraction dropped.
std::string Fraction(std::int64_t value, std::int64_t unit) {
  std::string text = std::to_string(value / unit);
  std::int64_t rest = value % unit;
  if (rest == 0) return text;
  std::string digits;
  // Starting at unit / 10 keeps the leading zeros of the fraction: 1050 in units of 1000 leaves
  // rest 50, gives the digits "050" and ends as "1.05".
  for (std::int64_t scale = unit / 10; scale > 0; scale /= 10) {
    digits += static_cast<char>('0' + (rest / scale) % 10);
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return text + "." + digits;
}

}  // namespace pin_rate_limiter

std::string CompactDuration(Duration d) {
  using pin_rate_limiter::Fraction;
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign;
  if (ns < 0) {
    sign = "-";
    // The sign is set aside first because / and % on a negative count would give negative digits.
    ns = -ns;
  }
  constexpr std::int64_t kMicro = 1'000, kMilli = 1'000'000, kSecond = 1'000'000'000;
  if (ns < kMicro) return sign + std::to_string(ns) + "ns";
  if (ns < kMilli) return sign + Fraction(ns, kMicro) + "\u00b5s";
  if (ns < kSecond) return sign + Fraction(ns, kMilli) + "ms";
  // For 3723 s this gives 1 hour, 62 % 60 = 2 minutes and 3 seconds, so "1h2m3s". Once a larger
  // unit is shown the smaller ones stay even at zero: 60 s is "1m0s".
  const std::int64_t hours = ns / (3600 * kSecond);
  const std::int64_t minutes = ns / (60 * kSecond) % 60;
  const std::string seconds = Fraction(ns % (60 * kSecond), kSecond) + "s";
  if (hours > 0) return sign + fmt::format("{}h{}m{}", hours, minutes, seconds);
  if (minutes > 0) return sign + fmt::format("{}m{}", minutes, seconds);
  return sign + seconds;
}

Error RateLimitedError::ToError() const {
  return Wrap(domainerror::kErrTooManyRequests, "retry after " + CompactDuration(RetryAfter))
      .WithPayload(httpx::RetryAfter{RetryAfter});
}

// Needs both the error kind and the wait payload that ToError attaches; a too-many-requests error
// without the payload gives nullopt.
std::optional<RateLimitedError> AsRateLimited(const Error& err) {
  if (!Is(err, domainerror::kErrTooManyRequests)) return std::nullopt;
  const httpx::RetryAfter* wait = As<httpx::RetryAfter>(err);
  if (wait == nullptr) return std::nullopt;
  return RateLimitedError{wait->duration};
}

std::string AddressBudgetKey(std::string_view peer_address) {
  const std::string_view trimmed = TrimSpace(peer_address);
  std::string_view address = trimmed;
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  // The zone names the server's interface the peer came on, not the peer.
  if (const std::size_t zone = address.find('%'); zone != std::string_view::npos) address = address.substr(0, zone);
  const std::string text(address);  // inet_pton reads a terminated string
  // inet_pton would stop at an embedded NUL and take only the part before it for the address, so
  // such a text stays its own key.
  if (text.find('\0') != std::string::npos) return std::string(trimmed);

  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return inet_ntop(AF_INET, &v4, out, sizeof(out)) != nullptr ? std::string(out) : std::string(trimmed);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::string(trimmed);
  // Must come before the low half is cleared: the IPv4 address sits in bytes 12 to 15, and without
  // this branch every mapped IPv4 peer would share the key "::/64".
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], sizeof(v4));
    return inet_ntop(AF_INET, &v4, out, sizeof(out)) != nullptr ? std::string(out) : std::string(trimmed);
  }
  std::memset(&v6.s6_addr[8], 0, 8);
  if (inet_ntop(AF_INET6, &v6, out, sizeof(out)) == nullptr) return std::string(trimmed);
  return std::string(out) + "/64";
}

std::string PinRateLimiter::Key(std::string_view node_device_id, std::string_view client_device_id) {
  return std::string(TrimSpace(node_device_id)) + ":" + std::string(TrimSpace(client_device_id));
}

// An unset start counts as over, so a state that only holds places has no failures yet and its
// first failure opens the window. The end is exclusive: at exactly attemptWindow the window is
// over.
bool PinRateLimiter::windowOver(const pinAttemptState& state, Time now) const {
  return !pin_rate_limiter::IsSet(state.windowStart) || now - state.windowStart >= settings_.attemptWindow;
}

// A state with places held is kept even after its window, because the checks still running will
// look it up to give them back.
void PinRateLimiter::dropExpired(Time now) {
  for (auto* states : {&attempts_, &address_attempts_}) {
    for (auto it = states->begin(); it != states->end();) {
      const bool locked = pin_rate_limiter::IsSet(it->second.lockedUntil) && now < it->second.lockedUntil;
      if (!locked && it->second.reserved == 0 && windowOver(it->second, now)) {
        it = states->erase(it);
      } else {
        ++it;
      }
    }
  }
}

std::optional<Error> PinRateLimiter::refusal(const std::map<std::string, pinAttemptState>& attempts,
                                             const std::string& key, Time now) const {
  auto it = attempts.find(key);
  if (it == attempts.end()) return std::nullopt;
  const pinAttemptState& state = it->second;
  if (pin_rate_limiter::IsSet(state.lockedUntil) && now < state.lockedUntil) {
    return RateLimitedError{state.lockedUntil - now}.ToError();
  }
  return std::nullopt;
}

// Each refusal is built by RateLimitedError::ToError, so AsRateLimited finds a wait in both and
// can be dereferenced.
std::optional<Error> PinRateLimiter::lockedOut(const std::string& device_key, const std::string& address_key,
                                               Time now) const {
  const std::optional<Error> device = refusal(attempts_, device_key, now);
  const std::optional<Error> address =
      address_key.empty() ? std::nullopt : refusal(address_attempts_, address_key, now);
  if (device && address) {
    // The longer of the two waits.
    return AsRateLimited(*device)->RetryAfter >= AsRateLimited(*address)->RetryAfter ? device : address;
  }
  return device ? device : address;
}

// With a max of 10 and 7 failures counted, 3 places are left, and a fourth check has to wait while
// three run. A key without a state holds nothing.
bool PinRateLimiter::budgetHeld(const std::map<std::string, pinAttemptState>& attempts, const std::string& key,
                                int max, Time now) const {
  auto it = attempts.find(key);
  if (it == attempts.end()) return false;
  const pinAttemptState& state = it->second;
  const int counted = windowOver(state, now) ? 0 : state.attempts;
  // After a lockout has passed within the window the next failure locks again, so one check may run.
  const int left = std::max(max - counted, 1);
  return state.reserved >= left;
}

// Takes no place, so it says nothing about checks still running; Reserve is the call that bounds
// parallel ones.
Status PinRateLimiter::Allow(std::string_view node_device_id, std::string_view client_device_id,
                             std::string_view peer_address, Time now) {
  std::lock_guard lock(mu_);
  // Drops every state whose window is over and that is not locked, this key's included.
  dropExpired(now);
  if (std::optional<Error> refused =
          lockedOut(Key(node_device_id, client_device_id), AddressBudgetKey(peer_address), now)) {
    return Fail(std::move(*refused));
  }
  return Ok();
}

Result<PinAttempt> PinRateLimiter::Reserve(const Context& ctx, std::string_view node_device_id,
                                           std::string_view client_device_id, std::string_view peer_address,
                                           Time now) {
  std::string device_key = Key(node_device_id, client_device_id);
  std::string address_key = AddressBudgetKey(peer_address);
  // Registered before the mutex is taken: a context already cancelled runs the callback at once.
  CancelRegistration wake_on_cancel = ctx.OnCancel([this] {
    // Taking the mutex keeps a cancellation from falling between a waiter's look at ctx.Err() and
    // its wait, where the wake-up would be lost.
    std::lock_guard lock(mu_);
    place_freed_.notify_all();
  });
  const std::optional<Context::Clock::time_point> deadline = ctx.Deadline();
  std::unique_lock lock(mu_);
  // Everything is judged again after each wake-up: it may be spurious, another waiter may have
  // taken the freed place, or a failure may have locked the budget.
  for (;;) {
    dropExpired(now);
    if (std::optional<Error> refused = lockedOut(device_key, address_key, now)) return Fail(std::move(*refused));
    const bool held = budgetHeld(attempts_, device_key, settings_.maxAttempts, now) ||
                      (!address_key.empty() && budgetHeld(address_attempts_, address_key, settings_.maxAttempts, now));
    if (!held) break;
    // A caller inside a transaction holds the one database connection that the checks running need
    // to end: it is refused, as it cannot wait for them.
    if (tx::RunnerFromContext(ctx) != nullptr) return Fail(RateLimitedError{settings_.lockoutWindow}.ToError());
    // No failure yet, only checks still running: wait for one of them to end rather than refuse.
    if (std::optional<Error> ended = ctx.Err()) return Fail(std::move(*ended));
    // A timeout decides nothing by itself; the next round looks at the budgets and then at
    // ctx.Err().
    if (deadline) {
      place_freed_.wait_until(lock, *deadline);
    } else {
      place_freed_.wait(lock);
    }
  }
  // Taken under the same hold of the mutex as the check above, so two callers cannot both get the
  // last place.
  ++attempts_[device_key].reserved;
  if (!address_key.empty()) ++address_attempts_[address_key].reserved;
  return PinAttempt(this, std::move(device_key), std::move(address_key));
}

Status PinRateLimiter::RecordFailure(std::string_view node_device_id, std::string_view client_device_id,
                                     std::string_view peer_address, Time now, std::size_t pin_length) {
  std::lock_guard lock(mu_);
  // Notifying before counting loses nothing: a waiter needs the mutex to go on and so sees the
  // failure counted.
  place_freed_.notify_all();
  return countFailure(Key(node_device_id, client_device_id), AddressBudgetKey(peer_address), now, pin_length);
}

Status PinRateLimiter::countFailure(const std::string& device_key, const std::string& address_key, Time now,
                                    std::size_t pin_length) {
  dropExpired(now);

  // The address counts every wrong PIN: a caller that lengthens its guesses each time is still bounded.
  bool address_locked = false;
  if (!address_key.empty()) {
    pinAttemptState& address = address_attempts_[address_key];
    if (windowOver(address, now)) address = pinAttemptState{.windowStart = now, .reserved = address.reserved};
    ++address.attempts;
    // At or above the max, not just equal: attempts stays at 10 when a lockout ends within the
    // window, so the next failure makes 11 and locks again.
    address_locked = address.attempts >= settings_.maxAttempts;
    if (address_locked) address.lockedUntil = now + settings_.lockoutWindow;
  }

  pinAttemptState& state = attempts_[device_key];
  // A new window starts from nothing; only the places of the checks still running carry over.
  if (windowOver(state, now)) state = pinAttemptState{.windowStart = now, .reserved = state.reserved};
  // A longer PIN right after a shorter wrong one is the same entry still being typed.
  const bool exempt = state.lastFailLen < pin_length && pin_rate_limiter::IsSet(state.lastFailAt) &&
                      now - state.lastFailAt <= pin_rate_limiter::kExemptFollowUp;
  // Noted for an exempt failure too, so each PIN is compared with the one just before it. Wrong
  // PINs of 4, 5 and 6 digits typed a second apart count once for the device and three times for
  // the address.
  state.lastFailLen = pin_length;
  state.lastFailAt = now;
  bool device_locked = false;
  if (!exempt) {
    ++state.attempts;
    device_locked = state.attempts >= settings_.maxAttempts;
    if (device_locked) state.lockedUntil = now + settings_.lockoutWindow;
  }

  if (device_locked || address_locked) return Fail(RateLimitedError{settings_.lockoutWindow}.ToError());
  return Ok();
}

// Waiters are woken because clearing the count widens what is left of the device's budget.
void PinRateLimiter::Reset(std::string_view node_device_id, std::string_view client_device_id) {
  std::lock_guard lock(mu_);
  forgetFailures(Key(node_device_id, client_device_id));
  place_freed_.notify_all();
}

void PinRateLimiter::forgetFailures(const std::string& device_key) {
  auto it = attempts_.find(device_key);
  if (it == attempts_.end()) return;
  // The places of other checks of the device still running stay held.
  if (it->second.reserved == 0) {
    attempts_.erase(it);
  } else {
    it->second = pinAttemptState{.reserved = it->second.reserved};
  }
}

// A missing state or a zero count is left alone, so the number of places held never goes negative.
void PinRateLimiter::giveBack(std::map<std::string, pinAttemptState>& attempts, const std::string& key) {
  auto it = attempts.find(key);
  if (it == attempts.end() || it->second.reserved == 0) return;
  --it->second.reserved;
  // A state that only held places goes with its last one; dropExpired takes the others in time.
  if (it->second.reserved == 0 && !pin_rate_limiter::IsSet(it->second.windowStart) &&
      !pin_rate_limiter::IsSet(it->second.lockedUntil)) {
    attempts.erase(it);
  }
}

// Giving the place back and counting the failure happen under one lock. With 9 failures and 1
// place held, a waiter therefore sees 10 failures and a lockout, never a free place in between.
Status PinRateLimiter::failAttempt(const std::string& device_key, const std::string& address_key, Time now,
                                   std::size_t pin_length) {
  std::lock_guard lock(mu_);
  giveBack(attempts_, device_key);
  giveBack(address_attempts_, address_key);
  // Waiters look again: a place is free, or this failure locked the budget.
  place_freed_.notify_all();
  return countFailure(device_key, address_key, now, pin_length);
}

// The address only gets its place back; its failures stand, so one known PIN cannot be used to
// clear them.
void PinRateLimiter::succeedAttempt(const std::string& device_key, const std::string& address_key) {
  std::lock_guard lock(mu_);
  giveBack(attempts_, device_key);
  giveBack(address_attempts_, address_key);
  forgetFailures(device_key);
  place_freed_.notify_all();
}

void PinRateLimiter::dropAttempt(const std::string& device_key, const std::string& address_key) {
  std::lock_guard lock(mu_);
  giveBack(attempts_, device_key);
  giveBack(address_attempts_, address_key);
  place_freed_.notify_all();
}

std::size_t PinRateLimiter::StateCount() const {
  std::lock_guard lock(mu_);
  return attempts_.size() + address_attempts_.size();
}

// Emptying the source's limiter_ makes its destructor do nothing, so the place is given back once.
PinAttempt::PinAttempt(PinAttempt&& other) noexcept
    : limiter_(std::exchange(other.limiter_, nullptr)),
      device_key_(std::move(other.device_key_)),
      address_key_(std::move(other.address_key_)) {}

PinAttempt& PinAttempt::operator=(PinAttempt&& other) noexcept {
  if (this != &other) {
    // The place this object already holds is returned first; overwriting the keys would leave it
    // reserved for good.
    if (limiter_ != nullptr) limiter_->dropAttempt(device_key_, address_key_);
    limiter_ = std::exchange(other.limiter_, nullptr);
    device_key_ = std::move(other.device_key_);
    address_key_ = std::move(other.address_key_);
  }
  return *this;
}

PinAttempt::~PinAttempt() {
  if (limiter_ != nullptr) limiter_->dropAttempt(device_key_, address_key_);
}

// limiter_ is cleared before the call, so the destructor does not return the place again and a
// second Failed counts nothing and answers Ok.
Status PinAttempt::Failed(Time now, std::size_t pin_length) {
  if (limiter_ == nullptr) return Ok();
  return std::exchange(limiter_, nullptr)->failAttempt(device_key_, address_key_, now, pin_length);
}

void PinAttempt::Succeeded() {
  if (limiter_ != nullptr) std::exchange(limiter_, nullptr)->succeedAttempt(device_key_, address_key_);
}

}  // namespace norva::auth::app
