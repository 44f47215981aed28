#pragma once
// What every application service is built from: its own repository (the composite repository
// narrowed to the service's interface), the transaction manager, the identifier generator and the
// clock. Each service has one factory that takes this record and, after it, the service's own
// settings (the session policy for the services that check operator sessions):
//
//   const shared::ServiceDeps<posstore::Repository> usual{repo, tx, ids, clock};
//   auto shifts = staff::app::NewShiftService(usual, sessions);  // narrowed to ShiftRepository
//
// A service that needs fewer than the four leaves the rest unused.

#include <concepts>
#include <memory>

#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/tx/tx.h"

namespace norva::shared {

template <class Repository>
struct ServiceDeps {
  std::shared_ptr<Repository> Repo;
  std::shared_ptr<tx::Manager> TX;
  std::shared_ptr<idgen::Generator> IDs;
  std::shared_ptr<const clock::Clock> Clock;

  // The same collaborators with the repository narrowed to one of its interfaces.
  template <class Narrow>
    requires std::convertible_to<std::shared_ptr<Repository>, std::shared_ptr<Narrow>>
  operator ServiceDeps<Narrow>() const {
    return ServiceDeps<Narrow>{Repo, TX, IDs, Clock};
  }
};

}  // namespace norva::shared
