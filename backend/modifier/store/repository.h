#pragma once
// The modifier store: groups, options and bindings. Every statement runs on the transaction the
// context carries, else on the database handle; each result set is read to its end and closed before
// the next statement, so it never waits on itself on a handle of one connection. A stored flag reads
// as true only when it is exactly 1. Database errors follow the module-store rules (store_support.h).

#include <memory>

#include "backend/modifier/store/operations.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::modifier::store {

class Repository final : public Operations {
 public:
  explicit Repository(std::shared_ptr<sqldb::Db> db) : db_(std::move(db)) {}

  // Every operation of operations.inc, each documented there.
#define NORVA_SLOT_OP NORVA_DECLARE_OVERRIDE_OP
#define NORVA_STORE_ONLY_OP NORVA_DECLARE_OVERRIDE_OP
#include "backend/modifier/store/operations.inc"

 private:
  std::shared_ptr<sqldb::Db> db_;
};

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db);

}  // namespace norva::modifier::store
