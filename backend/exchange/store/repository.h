#pragma once
// The exchange store: the master-data sync state of each node and stream and the ledger of package
// acknowledgements. Every statement runs on the transaction the context carries, else on the
// database handle; none opens a transaction, and database errors come back normalised.

#include <memory>

#include "backend/exchange/store/operations.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::exchange::store {

class Repository final : public Operations {
 public:
  explicit Repository(std::shared_ptr<sqldb::Db> db) : db_(std::move(db)) {}

  // Every operation of operations.inc, each documented there.
#define NORVA_SLOT_OP NORVA_DECLARE_OVERRIDE_OP
#define NORVA_STORE_ONLY_OP NORVA_DECLARE_OVERRIDE_OP
#include "backend/exchange/store/operations.inc"

 private:
  // The statement runner and the query runner for one statement: the context's transaction, else
  // the handle.
  sqldb::Runner& execer(const Context& ctx) const;
  sqldb::Runner& queryer(const Context& ctx) const;

  std::shared_ptr<sqldb::Db> db_;
};

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db);

}  // namespace norva::exchange::store
