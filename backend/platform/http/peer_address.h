#pragma once
// The remote address of the connection a request came on, as the transport saw it (never a header a
// client writes), carried in the request context: the API puts it there, and the PIN budgets of checks
// made deep inside a service (a manager's approval) find it.

#include <string>
#include <utility>

#include "common/platform/base/context.h"

namespace norva::httpx {

struct PeerAddress {
  std::string value;
};

inline Context WithPeerAddress(const Context& ctx, std::string address) {
  return ctx.WithValue(PeerAddress{std::move(address)});
}

// The peer address in the context, or empty.
inline std::string PeerAddressFromContext(const Context& ctx) {
  const PeerAddress* address = ctx.Value<PeerAddress>();
  return address == nullptr ? std::string() : address->value;
}

}  // namespace norva::httpx
