#pragma once
// Service composition: the one place where the back-end's application services are made and
// connected. Build fills each service with the composite repository narrowed to the service's own
// repository interface, the transaction manager, the identifier generator, the clock, the other
// services it calls and the runtime's settings, and returns the record of wired services.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/auth/app/service.h"
#include "backend/exchange/domain/outbox_repository.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/shared/outbox_service.h"
#include "backend/platform/tx/tx.h"
#include "backend/pos/api/event_streams.h"
#include "backend/pos/api/readers.h"
#include "backend/pos/mobileaccess/resolver.h"
#include "backend/pos/store/repository.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::composition {

// The runtime's settings and hooks for Build; the runtime starts from an empty record.
struct BuildOptions {
  // The product version.
  std::string ModuleVersion;
  // LAN address recommendations for mobile access; may be null.
  std::shared_ptr<mobileaccess::Resolver> MobileAccessResolver;
};

// The wired services, shared by every request and worker; never changed after start-up.
struct Deps {
  std::shared_ptr<posstore::Repository> Repo;
  std::shared_ptr<tx::Manager> TX;
  std::shared_ptr<idgen::Generator> IDs;
  std::shared_ptr<const clock::Clock> Clock;
  // The composite narrowed to the local event journal.
  std::shared_ptr<exchange::LocalEventRepository> LocalEvents;
  std::shared_ptr<shared::OutboxService> Outbox;
  std::shared_ptr<auth::app::Service> Auth;
  std::string ModuleVersion;
  std::shared_ptr<mobileaccess::Resolver> MobileAccessResolver;
};

// Makes and connects the services. No I/O and no failure: it only allocates and connects.
std::shared_ptr<Deps> Build(std::shared_ptr<posstore::Repository> repository, std::shared_ptr<tx::Manager> tx,
                            std::shared_ptr<idgen::Generator> ids, std::shared_ptr<const clock::Clock> clock,
                            BuildOptions options);

// The auth service's session read as the event streams and the mobile-access document need it.
std::shared_ptr<posapi::SessionReader> SessionReaderOf(const Deps& deps);
// What the event streams read, from the wired services and the composite. There is no delivery
// service yet, so Delivery stays null (the stream then keeps an empty delivery revision).
posapi::EventStreamSources EventStreamSourcesOf(const Deps& deps);

}  // namespace norva::composition
