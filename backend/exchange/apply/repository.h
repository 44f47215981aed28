/*
 * Declares the storage operations through which a master-data command is written, and the value
 * that carries a proposal review to the kitchen store. For each stream the service writes the
 * records first, then archives missing rows when the mode is snapshot_replace, then reads the
 * state hash when a package is named, and then stores the sync state. A package acknowledgement
 * closes the transaction. The calls share no state except the transaction in the context, so each
 * must receive the context given to the transaction's callback and not the outer one.
 */
#pragma once
// What the inbound master-data application needs of the stores, reached through the composite
// repository: one upsert per record type, the five replacing writes, the staff stream's
// deactivation, the proposal feedback, the stream-keyed archive and state hash, and the sync-state
// and acknowledgement bookkeeping. Every operation joins the transaction the context carries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/exchange/domain/master_data.h"
#include "backend/exchange/inbound/command.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::exchange::apply {

// The sync columns written with every record of one command: its cloud version, the cloud's update
// time (the applied time when the command has none), no deletion mark, and the applied time.
using SyncStamp = MasterRecordSyncMeta;

// The kitchen store's record of the cloud's review of one suggestion made at the edge.
struct ProposalFeedbackWrite {
  // Tells which of the two kinds of suggestion SuggestionID refers to, as both go through the same
  // write.
  std::string Kind;  // "catalog" or "recipe"
  std::string RestaurantID;
  std::string SuggestionID;
  // The cloud's status and the local one are separate values, so the caller has to fill both;
  // neither is derived here.
  std::string CloudStatus;
  std::string LocalStatus;
  std::string ReviewComment;
  std::string ReviewedByEmployeeID;
  // Comes without a SyncStamp, so the version and both times travel in the struct itself.
  std::int64_t CloudVersion = 0;
  std::string CloudUpdatedAt;
  std::string SyncedAt;
};

// An operation reports failure through its Status or Result. The caller has to pass a failure on,
// since carrying on would let a sync state or acknowledgement be stored for records that were not.
class Repository {
 public:
  // Virtual so that an implementation can be destroyed through a pointer to this interface.
  virtual ~Repository() = default;

