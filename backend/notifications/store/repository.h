#pragma once
// The notification store: the info-centre records of ui_notifications. Every statement runs on the
// transaction the context carries, else on the database handle; none opens a transaction.

#include <memory>

#include "backend/notifications/store/operations.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::notifications::store {

class Repository final : public Operations {
 public:
  explicit Repository(std::shared_ptr<sqldb::Db> db) : db_(std::move(db)) {}

  // Every operation of operations.inc, each documented there.
#define NORVA_SLOT_OP NORVA_DECLARE_OVERRIDE_OP
#define NORVA_STORE_ONLY_OP NORVA_DECLARE_OVERRIDE_OP
#include "backend/notifications/store/operations.inc"

 private:
  // The statement runner and the query runner for one statement: the context's transaction, else
  // the handle.
  sqldb::Runner& execer(const Context& ctx) const;
  sqldb::Runner& queryer(const Context& ctx) const;

  std::shared_ptr<sqldb::Db> db_;
};

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db);

}  // namespace norva::notifications::store
