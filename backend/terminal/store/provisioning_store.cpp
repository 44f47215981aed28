// The provisioning row and the node's own device row as pairing moves it.

#include <optional>
#include <string>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/store_support.h"
#include "backend/terminal/store/repository.h"

namespace norva::terminal::store {

namespace provisioning_store {


}  // namespace provisioning_store

// Moves one device to another restaurant and leaves its code, name and cloud columns as they are.
// updated_at is bound as the text given, so the caller supplies it in the form the column holds.
// An unknown id changes no row and gives kErrNotFound. SQLite counts a matched row as changed even
// when the values are the same, so repeating the call succeeds.
Status Repository::UpdateDeviceRestaurant(const Context& ctx, std::string_view device_id,
                                          std::string_view restaurant_id, std::string_view updated_at) {
  return sqlite::ExecChangingRow(sqlite::StatementRunner(ctx, *db_), ctx,
                                 "UPDATE devices SET restaurant_id = ?, updated_at = ? WHERE id = ?",
                                 {restaurant_id, updated_at, device_id});
}

// Reads the one row 'local'; before the first upsert there is none and the result is kErrNotFound.
// The scan targets follow the order of the selected columns, so a new column has to be added at
// the same place in both lists.
Result<EdgeProvisioningState> Repository::GetEdgeProvisioningState(const Context& ctx) {
  EdgeProvisioningState st;
  // These columns may hold NULL, which a plain string could not tell apart from text. Each NULL
  // becomes an empty string below, the reverse of NullIfEmpty in the upsert.
  std::optional<std::string> cloud_url, restaurant_id, credentials_type, credentials_token, last_error;
  std::string created_at, updated_at;
  std::int64_t bootstrap_verified = 0;
  auto scanned =
      sqlite::StatementRunner(ctx, *db_)
          .QueryRowContext(ctx,
                           "SELECT id, node_device_id, cloud_url, restaurant_id, status, credentials_type, "
                           "credentials_token, last_error, created_at, updated_at, display_name, "
                           "display_name_version, lifecycle_state, bootstrap_verified "
                           "FROM edge_provisioning_state WHERE id = 'local'")
          .Scan(st.ID, st.NodeDeviceID, cloud_url, restaurant_id, st.Status, credentials_type, credentials_token,
                last_error, created_at, updated_at, st.DisplayName, st.DisplayNameVersion, st.LifecycleState,
                bootstrap_verified);
  if (!scanned) return Fail(sqlite::NormalizeErr(scanned.error()));
  st.CloudURL = cloud_url.value_or("");
  st.RestaurantID = restaurant_id.value_or("");
  st.CredentialsType = credentials_type.value_or("");
  st.CredentialsToken = credentials_token.value_or("");
  st.LastError = last_error.value_or("");
  st.BootstrapVerified = bootstrap_verified == 1;
  st.CreatedAt = sqlite::ParseDBTime(created_at);
  st.UpdatedAt = sqlite::ParseDBTime(updated_at);
  return st;
}

// Replaces the whole row except created_at, which keeps the value of the first insert. Nothing is
// merged: a state passed with an empty CredentialsToken erases the stored token, so a caller
// changing one field should read the state first and pass it back complete. state.ID is ignored,
// as the SQL writes 'local' itself.
Status Repository::UpsertEdgeProvisioningState(const Context& ctx, const EdgeProvisioningState& state) {
  using sqlite::NullIfEmpty;
  // An empty state is stored as "active", while "suspended" is kept as given. An update with an
  // empty LifecycleState therefore resets an earlier "suspended".
  const std::string lifecycle = state.LifecycleState.empty() ? kLifecycleStateActive : state.LifecycleState;
  return sqlite::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO edge_provisioning_state (id, node_device_id, cloud_url, restaurant_id, status, "
      "credentials_type, credentials_token, last_error, created_at, updated_at, display_name, "
      "display_name_version, lifecycle_state, bootstrap_verified) "
      "VALUES ('local', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET node_device_id = excluded.node_device_id, cloud_url = excluded.cloud_url, "
      "restaurant_id = excluded.restaurant_id, status = excluded.status, "
      "credentials_type = excluded.credentials_type, credentials_token = excluded.credentials_token, "
      "last_error = excluded.last_error, updated_at = excluded.updated_at, display_name = excluded.display_name, "
      "display_name_version = excluded.display_name_version, lifecycle_state = excluded.lifecycle_state, "
      "bootstrap_verified = excluded.bootstrap_verified",
      {state.NodeDeviceID, NullIfEmpty(state.CloudURL), NullIfEmpty(state.RestaurantID), state.Status,
       NullIfEmpty(state.CredentialsType), NullIfEmpty(state.CredentialsToken), NullIfEmpty(state.LastError),
       sqlite::DBTime(state.CreatedAt), sqlite::DBTime(state.UpdatedAt), state.DisplayName, state.DisplayNameVersion,
       lifecycle, state.BootstrapVerified ? 1 : 0});
}

}  // namespace norva::terminal::store