  // Site.
  virtual Status UpsertMasterRestaurant(const Context& ctx, const reference::Restaurant& r, const SyncStamp& s) = 0;
  virtual Status UpsertMasterDevice(const Context& ctx, const terminal::Device& d, const SyncStamp& s) = 0;
  // Takes the ids to keep, not the ids to switch off. The list therefore has to be complete: an
  // employee left out of it by mistake counts as missing.
  virtual Status DeactivateMissingMasterEmployees(const Context& ctx, std::string_view restaurant_id,
                                                  const std::vector<std::string>& keep_employee_ids,
                                                  std::string_view updated_at) = 0;
  virtual Status UpsertMasterRole(const Context& ctx, const staff::Role& r, const SyncStamp& s) = 0;
  virtual Status UpsertMasterEmployee(const Context& ctx, const staff::Employee& e, const SyncStamp& s) = 0;
  virtual Status UpsertMasterFloorPlan(const Context& ctx, const topology::FloorPlan& p, const SyncStamp& s) = 0;
  virtual Status UpsertMasterTable(const Context& ctx, const topology::Table& t, const SyncStamp& s) = 0;
  virtual Status UpsertMasterRestaurantSection(const Context& ctx, const topology::RestaurantSection& r,
                                               const SyncStamp& s) = 0;
  virtual Status UpsertMasterSalesPoint(const Context& ctx, const topology::SalesPoint& p, const SyncStamp& s) = 0;
  // A replacing write gets the whole list in one call, where an upsert gets one record. It takes
  // only the sync time and no SyncStamp, so the command's cloud version is not passed. There is no
  // restaurant id here either, so the list is not limited to one restaurant by an argument.
  virtual Status ReplaceMasterCurrencyProfiles(const Context& ctx, const std::vector<reference::CurrencyProfile>& list,
                                               std::string_view synced_at) = 0;
  // Catalog, modifiers, menu, recipes and stock.
  virtual Status UpsertMasterCatalogFolder(const Context& ctx, const catalog::CatalogFolder& r, const SyncStamp& s) = 0;
  virtual Status UpsertMasterFolderParameter(const Context& ctx, const catalog::FolderParameter& r,
                                             const SyncStamp& s) = 0;
  virtual Status UpsertMasterCatalogTag(const Context& ctx, const catalog::CatalogTag& r, const SyncStamp& s) = 0;
  virtual Status UpsertMasterCatalogItem(const Context& ctx, const catalog::CatalogItem& r, const SyncStamp& s) = 0;
  virtual Status UpsertMasterCatalogItemTag(const Context& ctx, const catalog::CatalogItemTag& r,
                                            const SyncStamp& s) = 0;
  virtual Status UpsertMasterModifierGroup(const Context& ctx, const modifier::ModifierGroup& r, const SyncStamp& s) = 0;
  virtual Status UpsertMasterModifierOption(const Context& ctx, const modifier::ModifierOption& r,
                                            const SyncStamp& s) = 0;
  virtual Status UpsertMasterModifierGroupBinding(const Context& ctx, const modifier::ModifierGroupBinding& r,
                                                  const SyncStamp& s) = 0;
  virtual Status UpsertMasterMenuItemModifierGroup(const Context& ctx, const menu::MenuItemModifierGroup& r,
                                                   const SyncStamp& s) = 0;
  virtual Status UpsertMasterMenuItem(const Context& ctx, const menu::MenuItem& r, const SyncStamp& s) = 0;
  virtual Status UpsertMasterRecipeVersion(const Context& ctx, const recipe::RecipeVersion& r, const SyncStamp& s) = 0;
  virtual Status UpsertMasterRecipeLine(const Context& ctx, const recipe::RecipeLine& r, const SyncStamp& s) = 0;
  virtual Status UpsertMasterWarehouseReference(const Context& ctx, const inventory::WarehouseReference& r,
                                                const SyncStamp& s) = 0;
  virtual Status UpsertMasterStopListEntry(const Context& ctx, const inventory::StopListEntry& r,
                                           const SyncStamp& s) = 0;
  // Unlike the currency list, this one comes with the restaurant it belongs to.
  virtual Status ReplaceMasterSuppliers(const Context& ctx, std::string_view restaurant_id,
                                        const std::vector<inventory::SupplierRef>& list, std::string_view synced_at) = 0;
  // Takes the review as one struct for both kinds of suggestion, so Kind has to be set before the
  // call.
  virtual Status ApplyKitchenProposalFeedback(const Context& ctx, const ProposalFeedbackWrite& feedback) = 0;
  // Pricing, delivery references, payments and printing.
  virtual Status UpsertMasterTaxProfile(const Context& ctx, const pricing::TaxProfile& r, const SyncStamp& s) = 0;
  virtual Status UpsertMasterTaxRule(const Context& ctx, const pricing::TaxRule& r, const SyncStamp& s) = 0;
  virtual Status UpsertMasterServiceChargeRule(const Context& ctx, const pricing::ServiceChargeRule& r,
                                               const SyncStamp& s) = 0;
  virtual Status UpsertMasterPricingPolicy(const Context& ctx, const pricing::PricingPolicy& r, const SyncStamp& s) = 0;
  // Has no SyncStamp, unlike the other pricing upserts: the version and times of the command are
  // not passed beside the settings.
  virtual Status UpsertMasterDeliverySettings(const Context& ctx,
                                              const pricing::domain::RestaurantDeliverySettings& settings) = 0;
  virtual Status UpsertMasterDeliveryCancelReason(const Context& ctx, const delivery::CancelReason& r,
                                                  const SyncStamp& s) = 0;
  virtual Status UpsertMasterDeliveryNumberBlock(const Context& ctx, const delivery::NumberBlock& r,
                                                 const SyncStamp& s) = 0;
  // Whether the override was stored (a newer stored one is kept).
  virtual Result<bool> UpsertPrepOverride(const Context& ctx, const deliveryprep::State& state) = 0;
  // The restaurant id is passed beside the list, so the restaurant is known even when the list is
  // empty.
  virtual Status ReplaceMasterPaymentMethods(const Context& ctx, std::string_view restaurant_id,
                                             const std::vector<payment::PaymentMethodRef>& list,
                                             std::string_view synced_at) = 0;
  virtual Status ReplaceMasterReceiptPrinters(const Context& ctx, std::string_view restaurant_id,
                                              const std::vector<printing::Printer>& list,
                                              std::string_view synced_at) = 0;
  // Takes no restaurant id, although the printers' replacing write just above does.
  virtual Status ReplaceMasterReceiptTemplates(const Context& ctx, const std::vector<printing::Template>& list,
                                               std::string_view synced_at) = 0;
  // Stream-keyed closing steps and the bookkeeping.
  virtual Status ArchiveMissingMasterData(const Context& ctx, std::string_view stream, std::string_view restaurant_id,
                                          std::int64_t cloud_version, std::string_view synced_at) = 0;
  // Has to see the final rows of the stream, so the service calls it after the writes and any
  // archiving. The value goes into the acknowledgement as CanonicalStateSHA256.
  virtual Result<std::string> MasterDataStateSHA256(const Context& ctx, std::string_view stream,
                                                    std::string_view restaurant_id) = 0;
  // Called once for each applied stream. The service gives every state a newly generated ID, so a
  // stored row cannot be found again by that ID.
  virtual Status UpsertMasterDataSyncState(const Context& ctx, const MasterDataSyncState& state) = 0;
  // Called at most once per command, as the last write, and only when the command names a package.
  virtual Status UpsertMasterDataPackageACK(const Context& ctx, const MasterDataPackageACK& ack) = 0;
};

}  // namespace norva::exchange::apply
