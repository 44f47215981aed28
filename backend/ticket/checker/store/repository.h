#pragma once
// The ticket checker store: the operators' saved entrance sections, and their attempts read back from
// the local event journal through the outbox store. Every statement runs on the transaction the
// context carries, else on the database handle; none opens a transaction.

#include <memory>

#include "backend/outbox/store/repository.h"
#include "backend/ticket/checker/store/operations.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::checker::store {

class Repository final : public Operations {
 public:
  explicit Repository(std::shared_ptr<sqldb::Db> db) : db_(db), journal_(std::move(db)) {}

  // Every operation of operations.inc, each documented there.
#define NORVA_SLOT_OP NORVA_DECLARE_OVERRIDE_OP
#define NORVA_STORE_ONLY_OP NORVA_DECLARE_OVERRIDE_OP
#include "backend/ticket/checker/store/operations.inc"

 private:
  std::shared_ptr<sqldb::Db> db_;
  outbox::store::Repository journal_;  // the attempts, read from the journal
};

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db);

}  // namespace norva::checker::store
