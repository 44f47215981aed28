/*
 * Turns calls on the abstract repository into calls of the same name on a concrete store, adding
 * no checks, defaults or transaction of its own. Two macros generate the methods. Those for single
 * stamped records convert the stamp through As before the call; the others, which replace lists,
 * archive rows, hash the state or save sync states and acknowledgements, pass their arguments on
 * as they are. The store's status or result goes back to the caller unchanged, so the order of
 * calls and the handling of errors stay with the caller.
 */
#pragma once
// The application's repository over a store offering the master-data operations under their names
// (the composite repository): each call forwarded with the sync stamp in the store's own record. Every
// operation must exist on the store (a missing one does not compile); a module store that is not on
// this node answers through its empty slot ("<word> repository is not configured"), so a stream that
// needs it fails (and its package is quarantined) instead of being reported applied.

#include <memory>
#include <string>

#include "backend/exchange/apply/repository.h"

namespace norva::exchange::apply {

// Store needs no common base class: its methods are found by name when the template is compiled.
// The override on each generated method ties the other side down, so a signature that drifts from
// the Repository interface is a compile error too. A new operation therefore has to be added to
// the interface, here and on the store together.
template <class Store>
class StoreRepository final : public Repository {
 public:
  // Shares ownership, so the store lives at least as long as this adapter. It must not be null,
  // because each method dereferences it directly.
  explicit StoreRepository(std::shared_ptr<Store> store) : store_(std::move(store)) {}

// Writes one override for a record that travels with a sync stamp. With UpsertMasterRole,
// staff::Role and staff::MasterRecordSyncMeta it becomes a method taking a const staff::Role& and
// a SyncStamp, which calls store_->UpsertMasterRole with the stamp turned into the staff record.
// An argument must not contain a bare comma, as in a template with two parameters, because the
// preprocessor would split it.
#define NORVA_APPLY_UPSERT_(Name, Record, Meta)                                    \
  Status Name(const Context& ctx, const Record& r, const SyncStamp& s) override { \
    return store_->Name(ctx, r, As<Meta>(s));                                      \
  }
  // The third argument has to be the stamp type that the store's method of that name accepts. The
  // modules declare their own types, so a wrong one fails to compile unless the two happen to
  // convert.
  NORVA_APPLY_UPSERT_(UpsertMasterRestaurant, reference::Restaurant, reference::MasterRecordSyncMeta)
  NORVA_APPLY_UPSERT_(UpsertMasterDevice, terminal::Device, terminal::MasterRecordSyncMeta)
  NORVA_APPLY_UPSERT_(UpsertMasterRole, staff::Role, staff::MasterRecordSyncMeta)
  NORVA_APPLY_UPSERT_(UpsertMasterEmployee, staff::Employee, staff::MasterRecordSyncMeta)
  NORVA_APPLY_UPSERT_(UpsertMasterFloorPlan, topology::FloorPlan, topology::MasterRecordSyncMeta)
  NORVA_APPLY_UPSERT_(UpsertMasterTable, topology::Table, topology::MasterRecordSyncMeta)
  NORVA_APPLY_UPSERT_(UpsertMasterRestaurantSection, topology::RestaurantSection, topology::MasterRecordSyncMeta)
  NORVA_APPLY_UPSERT_(UpsertMasterSalesPoint, topology::SalesPoint, topology::MasterRecordSyncMeta)
  NORVA_APPLY_UPSERT_(UpsertMasterCatalogFolder, catalog::CatalogFolder, catalog::MasterRecordSyncMeta)
  NORVA_APPLY_UPSERT_(UpsertMasterFolderParameter, catalog::FolderParameter, catalog::MasterRecordSyncMeta)
  NORVA_APPLY_UPSERT_(UpsertMasterCatalogTag, catalog::CatalogTag, catalog::MasterRecordSyncMeta)
  NORVA_APPLY_UPSERT_(UpsertMasterCatalogItem, catalog::CatalogItem, catalog::MasterRecordSyncMeta)
  NORVA_APPLY_UPSERT_(UpsertMasterCatalogItemTag, catalog::CatalogItemTag, catalog::MasterRecordSyncMeta)
  NORVA_APPLY_UPSERT_(UpsertMasterModifierGroup, modifier::ModifierGroup, modifier::MasterRecordSyncMeta)
  NORVA_APPLY_UPSERT_(UpsertMasterModifierOption, modifier::ModifierOption, modifier::MasterRecordSyncMeta)
  NORVA_APPLY_UPSERT_(UpsertMasterModifierGroupBinding, modifier::ModifierGroupBinding,
                      modifier::MasterRecordSyncMeta)
  NORVA_APPLY_UPSERT_(UpsertMasterMenuItemModifierGroup, menu::MenuItemModifierGroup, menu::MasterRecordSyncMeta)
  NORVA_APPLY_UPSERT_(UpsertMasterMenuItem, menu::MenuItem, menu::MasterRecordSyncMeta)
  NORVA_APPLY_UPSERT_(UpsertMasterRecipeVersion, recipe::RecipeVersion, recipe::MasterRecordSyncMeta)
  NORVA_APPLY_UPSERT_(UpsertMasterRecipeLine, recipe::RecipeLine, recipe::MasterRecordSyncMeta)
  NORVA_APPLY_UPSERT_(UpsertMasterWarehouseReference, inventory::WarehouseReference, inventory::MasterRecordSyncMeta)
  NORVA_APPLY_UPSERT_(UpsertMasterStopListEntry, inventory::StopListEntry, inventory::MasterRecordSyncMeta)
  // The pricing and delivery references take the stamp in the form their store declares (SyncStamp's
  // fields under the same names).
  NORVA_APPLY_UPSERT_(UpsertMasterTaxProfile, pricing::TaxProfile, exchange::MasterRecordSyncMeta)
  NORVA_APPLY_UPSERT_(UpsertMasterTaxRule, pricing::TaxRule, exchange::MasterRecordSyncMeta)
  NORVA_APPLY_UPSERT_(UpsertMasterServiceChargeRule, pricing::ServiceChargeRule, exchange::MasterRecordSyncMeta)
  NORVA_APPLY_UPSERT_(UpsertMasterPricingPolicy, pricing::PricingPolicy, exchange::MasterRecordSyncMeta)
  NORVA_APPLY_UPSERT_(UpsertMasterDeliveryCancelReason, delivery::CancelReason, exchange::MasterRecordSyncMeta)
  NORVA_APPLY_UPSERT_(UpsertMasterDeliveryNumberBlock, delivery::NumberBlock, exchange::MasterRecordSyncMeta)
#undef NORVA_APPLY_UPSERT_

#define NORVA_APPLY_FORWARD_(R, Name, Params, Args) \
  R Name Params override { return store_->Name Args; }
  NORVA_APPLY_FORWARD_(Status, DeactivateMissingMasterEmployees,
                       (const Context& ctx, std::string_view restaurant_id, const std::vector<std::string>& keep,
                        std::string_view updated_at),
                       (ctx, restaurant_id, keep, updated_at))
  NORVA_APPLY_FORWARD_(Status, ReplaceMasterCurrencyProfiles,
                       (const Context& ctx, const std::vector<reference::CurrencyProfile>& list,
                        std::string_view synced_at),
                       (ctx, list, synced_at))
  NORVA_APPLY_FORWARD_(Status, ReplaceMasterSuppliers,
                       (const Context& ctx, std::string_view restaurant_id,
                        const std::vector<inventory::SupplierRef>& list, std::string_view synced_at),
                       (ctx, restaurant_id, list, synced_at))
  // The kitchen store takes the review's fields one by one.
  NORVA_APPLY_FORWARD_(Status, ApplyKitchenProposalFeedback, (const Context& ctx, const ProposalFeedbackWrite& f),
                       (ctx, f.Kind, f.RestaurantID, f.SuggestionID, f.CloudStatus, f.LocalStatus, f.ReviewComment,
                        f.ReviewedByEmployeeID, f.CloudVersion, f.CloudUpdatedAt, f.SyncedAt))
  NORVA_APPLY_FORWARD_(Status, UpsertMasterDeliverySettings,
                       (const Context& ctx, const pricing::domain::RestaurantDeliverySettings& settings),
                       (ctx, settings))
  NORVA_APPLY_FORWARD_(Result<bool>, UpsertPrepOverride, (const Context& ctx, const deliveryprep::State& state),
                       (ctx, state))
  NORVA_APPLY_FORWARD_(Status, ReplaceMasterPaymentMethods,
                       (const Context& ctx, std::string_view restaurant_id,
                        const std::vector<payment::PaymentMethodRef>& list, std::string_view synced_at),
                       (ctx, restaurant_id, list, synced_at))
  NORVA_APPLY_FORWARD_(Status, ReplaceMasterReceiptPrinters,
                       (const Context& ctx, std::string_view restaurant_id, const std::vector<printing::Printer>& list,
                        std::string_view synced_at),
                       (ctx, restaurant_id, list, synced_at))
  NORVA_APPLY_FORWARD_(Status, ReplaceMasterReceiptTemplates,
                       (const Context& ctx, const std::vector<printing::Template>& list, std::string_view synced_at),
                       (ctx, list, synced_at))
  NORVA_APPLY_FORWARD_(Status, ArchiveMissingMasterData,
                       (const Context& ctx, std::string_view stream, std::string_view restaurant_id,
                        std::int64_t cloud_version, std::string_view synced_at),
                       (ctx, stream, restaurant_id, cloud_version, synced_at))
  NORVA_APPLY_FORWARD_(Result<std::string>, MasterDataStateSHA256,
                       (const Context& ctx, std::string_view stream, std::string_view restaurant_id),
                       (ctx, stream, restaurant_id))
  NORVA_APPLY_FORWARD_(Status, UpsertMasterDataSyncState, (const Context& ctx, const MasterDataSyncState& state),
                       (ctx, state))
  NORVA_APPLY_FORWARD_(Status, UpsertMasterDataPackageACK, (const Context& ctx, const MasterDataPackageACK& ack),
                       (ctx, ack))
#undef NORVA_APPLY_FORWARD_

 private:
  // Copies the stamp field by field, by name, so the order of the fields in Meta does not matter.
  // A type that lacks one of the four fields does not compile. It can stand below the methods that
  // use it because member bodies are compiled with the whole class in view.
  template <class Meta>
  static Meta As(const SyncStamp& s) {
    // The braces value-initialize the record, so a field of Meta beyond the four set below starts
    // from its default instead of an indeterminate value.
    Meta m{};
    m.CloudVersion = s.CloudVersion;
    m.CloudUpdatedAt = s.CloudUpdatedAt;
    // Passed on like the other fields, so whether a record arrives as deleted is decided by
    // whoever fills the stamp.
    m.CloudDeletedAt = s.CloudDeletedAt;
    m.LastSyncedAt = s.LastSyncedAt;
    return m;
  }
  // The adapter's only state; nothing is cached between calls, so each call reaches the store.
  std::shared_ptr<Store> store_;
};

}  // namespace norva::exchange::apply
