#pragma once
// GET "/system/mobile-access": for a client with an operator session, the document that tells which
// address phones and tablets should use to reach this node, ranked for the address the request
// itself arrived on.
//
// Mounting, once the resolver is built:
//   NORVA_TRY_VOID(posapi::MountMobileAccess(handler, {.Auth = auth, .MobileAccessResolver = resolver}));

#include <functional>
#include <memory>

#include "backend/platform/clock/clock.h"
#include "backend/pos/api/handler.h"
#include "backend/pos/api/readers.h"
#include "backend/pos/mobileaccess/access_document.h"
#include "backend/pos/mobileaccess/resolver.h"

namespace norva::posapi {

struct MobileAccessSources {
  std::shared_ptr<SessionReader> Auth;                                  // required
  std::shared_ptr<mobileaccess::Resolver> MobileAccessResolver;         // null: nothing scanned
  std::function<mobileaccess::RelaySnapshot()> CloudRelaySource;        // empty: the relay is "planned"
  std::shared_ptr<clock::Clock> Clock;                                  // null: the system clock
};

// Sets handler.getMobileAccess; refused (nothing mounted) without Auth.
Status MountMobileAccess(Handler& handler, MobileAccessSources sources);

// The node's own address of the connection the request came on, unmapped; unset when unknown.
mobileaccess::IPAddr RequestLocalAddressSignal(const ApiRequest& req);
// The document for a request that arrived on local_addr.
mobileaccess::MobileAccessDTO MobileAccessConfig(const Context& ctx, const MobileAccessSources& sources,
                                                 const mobileaccess::IPAddr& local_addr);

}  // namespace norva::posapi
