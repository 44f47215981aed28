#pragma once
// The payment store: payments, their attempts and the restaurant's payment methods. Every statement
// runs on the transaction the context carries, else on the database handle; none opens a transaction.
// Times are stored in the stored UTC text; one that does not parse reads back as the zero time.

#include <memory>

#include "backend/payment/store/operations.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::payment::store {

class Repository final : public Operations {
 public:
  explicit Repository(std::shared_ptr<sqldb::Db> db) : db_(std::move(db)) {}

  // Every operation of operations.inc, each documented there.
#define NORVA_SLOT_OP NORVA_DECLARE_OVERRIDE_OP
#define NORVA_STORE_ONLY_OP NORVA_DECLARE_OVERRIDE_OP
#include "backend/payment/store/operations.inc"

 private:
  std::shared_ptr<sqldb::Db> db_;
};

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db);

}  // namespace norva::payment::store
