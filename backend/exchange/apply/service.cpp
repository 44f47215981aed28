/*
 * Applies one master-data command to the local stores. The command passes through header checks,
 * the choice of streams, payload validation and, for a full snapshot, a backup; only then does a
 * single transaction write the streams one after another. Each stream leaves a sync state, and a
 * command that names a package also leaves an acknowledgement. The same clock reading stamps the
 * records, the states and the acknowledgement, so everything written by one command carries one
 * applied time. Counts gathered inside the transaction go into the result and the closing log
 * entry.
 */
#include "backend/exchange/apply/service.h"

#include <algorithm>

#include "backend/exchange/domain/sync_exchange.h"
#include "backend/exchange/inbound/rules.h"
#include "backend/platform/commandmeta/command_meta.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "common/platform/base/strings.h"
#include "backend/outbox/envelope_json.h"

namespace norva::exchange::apply {

namespace service {

using domainerror::kErrInvalidDomainOperation;

constexpr char kOperation[] = "sync.master_data";

std::string Trimmed(std::string_view text) { return std::string(TrimSpace(text)); }

// The reason of a full snapshot, lower-cased and trimmed, kept only when it is one of the two.
std::string NormalizeFullSnapshotReason(std::string_view raw) {
  // " Node_Role_Changed " becomes "node_role_changed" and is kept, while an unknown word becomes
  // the empty string. The caller can therefore test for a bad and a missing reason in one step.
  std::string reason = ToLowerASCII(TrimSpace(raw));
  if (reason == "terminal_restaurant_changed" || reason == "node_role_changed") return reason;
  return "";
}

// The map is ordered by key, so the text does not depend on the order of application: menu 3 and
// catalog 5 give "catalog=5,menu=3". An empty map gives an empty string.
std::string CountsText(const std::map<std::string, std::int64_t>& counts) {
  std::string out;
  for (const auto& [stream, n] : counts) {
    if (!out.empty()) out += ',';
    out += stream + "=" + std::to_string(n);
  }
  return out;
}

// Fills in what the log entries of this service share, the operation name and the "write" access,
// so that callers give only what differs. The backup failure does not go through here, because it
// also needs an error code.
void Log(const Context& ctx, logging::Level level, std::string_view msg, std::string_view action,
         std::string_view result, std::string_view node, std::string_view data_object,
         std::string_view data_object_id, std::vector<logging::Attr> attrs) {
  logging::LogData(ctx, nullptr, level, msg, std::move(attrs),
                   logging::DataLogFields{{.Operation = kOperation,
                                           .Action = std::string(action),
                                           .Result = std::string(result),
                                           .NodeDeviceID = std::string(node)},
                                          std::string(data_object),
                                          std::string(data_object_id),
                                          "write"});
}

}  // namespace service

using namespace service;

// The backup callback may be empty; ApplyMasterData tests it before use and then goes on without a
// backup.
Service::Service(shared::ServiceDeps<Repository> deps, ServiceSettings settings)
    : repo_(std::move(deps.Repo)),
      tx_(std::move(deps.TX)),
      ids_(std::move(deps.IDs)),
      clock_(std::move(deps.Clock)),
      backup_before_full_snapshot_(std::move(settings.BackupBeforeFullSnapshot)) {}

std::shared_ptr<Service> NewService(shared::ServiceDeps<Repository> deps, ServiceSettings settings) {
  return std::make_shared<Service>(std::move(deps), std::move(settings));
}

// Decides which streams a command touches. A named stream is taken alone, even if the command
// carries records of others or none at all: "menu" with only roles gives {"menu"}. Without a name,
// the streams are derived from the lists that are filled.
Result<std::vector<std::string>> StreamsToApply(const ApplyMasterDataCommand& c) {
  if (!c.StreamName.empty()) {
    // The name is compared as given, without trimming or lower-casing.
    if (!IsExchangeStream(c.StreamName)) {
      return Fail(Wrap(kErrInvalidDomainOperation, "unsupported master data stream " + Quote(c.StreamName)));
    }
    return std::vector<std::string>{c.StreamName};
  }
  // Tells whether the command carries anything for a stream. A record list that is added to the
  // command has to be named here too, or a command holding only that list would be refused as
  // having no stream.
  auto holds = [&](std::string_view stream) -> bool {
    if (stream == "restaurants") return !c.Restaurants.empty();
    if (stream == "devices") return !c.Devices.empty();
    if (stream == "staff") return !c.Roles.empty() || !c.Employees.empty();
    if (stream == "catalog") {
      return !c.Folders.empty() || !c.FolderParameters.empty() || !c.Tags.empty() || !c.CatalogItems.empty() ||
             !c.ItemTags.empty() || !c.ModifierGroups.empty() || !c.ModifierOptions.empty() ||
             !c.ModifierBindings.empty() || !c.MenuItemModifierGroups.empty();
    }
    if (stream == "floor") return !c.FloorPlans.empty() || !c.Tables.empty();
    if (stream == "restaurant_sections") return !c.RestaurantSections.empty();
    if (stream == "menu") return !c.MenuItems.empty();
    if (stream == "pricing_policy") {
      // The delivery settings and the preparation override are optionals and not lists, so their
      // presence is what counts.
      return !c.TaxProfiles.empty() || !c.TaxRules.empty() || !c.ServiceChargeRules.empty() ||
             !c.PricingPolicies.empty() || !c.DeliveryCancelReasons.empty() || !c.DeliveryNumberBlocks.empty() ||
             c.DeliverySettings.has_value() || c.DeliveryPrepOverride.has_value();
    }
    if (stream == "recipes") return !c.RecipeVersions.empty() || !c.RecipeLines.empty();
    if (stream == "inventory_reference") return !c.Warehouses.empty() || !c.StopLists.empty();
    if (stream == "proposal_feedback") return !c.CatalogSuggestions.empty() || !c.RecipeSuggestions.empty();
    if (stream == "receipt_templates") return !c.ReceiptTemplates.empty();
    if (stream == "printers") return !c.Printers.empty();
    if (stream == "sales_points") return !c.SalesPoints.empty();
    if (stream == "payment_methods") return !c.PaymentMethods.empty();
    if (stream == "currencies") return !c.Currencies.empty();
    if (stream == "suppliers") return !c.Suppliers.empty();
    // A name in the order table without a branch above is passed over, not reported.
    return false;
  };
  std::vector<std::string> streams;
  // Walking the fixed table, and not the command, gives the same order of application whichever
  // lists are filled, and names a stream no more than once.
  for (std::string_view stream : kDerivedStreamOrder) {
    if (holds(stream)) streams.emplace_back(stream);
  }
  if (streams.empty()) {
    return Fail(Wrap(kErrInvalidDomainOperation, "at least one supported master data stream is required"));
  }
  return streams;
}

// Counts the records that belong to the given streams; records of other streams do not count. For
// pricing_policy with two tax rules and delivery settings the result is 2 + 1 = 3. The number
// serves the log entries and the check that a full snapshot is not empty.
std::int64_t PayloadRowCount(const ApplyMasterDataCommand& c, const std::vector<std::string>& streams) {
  std::int64_t n = 0;
  // The fold adds up the sizes of however many lists are passed.
  auto add = [&](const auto&... lists) { ((n += static_cast<std::int64_t>(lists.size())), ...); };
  for (const std::string& stream : streams) {
    if (stream == "restaurants") add(c.Restaurants);
    if (stream == "devices") add(c.Devices);
    if (stream == "staff") add(c.Roles, c.Employees);
    // RestaurantSections counts under floor as well as under its own stream, so the total over
    // both streams can be higher than the number of records in the command.
    if (stream == "floor") add(c.FloorPlans, c.RestaurantSections, c.Tables);
    if (stream == "restaurant_sections") add(c.RestaurantSections);
    if (stream == "sales_points") add(c.SalesPoints);
    if (stream == "catalog") {
      add(c.Folders, c.FolderParameters, c.Tags, c.CatalogItems, c.ItemTags, c.ModifierGroups, c.ModifierOptions,
          c.ModifierBindings, c.MenuItemModifierGroups);
    }
    if (stream == "menu") add(c.MenuItems);
    if (stream == "pricing_policy") {
      add(c.TaxProfiles, c.TaxRules, c.ServiceChargeRules, c.PricingPolicies, c.DeliveryCancelReasons,
          c.DeliveryNumberBlocks);
      // An optional has no size to add, so each one present counts as one row.
      n += (c.DeliverySettings ? 1 : 0) + (c.DeliveryPrepOverride ? 1 : 0);
    }
    if (stream == "recipes") add(c.RecipeVersions, c.RecipeLines);
    if (stream == "inventory_reference") add(c.Warehouses, c.StopLists);
    if (stream == "proposal_feedback") add(c.CatalogSuggestions, c.RecipeSuggestions);
    if (stream == "receipt_templates") add(c.ReceiptTemplates);
    if (stream == "printers") add(c.Printers);
    if (stream == "payment_methods") add(c.PaymentMethods);
    if (stream == "currencies") add(c.Currencies);
    if (stream == "suppliers") add(c.Suppliers);
  }
  return n;
}

// Runs the whole application. The order matters: the checks need no stored data and come first,
// the backup must precede the first write, and all writes share one transaction. On failure the
// caller gets only the error; the partly filled result is dropped.
Result<ApplyMasterDataResult> Service::ApplyMasterData(const Context& ctx, ApplyMasterDataCommand cmd) {
  // The header; every refusal here leaves no trace.
  shared::NormalizeDeviceMeta(cmd.CommandMeta);
  const std::string node = shared::EffectiveNodeDeviceID(cmd.CommandMeta);
  if (node.empty()) return Fail(Wrap(kErrInvalidDomainOperation, "node_device_id is required"));
  // A blank origin is read as "edge_device", which the next check refuses. The sender therefore
  // has to state "cloud_sync" itself.
  const std::string origin = TrimSpace(cmd.CommandMeta.Origin).empty() ? "edge_device" : cmd.CommandMeta.Origin;
  if (origin != "cloud_sync") {
    return Fail(Wrap(kErrInvalidDomainOperation, "master-data ingest origin must be cloud_sync"));
  }
  if (cmd.CloudVersion < 0) return Fail(Wrap(kErrInvalidDomainOperation, "cloud_version must be non-negative"));
  // Naming a package is what makes a command immutable here: it turns on the payload hash check,
  // the state hash of the stream and the acknowledgement.
  const bool immutable = !TrimSpace(cmd.PackageID).empty();
  if (immutable) {
    // The hash is taken over PayloadJSON exactly as it stands, so whoever builds the command has
    // to keep the bytes that the stated hash was made from.
    const std::string digest = shared::SHA256Hex(cmd.PayloadJSON);
    if (digest != ToLowerASCII(TrimSpace(cmd.PayloadSHA256))) {
      return Fail(Wrap(kErrInvalidDomainOperation, "master-data package payload hash mismatch"));
    }
  }
  // Only an empty mode falls back to incremental; a mode with blanks around it is refused below.
  const std::string mode = cmd.SyncMode.empty() ? "incremental" : cmd.SyncMode;
  if (mode != "full_snapshot" && mode != "snapshot_replace" && mode != "incremental") {
    return Fail(Wrap(kErrInvalidDomainOperation, "sync_mode must be full_snapshot, snapshot_replace or incremental"));
  }
  const std::string reason = NormalizeFullSnapshotReason(cmd.FullSnapshotReason);
  if (mode == "full_snapshot" && reason.empty()) {
    return Fail(Wrap(kErrInvalidDomainOperation,
                     "full_snapshot_reason must be terminal_restaurant_changed or node_role_changed"));
  }
  // Tests the raw text and not the normalised reason. An unknown word normalises to an empty
  // string and would otherwise slip through with an incremental command.
  if (mode != "full_snapshot" && !TrimSpace(cmd.FullSnapshotReason).empty()) {
    return Fail(Wrap(kErrInvalidDomainOperation, "full_snapshot_reason is allowed only for full_snapshot"));
  }
  NORVA_TRY(std::vector<std::string> streams, StreamsToApply(cmd));
  const std::int64_t row_count = PayloadRowCount(cmd, streams);
  // Counted over the chosen streams, so a full snapshot of "menu" that carries only roles has zero
  // rows and is refused.
  if (mode == "full_snapshot" && row_count == 0) {
    return Fail(Wrap(kErrInvalidDomainOperation, "full_snapshot requires at least one master row"));
  }
  const std::string restaurant = Trimmed(cmd.RestaurantID);
  const std::string token = Trimmed(cmd.CheckpointToken);
  Log(ctx, logging::kLevelDebug, "master-data apply requested", "master_data.apply", "attempt", node,
      "master_data_package", token,
      {{"restaurant_id", logging::MaskID(restaurant)},
       {"sync_mode", mode},
       {"stream_count", static_cast<std::int64_t>(streams.size())},
       {"cloud_version", cmd.CloudVersion},
       {"full_snapshot_reason", reason},
       {"row_count", row_count}});

  // One clock reading for the whole command.
  const Time now = clock_->Now();
  // This text is used for all applied and synced times below, so rows of different streams can be
  // matched to the same command.
  const std::string applied_at = shared::DBTime(now);
  // Without a time from the cloud, the applied time stands in, so the column is not left blank.
  const std::string cloud_updated_at =
      TrimSpace(cmd.CloudUpdatedAt).empty() ? applied_at : Trimmed(cmd.CloudUpdatedAt);
  const SyncStamp stamp{.CloudVersion = cmd.CloudVersion,
                        .CloudUpdatedAt = cloud_updated_at,
                        .CloudDeletedAt = std::nullopt,
                        .LastSyncedAt = applied_at};
  // Comes before the backup, so that a payload that fails validation does not cost one.
  NORVA_TRY_VOID(inbound::ValidatePayload(streams, now, cmd));

  // The backup of a full snapshot is taken before, and outside, the write transaction.
  if (mode == "full_snapshot" && backup_before_full_snapshot_) {
    const BackupRequest request{.NodeDeviceID = node,
                                .RestaurantID = restaurant,
                                .Streams = streams,
                                .CloudVersion = cmd.CloudVersion,
                                .FullSnapshotReason = reason,
                                .AppliedAt = applied_at,
                                .CloudUpdatedAt = cloud_updated_at};
    // Without the backup the command stops here, before the transaction is opened, so no record
    // has been changed yet.
    if (Status backed_up = backup_before_full_snapshot_(ctx, request); !backed_up) {
      logging::LogData(ctx, nullptr, logging::kLevelError, "master-data backup перед full_snapshot не создан",
                       {{"restaurant_id", restaurant},
                        {"sync_mode", mode},
                        {"full_snapshot_reason", reason},
                        {"cloud_version", cmd.CloudVersion},
                        {"stream_count", static_cast<std::int64_t>(streams.size())},
                        {"internal_error", backed_up.error().message()}},
                       logging::DataLogFields{{.Operation = kOperation,
                                               .Action = "backup_before_data_load",
                                               .Result = "failed",
                                               .ErrorCode = "DB_BACKUP_FAILED",
                                               .NodeDeviceID = node},
                                              "",
                                              "",
                                              ""});
      return Fail(Wrap("master-data ingest: backup before full_snapshot", backed_up.error()));
    }
  }

  // The header values are known already; Counts and SyncStates are filled inside the transaction.
  ApplyMasterDataResult result{.NodeDeviceID = node, .AppliedAt = applied_at, .AppliedStreams = streams};
  NORVA_TRY_VOID(tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Status {
    std::string digest;
    // Streams are written in the order StreamsToApply returned them. The first failure leaves the
    // lambda at once, so later streams and the acknowledgement are not reached.
    for (const std::string& stream : streams) {
      Log(tx_ctx, logging::kLevelTrace, "master-data stream apply requested", "stream.apply", "attempt", node,
          "master_data_stream", stream,
          {{"restaurant_id", logging::MaskID(restaurant)},
           {"sync_mode", mode},
           {"cloud_version", cmd.CloudVersion},
           {"input_count", PayloadRowCount(cmd, {stream})}});
      // Receives result.Counts by name so that the saved rows can be recorded there; the success
      // entry below reads the count for this stream.
      NORVA_TRY_VOID(applyStream(tx_ctx, stream, cmd, now, stamp, result.Counts));
      // Follows the writes, so that the rows just stored count as present. The other two modes do
      // not archive here.
      if (mode == "snapshot_replace") {
        NORVA_TRY_VOID(repo_->ArchiveMissingMasterData(tx_ctx, stream, cmd.RestaurantID, cmd.CloudVersion, applied_at));
      }
      // Read after writing and archiving, so the hash describes the stream as this command leaves
      // it. The variable is declared outside the loop because the acknowledgement needs it
      // afterwards.
      if (immutable) {
        NORVA_TRY(digest, repo_->MasterDataStateSHA256(tx_ctx, stream, cmd.RestaurantID));
      }
      // A blank restaurant or checkpoint token is stored as no value and not as an empty string.
      MasterDataSyncState state{
          .ID = ids_->NewID(),
          .RestaurantID = restaurant.empty() ? std::nullopt : std::optional<std::string>(restaurant),
          .NodeDeviceID = node,
          .StreamName = stream,
          .Direction = "cloud_to_edge",
          .SyncMode = mode,
          .CheckpointToken = token.empty() ? std::nullopt : std::optional<std::string>(token),
          .LastCloudVersion = cmd.CloudVersion,
          .LastCloudUpdatedAt = cloud_updated_at,
          .LastAppliedAt = applied_at,
          .Status = kMasterSyncApplied,
          .LastError = std::nullopt,
          .CreatedAt = applied_at,
          .UpdatedAt = applied_at};
      NORVA_TRY_VOID(repo_->UpsertMasterDataSyncState(tx_ctx, state));
      // Moved only after the store has taken it by reference.
      result.SyncStates.push_back(std::move(state));
      // Reading the count with the index operator adds a zero entry when none was recorded, so a
      // stream without saved rows still appears in the closing counts, for example as "menu=0".
      Log(tx_ctx, logging::kLevelDebug, "master-data stream applied", "stream.apply", "success", node,
          "master_data_stream", stream,
          {{"restaurant_id", logging::MaskID(restaurant)},
           {"sync_mode", mode},
           {"cloud_version", cmd.CloudVersion},
           {"saved_count", result.Counts[stream]}});
    }
    if (!immutable) return Ok();
    // An acknowledgement names one stream and holds one state hash, and digest keeps only the last
    // one read. A package without a stream name whose records fall into two streams therefore
    // fails here, inside the transaction.
    if (streams.size() != 1) {
      return Fail(Wrap(kErrInvalidDomainOperation, "immutable package must contain exactly one stream"));
    }
    // The last write of the transaction, so an acknowledgement is not stored unless every stream
    // and its sync state went through. Hashes are lower-cased and trimmed, which gives them one
    // form however the sender wrote them.
    return repo_->UpsertMasterDataPackageACK(
        tx_ctx, MasterDataPackageACK{.PackageID = Trimmed(cmd.PackageID),
                                     .NodeDeviceID = node,
                                     .StreamName = streams.front(),
                                     .CloudVersion = cmd.CloudVersion,
                                     .CheckpointToken = token,
                                     .PayloadSHA256 = ToLowerASCII(TrimSpace(cmd.PayloadSHA256)),
                                     .CanonicalStateSHA256 = ToLowerASCII(TrimSpace(digest)),
                                     .CanonicalVersion = kCanonicalVersionJSONC14NV1,
                                     .AppliedAt = applied_at});
  }));
  // Reached only when the transaction reported success; a failure has already returned above.
  Log(ctx, logging::kLevelInfo, "master-data apply completed", "master_data.apply", "success", node,
      "master_data_package", token,
      {{"restaurant_id", logging::MaskID(restaurant)},
       {"sync_mode", mode},
       {"stream_count", static_cast<std::int64_t>(streams.size())},
       {"cloud_version", cmd.CloudVersion},
       {"counts", CountsText(result.Counts)}});
  return result;
}

}  // namespace norva::exchange::apply
