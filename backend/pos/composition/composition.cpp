#include "backend/pos/composition/composition.h"

namespace norva::composition {

std::shared_ptr<Deps> Build(std::shared_ptr<posstore::Repository> repository, std::shared_ptr<tx::Manager> tx,
                            std::shared_ptr<idgen::Generator> ids, std::shared_ptr<const clock::Clock> clock,
                            BuildOptions options) {
  auto deps = std::make_shared<Deps>();
  deps->Repo = std::move(repository);
  deps->TX = std::move(tx);
  deps->IDs = std::move(ids);
  deps->Clock = std::move(clock);
  // The outbox service keeps references; Deps owns what they refer to and is never moved.
  deps->Outbox = std::make_shared<shared::OutboxService>(*deps->Repo, *deps->TX, *deps->Clock);
  deps->LocalEvents = deps->Repo;
  deps->ModuleVersion = std::move(options.ModuleVersion);
  return deps;
}

}  // namespace norva::composition
