#pragma once
// A full operator command on the real schema, for benchmarks and load tests: the duplicate check, the
// operator's session check, two domain rows and the local event with its outbox row carrying the next
// number of the producer's sequence. Run inside a transaction of the caller's.

#include <string>

#include "backend/migrations/catalog.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/outbox/envelope_json.h"
#include "backend/commandkit/operator_session.h"
#include "backend/outbox/outbox_writer.h"
#include "backend/platform/tx/tx.h"
#include "backend/pos/store/repository.h"
#include "common/platform/sqldb/sqldb.h"
#include "testing/site.h"

namespace norva::testkit {

// The real schema with the site, the permission the command asks for ("pos.shift.open"), the table of
// the two domain rows and the node's sync producer.
inline Status SetUpOperatorCommandSite(const Context& ctx, sqldb::Db& db) {
  NORVA_TRY_VOID(db.ExecContext(ctx, std::string(*migrations::Tree().Read("sqlite/00001_init.sql"))));
  NORVA_TRY_VOID(db.ExecContext(ctx, kSiteSeedSQL));
  NORVA_TRY_VOID(db.ExecContext(ctx, GrantSQL({"pos.shift.open"})));
  NORVA_TRY_VOID(db.ExecContext(ctx, "CREATE TABLE sample_rows (id TEXT PRIMARY KEY, shift_id TEXT NOT NULL)"));
  NORVA_TRY_VOID(db.ExecContext(ctx,
                                "INSERT INTO edge_sync_producer (producer_id, node_device_id, epoch_id, "
                                "last_sequence_no, created_at, updated_at) VALUES (?, ?, 'epoch-1', 0, ?, ?)",
                                {kNode, kNode, "2024-05-01T09:00:00Z", "2024-05-01T09:00:00Z"}));
  return Ok();
}

// One command of meta (its CommandID set by the caller) opening the shift shift_id, inside the
// transaction of c.
inline Status RunOperatorCommand(const Context& c, posstore::Repository& repo, sqldb::Db& db, idgen::Generator& ids,
                                 const clock::Clock& clock, const shared::SessionPolicy& sessions,
                                 const shared::CommandMeta& meta, const std::string& shift_id) {
  NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(c, repo, meta.CommandID));
  NORVA_TRY(auto op, shared::EnsureOperatorSession(c, repo, sessions, meta, "pos.shift.open"));
  if (!op) return Fail(domainerror::kErrForbidden, "operator session is required");
  sqldb::Runner& runner = tx::RunnerOr(c, db);
  NORVA_TRY_VOID(runner.ExecContext(c, "INSERT INTO sample_rows (id, shift_id) VALUES (?, ?)", {shift_id + "-a", shift_id}));
  NORVA_TRY_VOID(runner.ExecContext(c, "INSERT INTO sample_rows (id, shift_id) VALUES (?, ?)", {shift_id + "-b", shift_id}));
  json::OrderedJson data = {{"shift_id", shift_id}};
  return shared::WriteOutbox(c, repo, ids, clock,
                             {.Meta = meta, .RestaurantID = kRestaurant, .ShiftID = shift_id, .AggregateType = "Shift",
                              .AggregateID = shift_id, .EventType = "ShiftOpened",
                              .Payload = shared::EncodePayload(data)});
}

}  // namespace norva::testkit
