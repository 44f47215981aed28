/*
 * Turns profiles, queued edits and the sync-state row into SQL and back. A local edit enters
 * through saveLocal, which stores the profile as pending and queues its intent in one transaction;
 * pendingIntents hands out the queue, completeIntent settles an entry, and a later applyChanges
 * stores the cloud's version and clears the pending mark. applyChanges skips a profile while one
 * of its intents is pending, so the intent has to be completed first. Code inside a transaction
 * passes tx_ctx on, so that its statements run on that transaction's runner.
 */
#include "backend/plugins/guests/store.h"

#include "backend/plugins/guests/normalize.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"

namespace norva::guests {

namespace store_impl {

using guestsport::Profile;

// The order is a contract with ScanProfile, which reads the columns by position. A column added or
// moved here must be added or moved there too.
inline constexpr std::string_view kProfileColumns = "id, revision, display_name, tombstoned, pending_sync, payload_json";

// Reads the current row into a profile. The plain columns come straight from the row; contacts and
// addresses are decoded from payload_json. A payload that is not a JSON object fails with the
// "decode profile payload" prefix.
Result<Profile> ScanProfile(sqldb::Rows& rows) {
  Profile p;
  std::optional<std::string> name;
  std::int64_t tombstoned = 0;
  std::int64_t pending = 0;
  std::string payload;
  NORVA_TRY_VOID(rows.Scan(p.ID, p.Revision, name, tombstoned, pending, payload));
  p.DisplayName = std::move(name);
  p.Tombstoned = tombstoned == 1;
  p.PendingSync = pending == 1;
  // A missing or null list reads as empty.
  auto parsed = json::ParseWhole(payload);
  if (!parsed) return Fail(Wrap("guests store: decode profile payload", parsed.error()));
  json::Json tree = std::move(*parsed);
  if (!tree.is_object()) return Fail(Wrap("guests store: decode profile payload", Error::New("not an object")));
  // Both keys are filled in before decoding, so a payload such as {"contacts":null} still gives a
  // profile, with two empty lists.
  for (const char* key : {"contacts", "addresses"}) {
    if (!tree.contains(key) || tree[key].is_null()) tree[key] = json::Json::array();
  }
  auto decoded = json::DecodeValue<profilePayload>(tree);
  if (!decoded) return Fail(Wrap("guests store: decode profile payload", decoded.error()));
  p.Contacts = std::move(decoded->Contacts);
  p.Addresses = std::move(decoded->Addresses);
  return p;
}

// Takes the query's result unopened, so callers can pass QueryContext's return value straight in
// and a failed query comes back as their own error. One row that cannot be decoded fails the whole
// read; the rows before it are not returned.
Result<std::vector<Profile>> ScanProfiles(Result<sqldb::Rows> queried) {
  if (!queried) return Fail(queried.error());
  sqldb::Rows rows = std::move(*queried);
  std::vector<Profile> out;
  while (rows.Next()) {
    auto p = ScanProfile(rows);
    if (!p) {
      rows.Close();
      return Fail(p.error());
    }
    out.push_back(std::move(*p));
  }
  // Next also stops with false when reading fails, so the error is asked for after the loop.
  // Without this a broken read would look like a shorter list.
  Status err = rows.Err();
  rows.Close();
  if (!err) return Fail(err.error());
  return out;
}

}  // namespace store_impl

std::string dbTime(Time t) { return FormatRFC3339(t); }

namespace storeinternal {

// The backslash is escaped along with the two wildcards because the queries name it as their
// ESCAPE character. The term "50%" becomes "50\%" and then matches only a literal percent sign.
std::string escapeLike(std::string_view term) {
  std::string out;
  out.reserve(term.size());
  for (char c : term) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Cuts the list at each comma, trims the name and puts the prefix before it. For "a, b" the first
// round takes "a" and sets start to 2; the second finds no comma, takes the rest up to the end and
// moves start past the size, which ends the loop.
std::string prefixed(std::string_view columns, std::string_view prefix) {
  std::string out;
  std::size_t start = 0;
  while (start <= columns.size()) {
    std::size_t comma = columns.find(',', start);
    if (comma == std::string_view::npos) comma = columns.size();
    std::string_view name = TrimSpace(columns.substr(start, comma - start));
    if (!out.empty()) out += ", ";
    out += prefix;
    out += name;
    start = comma + 1;
  }
  return out;
}

// Both sides of a search must agree on this form, since the index is compared as text. An e-mail
// is trimmed and lower-cased, and a blank one gives an empty string rather than nothing. Phones of
// both kinds are reduced to digits; an invalid number and any other kind give nothing.
std::optional<std::string> normalizeForIndex(std::string_view kind, std::string_view value) {
  if (kind == "email") return lowerSimple(trimText(value));
  if (kind == "phone" || kind == "masked_phone") {
    phoneDigits phone = normalizePhone(value);
    if (phone.valid) return std::move(phone.digits);
  }
  return std::nullopt;
}

}  // namespace storeinternal

// Reads the single row with id 1; if it is missing, the Scan error is returned.
Result<syncState> store::state(const Context& ctx) {
  syncState s;
  std::int64_t bootstrap = 0;
  std::optional<std::string> last_success;
  NORVA_TRY_VOID(runner(ctx)
                     .QueryRowContext(ctx,
                                      "SELECT mode, policy_revision, cursor, bootstrap_complete, last_success_at, "
                                      "last_error_code FROM guest_sync_state WHERE id = 1")
                     .Scan(s.Mode, s.PolicyRevision, s.Cursor, bootstrap, last_success, s.LastErrorCode));
  s.BootstrapComplete = bootstrap == 1;
  // A NULL time means that no success has been recorded. Text that does not parse also leaves
  // LastSuccessAt empty, and the other fields are still returned.
  if (last_success) {
    if (auto t = ParseRFC3339(*last_success)) s.LastSuccessAt = *t;
  }
  return s;
}

// An empty code means success: the time is stored and the last error cleared. With a code only the
// error changes, so last_success_at keeps telling when the last good cycle was.
Status store::recordSyncResult(const Context& ctx, Time now, std::string_view code) {
  if (!code.empty()) {
    NORVA_TRY_VOID(runner(ctx).ExecContext(ctx, "UPDATE guest_sync_state SET last_error_code = ? WHERE id = 1",
                                           {std::string(code)}));
    return Ok();
  }
  NORVA_TRY_VOID(runner(ctx).ExecContext(
      ctx, "UPDATE guest_sync_state SET last_success_at = ?, last_error_code = '' WHERE id = 1", {dbTime(now)}));
  return Ok();
}

// Mode and revision go into one statement, so a reader cannot see the new mode beside the old
// revision.
Status store::setPolicy(const Context& ctx, std::string_view mode, std::int64_t policy_revision) {
  NORVA_TRY_VOID(runner(ctx).ExecContext(ctx, "UPDATE guest_sync_state SET mode = ?, policy_revision = ? WHERE id = 1",
                                         {std::string(mode), policy_revision}));
  return Ok();
}

// Writes the profile row and rebuilds its contact index rows. It opens no transaction itself, so
// callers pass the context of one; otherwise a failure halfway could leave a profile with part of
// its index. The pending mark is stored as given, so the caller decides it.
Status store::upsertProfile(const Context& tx_ctx, Time now, const guestsport::Profile& profile) {
  sqldb::Runner& r = runner(tx_ctx);
  const std::string payload = json::EncodeText(profilePayload{profile.Contacts, profile.Addresses});
  // A profile without a name gets an empty lower-cased name, which no non-empty search term
  // matches, while display_name itself stays NULL.
  const std::string lower = profile.DisplayName ? lowerSimple(*profile.DisplayName) : std::string();
  NORVA_TRY_VOID(r.ExecContext(
      tx_ctx,
      "INSERT INTO guest_profiles (id, revision, display_name, display_name_lower, tombstoned, pending_sync, "
      "payload_json, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
      "revision = excluded.revision, display_name = excluded.display_name, "
      "display_name_lower = excluded.display_name_lower, tombstoned = excluded.tombstoned, "
      "pending_sync = excluded.pending_sync, payload_json = excluded.payload_json, updated_at = excluded.updated_at",
      {profile.ID, profile.Revision, profile.DisplayName, lower, profile.Tombstoned, profile.PendingSync, payload,
       dbTime(now)}));
  // The old index rows are all dropped and written anew, so a contact that was changed or removed
  // no longer finds the profile. The profile row is written first because the schema refuses index
  // rows without one.
  NORVA_TRY_VOID(r.ExecContext(tx_ctx, "DELETE FROM guest_contact_index WHERE profile_id = ?", {profile.ID}));
  for (const guestsport::Contact& c : profile.Contacts) {
    std::optional<std::string> value = storeinternal::normalizeForIndex(c.Kind, c.Value);
    // A contact that cannot be indexed is still kept in payload_json; only the search does not
    // find it.
    if (!value) continue;
    NORVA_TRY_VOID(r.ExecContext(
        tx_ctx, "INSERT INTO guest_contact_index (profile_id, kind, normalized_value) VALUES (?, ?, ?)",
        {profile.ID, c.Kind, *value}));
  }
  return Ok();
}

// Stores one page of the change feed and its cursor in one transaction. If any profile fails, the
// whole page and the cursor roll back, and the same page can be applied again.
Status store::applyChanges(const Context& ctx, const std::vector<guestsport::Profile>& profiles, std::int64_t cursor,
                           Time now) {
  return tx_.WithinTx(ctx, [&](const Context& tx_ctx) -> Status {
    sqldb::Runner& r = runner(tx_ctx);
    for (const guestsport::Profile& incoming : profiles) {
      std::int64_t pending = 0;
      NORVA_TRY_VOID(r.QueryRowContext(tx_ctx,
                                       "SELECT COUNT(*) FROM guest_intents WHERE profile_id = ? AND state = 'pending'",
                                       {incoming.ID})
                         .Scan(pending));
      // The local edit has not been settled yet, and the cloud's version would overwrite it. The
      // skipped version is not kept anywhere, although the cursor still moves past it.
      if (pending > 0) continue;
      guestsport::Profile p = incoming;
      p.PendingSync = false;
      NORVA_TRY_VOID(upsertProfile(tx_ctx, now, p));
    }
    // The cursor moves forward only. With 10 stored, a page carrying 7 matches no row and leaves
    // 10 in place, which is not an error; the page's profiles are stored all the same.
    NORVA_TRY_VOID(
        r.ExecContext(tx_ctx, "UPDATE guest_sync_state SET cursor = ? WHERE id = 1 AND cursor <= ?", {cursor, cursor}));
    return Ok();
  });
}

// Tombstoned profiles are returned too, with Tombstoned set; a caller that wants live ones must
// test it. Only an unknown id gives kErrGuestNotFound.
Result<guestsport::Profile> store::get(const Context& ctx, std::string_view id) {
  static const std::string sql = "SELECT " + std::string(store_impl::kProfileColumns) + " FROM guest_profiles WHERE id = ?";
  NORVA_TRY(auto found, store_impl::ScanProfiles(runner(ctx).QueryContext(ctx, sql, {std::string(id)})));
  if (found.empty()) return Fail(guestsport::kErrGuestNotFound);
  return std::move(found.front());
}

// Returns live profiles in id order, beginning after the id in after, which is itself excluded; an
// empty after starts at the beginning. The term selects one of three queries: all profiles for an
// empty term, the phone range, or text. Text matches anywhere in the name but only at the start of
// an e-mail.
Result<std::vector<guestsport::Profile>> store::search(const Context& ctx, std::string_view query,
                                                       std::string_view after, int limit) {
  static const std::string head = "SELECT " + storeinternal::prefixed(store_impl::kProfileColumns, "p.") +
                                  " FROM guest_profiles p WHERE p.tombstoned = 0 AND (? = '' OR p.id > ?)";
  static const std::string tail = " ORDER BY p.id LIMIT ?";
  static const std::string all = head + tail;
  // A phone term is digits only, so "starts with the term" is the range [term, term with its last
  // digit raised by one): the contact index gives the matching profiles, which alone are then read and
  // ordered, instead of every profile being tested against its contacts.
  static const std::string by_phone =
      "SELECT " + storeinternal::prefixed(store_impl::kProfileColumns, "p.") +
      " FROM (SELECT DISTINCT c.profile_id FROM guest_contact_index c WHERE c.kind IN ('phone','masked_phone') "
      "AND c.normalized_value >= ? AND c.normalized_value < ?) m CROSS JOIN guest_profiles p ON p.id = m.profile_id "
      "WHERE p.tombstoned = 0 AND (? = '' OR p.id > ?)" +
      tail;
  static const std::string by_text =
      head +
      " AND (p.display_name_lower LIKE '%' || ? || '%' ESCAPE '\\' OR EXISTS (SELECT 1 FROM guest_contact_index c "
      "WHERE c.profile_id = p.id AND c.kind = 'email' AND c.normalized_value LIKE ? || '%' ESCAPE '\\'))" +
      tail;
  const searchTermResult term = searchTerm(query);
  const std::string escaped = storeinternal::escapeLike(term.term);
  const std::string after_text(after);
  if (term.term.empty()) {
    return store_impl::ScanProfiles(runner(ctx).QueryContext(ctx, all, {after_text, after_text, limit}));
  }
  // The range stands before the paging condition in by_phone, so term and upper are bound first.
  // DISTINCT keeps a profile with two matching numbers from coming twice, and CROSS JOIN makes
  // SQLite start from the matches.
  if (term.phone) {
    std::string upper = term.term;
    // The term is not empty here, so back() exists. "79001" gives the upper bound "79002"; a final
    // 9 becomes ":", the character after "9", so "79009" gives "7900:" and still covers every
    // longer number that starts with it.
    ++upper.back();
    return store_impl::ScanProfiles(
        runner(ctx).QueryContext(ctx, by_phone, {term.term, upper, after_text, after_text, limit}));
  }
  return store_impl::ScanProfiles(
      runner(ctx).QueryContext(ctx, by_text, {after_text, after_text, escaped, escaped, limit}));
}

// Stores the edited profile and queues its intent together, so an edit is not shown without being
// queued, nor queued without being shown. The profile passed in is the full new content and
// carries the revision the edit was based on.
Status store::saveLocal(const Context& ctx, Time now, const guestsport::Profile& profile, const intent& edit) {
  return tx_.WithinTx(ctx, [&](const Context& tx_ctx) -> Status {
    sqldb::Runner& r = runner(tx_ctx);
    // A new profile has no row to compare with. Any other edit is tested again inside the
    // transaction, so the row cannot change between the test and the write.
    if (edit.Kind != "create_profile") {
      std::int64_t revision = 0;
      std::int64_t pending = 0;
      std::int64_t tombstoned = 0;
      Status read = r.QueryRowContext(tx_ctx, "SELECT revision, pending_sync, tombstoned FROM guest_profiles WHERE id = ?",
                                      {profile.ID})
                        .Scan(revision, pending, tombstoned);
      if (!read && Is(read.error(), sqldb::kErrNoRows)) return Fail(guestsport::kErrGuestNotFound);
      if (!read) return read;
      // A tombstoned profile is reported like a missing one, whatever its revision.
      if (tombstoned == 1) return Fail(guestsport::kErrGuestNotFound);
      // One unconfirmed edit per profile at a time. This comes before the revision test because an
      // accepted edit leaves the stored revision as it was, so a second edit with the same
      // revision would otherwise pass.
      if (pending == 1) return Fail(Wrap(guestsport::kErrGuestConflict, "profile synchronization is pending"));
      if (revision != profile.Revision) return Fail(guestsport::kErrGuestVersionConflict);
    }
    guestsport::Profile marked = profile;
    marked.PendingSync = true;
    NORVA_TRY_VOID(upsertProfile(tx_ctx, now, marked));
    const std::string at = dbTime(now);
    NORVA_TRY_VOID(r.ExecContext(tx_ctx,
                                 "INSERT INTO guest_intents (command_id, kind, profile_id, payload_json, state, "
                                 "created_at, updated_at) VALUES (?, ?, ?, ?, 'pending', ?, ?)",
                                 {edit.CommandID, edit.Kind, profile.ID, edit.Payload, at, at}));
    return Ok();
  });
}

// Command ids break ties, so edits made at the same instant come in a fixed order on every read.
Result<std::vector<intent>> store::pendingIntents(const Context& ctx, int limit) {
  // Stored times drop trailing fraction zeros, so they are ordered as instants, not as text.
  NORVA_TRY(sqldb::Rows rows,
            runner(ctx).QueryContext(ctx,
                                     "SELECT command_id, kind, profile_id, payload_json FROM guest_intents WHERE "
                                     "state = 'pending' ORDER BY norva_instant(created_at), command_id LIMIT ?",
                                     {limit}));
  std::vector<intent> out;
  while (rows.Next()) {
    intent i;
    if (Status s = rows.Scan(i.CommandID, i.Kind, i.ProfileID, i.Payload); !s) {
      rows.Close();
      return Fail(s.error());
    }
    out.push_back(std::move(i));
  }
  Status err = rows.Err();
  rows.Close();
  if (!err) return Fail(err.error());
  return out;
}

// Settles an intent with its final state. The payload is blanked, as it is not sent again, and the
// attempt is counted. The profile's pending_sync stays set; applyChanges clears it when it stores
// the cloud's version.
Status store::completeIntent(const Context& ctx, std::string_view command_id, std::string_view state,
                             std::string_view error_code, Time now) {
  return tx_.WithinTx(ctx, [&](const Context& tx_ctx) -> Status {
    NORVA_TRY(sqldb::ExecResult done,
              runner(tx_ctx).ExecContext(tx_ctx,
                                         "UPDATE guest_intents SET state = ?, error_code = ?, payload_json = '{}', "
                                         "attempts = attempts + 1, updated_at = ? WHERE command_id = ?",
                                         {std::string(state), std::string(error_code), dbTime(now),
                                          std::string(command_id)}));
    // An update that matches nothing succeeds in SQL, so an unknown command id has to be turned
    // into an error here.
    if (done.rows_affected == 0) return Fail(sqldb::kErrNoRows);
    return Ok();
  });
}

// Finds profiles that still show a rejected edit: the intent is settled, but no cloud version has
// replaced the row, so pending_sync is still 1. DISTINCT gives a profile once however many
// rejected intents it has.
Result<std::vector<std::string>> store::rejectedProfiles(const Context& ctx, int limit) {
  NORVA_TRY(sqldb::Rows rows,
            runner(ctx).QueryContext(ctx,
                                     "SELECT DISTINCT i.profile_id FROM guest_intents i JOIN guest_profiles p ON "
                                     "p.id = i.profile_id WHERE i.state = 'rejected' AND p.pending_sync = 1 "
                                     "ORDER BY i.profile_id LIMIT ?",
                                     {limit}));
  std::vector<std::string> out;
  while (rows.Next()) {
    std::string id;
    if (Status s = rows.Scan(id); !s) {
      rows.Close();
      return Fail(s.error());
    }
    out.push_back(std::move(id));
  }
  Status err = rows.Err();
  rows.Close();
  if (!err) return Fail(err.error());
  return out;
}

// Counts an attempt that settled nothing: state and payload stay, so a pending intent remains in
// the queue. Unlike completeIntent, an unknown id is no error.
Status store::touchIntentAttempt(const Context& ctx, std::string_view command_id, Time now) {
  NORVA_TRY_VOID(runner(ctx).ExecContext(
      ctx, "UPDATE guest_intents SET attempts = attempts + 1, updated_at = ? WHERE command_id = ?",
      {dbTime(now), std::string(command_id)}));
  return Ok();
}

Result<int> store::countPendingIntents(const Context& ctx) {
  int n = 0;
  NORVA_TRY_VOID(runner(ctx).QueryRowContext(ctx, "SELECT COUNT(*) FROM guest_intents WHERE state = 'pending'").Scan(n));
  return n;
}

// Counts live profiles only, whereas purgeReplica and hasReplica count tombstoned ones as well.
Result<int> store::countProfiles(const Context& ctx) {
  int n = 0;
  NORVA_TRY_VOID(runner(ctx).QueryRowContext(ctx, "SELECT COUNT(*) FROM guest_profiles WHERE tombstoned = 0").Scan(n));
  return n;
}

// Must be called outside a transaction, because SQLite refuses VACUUM within one. An error up to
// the commit fails the call with nothing removed; a later one is reported in vacuum_error beside
// the count.
Result<store::purgeResult> store::purgeReplica(const Context& ctx, std::string_view audit_id,
                                               std::int64_t policy_revision, Time now) {
  // Deleted content is overwritten in the file; the setting stays on for the connection.
  NORVA_TRY_VOID(db_->ExecContext(ctx, "PRAGMA secure_delete = ON"));
  purgeResult result;
  Status purged = tx_.WithinTx(ctx, [&](const Context& tx_ctx) -> Status {
    sqldb::Runner& r = runner(tx_ctx);
    std::int64_t count = 0;
    // Counted before the delete, for the audit row.
    NORVA_TRY_VOID(r.QueryRowContext(tx_ctx, "SELECT COUNT(*) FROM guest_profiles").Scan(count));
    NORVA_TRY_VOID(r.ExecContext(tx_ctx, "DELETE FROM guest_contact_index"));
    NORVA_TRY_VOID(r.ExecContext(tx_ctx, "DELETE FROM guest_profiles"));
    // Settled intents lose any guest data left in them. Pending ones keep their payload, which is
    // still needed to send the edit.
    NORVA_TRY_VOID(r.ExecContext(tx_ctx, "UPDATE guest_intents SET payload_json = '{}' WHERE state <> 'pending'"));
    // With the cursor at 0 the change feed is read from the start if a replica is built again.
    // Mode and policy revision are left alone.
    NORVA_TRY_VOID(r.ExecContext(tx_ctx, "UPDATE guest_sync_state SET cursor = 0, bootstrap_complete = 0 WHERE id = 1"));
    NORVA_TRY_VOID(r.ExecContext(tx_ctx,
                                 "INSERT INTO guest_purge_audit (id, reason, profiles_removed, policy_revision, "
                                 "created_at) VALUES (?, 'storage_policy_cloud_only', ?, ?, ?)",
                                 {std::string(audit_id), count, policy_revision, dbTime(now)}));
    result.removed = count;
    return Ok();
  });
  if (!purged) return Fail(purged.error());
  // The removed data leaves both the database file and its write-ahead log.
  if (auto vacuum = db_->ExecContext(ctx, "VACUUM"); !vacuum) {
    result.vacuum_error = vacuum.error();
    return result;
  }
  std::int64_t busy = 0, log = 0, done = 0;
  // VACUUM in write-ahead mode writes through the log, so the checkpoint comes after it. TRUNCATE
  // copies the log into the database and cuts it to zero bytes. A blocked checkpoint is not an SQL
  // error but a first column other than 0, hence the separate test.
  if (Status s = db_->QueryRowContext(ctx, "PRAGMA wal_checkpoint(TRUNCATE)").Scan(busy, log, done); !s) {
    result.vacuum_error = s.error();
  } else if (busy != 0) {
    result.vacuum_error = Error::New("guests store: wal checkpoint busy");
  }
  return result;
}

// Adds the profile count, tombstones included, to the cursor, so either alone makes it true: no
// profiles and a cursor of 3 still means a replica. The schema refuses a negative cursor, so the
// two cannot cancel out.
Result<bool> store::hasReplica(const Context& ctx) {
  std::int64_t n = 0;
  NORVA_TRY_VOID(runner(ctx)
                     .QueryRowContext(ctx, "SELECT (SELECT COUNT(*) FROM guest_profiles) + "
                                           "(SELECT cursor FROM guest_sync_state WHERE id = 1)")
                     .Scan(n));
  return n > 0;
}

// Removes a profile that exists only locally: revision 0 and no pending intent that could still
// create it in the cloud. When the conditions do not hold, nothing is deleted and the call still
// succeeds.
Status store::deleteUnconfirmed(const Context& ctx, std::string_view id) {
  NORVA_TRY_VOID(runner(ctx).ExecContext(ctx,
                                         "DELETE FROM guest_profiles WHERE id = ? AND revision = 0 AND NOT EXISTS "
                                         "(SELECT 1 FROM guest_intents WHERE profile_id = ? AND state = 'pending')",
                                         {std::string(id), std::string(id)}));
  return Ok();
}

// The flag stays set until purgeReplica clears it together with the cursor.
Status store::markBootstrapComplete(const Context& ctx) {
  NORVA_TRY_VOID(runner(ctx).ExecContext(ctx, "UPDATE guest_sync_state SET bootstrap_complete = 1 WHERE id = 1"));
  return Ok();
}

}  // namespace norva::guests
