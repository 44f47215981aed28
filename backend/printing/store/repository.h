#pragma once
// The print store: receipt printers and templates, physical bindings, print routes with their audit
// rows, and the print queue. Single statements run on the transaction the context carries, else on
// the database handle; writes of several statements run through the transaction manager, which joins
// the context's transaction or begins an immediate one.

#include <memory>

#include "backend/platform/tx/tx.h"
#include "backend/printing/store/operations.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::printing::store {

class Repository final : public Operations {
 public:
  Repository(std::shared_ptr<sqldb::Db> db, std::shared_ptr<tx::Manager> tx) : db_(std::move(db)), tx_(std::move(tx)) {}

  // Every operation of operations.inc, each documented there.
#define NORVA_SLOT_OP NORVA_DECLARE_OVERRIDE_OP
#define NORVA_STORE_ONLY_OP NORVA_DECLARE_OVERRIDE_OP
#include "backend/printing/store/operations.inc"

 private:
  // Sets the job's status, attempts, last error, next attempt and print time from its targets at the
  // time; a cancelled job is left as it is.
  Status recomputeJob(const Context& ctx, std::string_view job_id, Time at);

  std::shared_ptr<sqldb::Db> db_;
  std::shared_ptr<tx::Manager> tx_;
};

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db, std::shared_ptr<tx::Manager> tx);

}  // namespace norva::printing::store
