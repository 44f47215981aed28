#pragma once
// The catalog store: items, folders, folder parameters, tags and item tags. Every statement runs on
// the transaction the context carries, else on the database handle. A stored flag reads as true only
// when it is exactly 1.

#include <memory>

#include "backend/catalog/store/operations.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::catalog::store {

class Repository final : public Operations {
 public:
  explicit Repository(std::shared_ptr<sqldb::Db> db) : db_(std::move(db)) {}

  // Every operation of operations.inc, each documented there.
#define NORVA_SLOT_OP NORVA_DECLARE_OVERRIDE_OP
#define NORVA_STORE_ONLY_OP NORVA_DECLARE_OVERRIDE_OP
#include "backend/catalog/store/operations.inc"

 private:
  std::shared_ptr<sqldb::Db> db_;
};

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db);

}  // namespace norva::catalog::store
