#pragma once
// The ticket store: ticket units issued for closed checks, read by checkout, printing and the entrance
// checker, voided by checkout and marked used by the checker. Every statement runs on
// the transaction the context carries, else on the database handle; none opens a transaction.

#include <memory>

#include "backend/ticket/store/operations.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::ticket::store {

class Repository final : public Operations {
 public:
  explicit Repository(std::shared_ptr<sqldb::Db> db) : db_(std::move(db)) {}

  // Every operation of operations.inc, each documented there.
#define NORVA_SLOT_OP NORVA_DECLARE_OVERRIDE_OP
#define NORVA_STORE_ONLY_OP NORVA_DECLARE_OVERRIDE_OP
#include "backend/ticket/store/operations.inc"

 private:
  std::shared_ptr<sqldb::Db> db_;
};

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db);

}  // namespace norva::ticket::store
