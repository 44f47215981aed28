/*
 * Keeps operator sessions as rows of auth_sessions, with one insert, one read by id and two
 * updates. The insert turns the session's times into database text and the read parses them back,
 * so both column lists and their conversions must stay in step. The updates take their times as
 * text from the caller and write it as it is. Failures come back as domain error kinds.
 */
#include "backend/auth/store/repository.h"

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/store_support.h"

namespace norva::auth::store {

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db) {
  return std::make_shared<Repository>(std::move(db));
}

Status Repository::CreateAuthSession(const Context& ctx, const AuthSession& session) {
  // NodeDeviceID is bound twice, so device_id and node_device_id hold the same value. Binding goes
  // by position: a new column needs its name, a question mark and a value in the same place.
  return sqlite::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO auth_sessions (id, restaurant_id, device_id, node_device_id, client_device_id, employee_id, "
      "status, started_at, last_seen_at, expires_at, revoked_at, created_at, updated_at, process_epoch) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {session.ID, session.RestaurantID, session.NodeDeviceID, session.NodeDeviceID, session.ClientDeviceID,
       session.EmployeeID, session.Status, sqlite::DBTime(session.StartedAt), sqlite::DBTime(session.LastSeenAt),
       sqlite::DBTimePtr(session.ExpiresAt), sqlite::DBTimePtr(session.RevokedAt), sqlite::DBTime(session.CreatedAt),
       sqlite::DBTime(session.UpdatedAt), session.ProcessEpoch});
}

Result<AuthSession> Repository::GetAuthSession(const Context& ctx, std::string_view session_id) {
  AuthSession s;
  std::string started_at, last_seen_at, created_at, updated_at;
  // Nullable columns: an absent value stays nullopt and does not become a zero time.
  std::optional<std::string> expires_at, revoked_at;
  auto scanned =
      sqlite::StatementRunner(ctx, *db_)
          .QueryRowContext(ctx,
                           "SELECT id, restaurant_id, node_device_id, client_device_id, employee_id, status, "
                           "started_at, last_seen_at, expires_at, revoked_at, created_at, updated_at, process_epoch "
                           "FROM auth_sessions WHERE id = ?",
                           {session_id})
          .Scan(s.ID, s.RestaurantID, s.NodeDeviceID, s.ClientDeviceID, s.EmployeeID, s.Status, started_at,
                last_seen_at, expires_at, revoked_at, created_at, updated_at, s.ProcessEpoch);
  // A missing row shows up here as a scan error and leaves as kErrNotFound.
  if (!scanned) return Fail(sqlite::NormalizeErr(scanned.error()));
  s.StartedAt = sqlite::ParseDBTime(started_at);
  s.LastSeenAt = sqlite::ParseDBTime(last_seen_at);
  s.ExpiresAt = sqlite::TimePtr(expires_at);
  s.RevokedAt = sqlite::TimePtr(revoked_at);
  s.CreatedAt = sqlite::ParseDBTime(created_at);
  s.UpdatedAt = sqlite::ParseDBTime(updated_at);
  return s;
}

// The WHERE tests the id alone, so revoking a revoked session succeeds and replaces revoked_at. An
// id without a row is an error.
Status Repository::RevokeAuthSession(const Context& ctx, std::string_view session_id, std::string_view revoked_at) {
  return sqlite::ExecChangingRow(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "UPDATE auth_sessions SET status = 'revoked', revoked_at = ?, updated_at = ? WHERE id = ?",
      {revoked_at, revoked_at, session_id});
}

Status Repository::UpdateAuthSessionSeen(const Context& ctx, std::string_view session_id, std::string_view seen_at) {
  return sqlite::ExecChangingRow(sqlite::StatementRunner(ctx, *db_), ctx,
                                 "UPDATE auth_sessions SET last_seen_at = ?, updated_at = ? WHERE id = ?",
                                 {seen_at, seen_at, session_id});
}

}  // namespace norva::auth::store
