#pragma once
// The inventory store: the stop list, warehouses and suppliers. Every statement runs on the
// transaction the context carries, else on the database handle. A stored flag reads as true only
// when it is exactly 1 (a supplier's enabled flag when it is not 0); a stored time that does not
// parse reads as the zero time. Database errors follow the module-store rules (store_support.h).

#include <memory>

#include "backend/inventory/store/operations.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::inventory::store {

class Repository final : public Operations {
 public:
  explicit Repository(std::shared_ptr<sqldb::Db> db) : db_(std::move(db)) {}

  // Every operation of operations.inc, each documented there.
#define NORVA_SLOT_OP NORVA_DECLARE_OVERRIDE_OP
#define NORVA_STORE_ONLY_OP NORVA_DECLARE_OVERRIDE_OP
#include "backend/inventory/store/operations.inc"

 private:
  std::shared_ptr<sqldb::Db> db_;
};

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db);

}  // namespace norva::inventory::store
