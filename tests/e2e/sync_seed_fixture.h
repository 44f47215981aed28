#pragma once
// For the sync sender's end-to-end tests and benchmark: committed edge events of node-1 (or of the node
// named) written into a back-end database file the way every command writes them (local event and pending outbox row with
// the next producer sequence), while no runtime holds the file. Include only in test and bench files.

#include <memory>
#include <string>
#include <string_view>

#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/outbox/outbox_writer.h"
#include "backend/platform/sqlite/open.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/pos/store/repository.h"

namespace norva::edgeruntime::sync_seed_test {

// count "OrderCreated" events of the restaurant on the node in one transaction.
inline Status SeedEdgeEvents(const std::string& db_path, int count, const std::string& restaurant = "rest-1",
                             const std::string& node = "node-1") {
  NORVA_TRY(std::shared_ptr<sqldb::Db> db, sqlite::OpenWithDriver(db_path, nullptr));
  auto repo = posstore::NewRepository(db, std::vector<posstore::Option>{});
  sqlite::TxManager tx(db);
  idgen::UUIDGenerator ids;
  clock::SystemClock clock;
  shared::CommandMeta meta;
  meta.NodeDeviceID = node;
  meta.ClientDeviceID = "pos-1";
  Status written = tx.WithinTx(Context::Background(), [&](const Context& c) -> Status {
    for (int i = 0; i < count; ++i) {
      meta.CommandID = ids.NewID();
      NORVA_TRY_VOID(shared::WriteOutbox(c, *repo, ids, clock,
                                         shared::OutboxWrite{.Meta = meta,
                                                             .RestaurantID = restaurant,
                                                             .AggregateType = "Order",
                                                             .AggregateID = "order-" + std::to_string(i),
                                                             .EventType = "OrderCreated",
                                                             .Payload = json::RawJSON{R"({"total_minor":1200})"}}));
    }
    return Ok();
  });
  (void)db->Close();
  return written;
}

}  // namespace norva::edgeruntime::sync_seed_test
