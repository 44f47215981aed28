// The stream writers: the records of one stream of a command go to the stores, inside the command's
// one transaction. Each record is copied, normalised, validated and written; the five replacing
// streams check their whole list before the one replace call, so a stored list is never half
// replaced. The first error ends the stream and the caller rolls the whole command back.

#include "backend/exchange/apply/service.h"
#include "backend/exchange/inbound/rules.h"
#include "backend/platform/commandmeta/command_meta.h"
#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/base/strings.h"

namespace norva::exchange::apply {

namespace writers {

using domainerror::kErrInvalidDomainOperation;

// Normalise, validate and write each record of a list, in order; the count of records written.
template <class Record, class Normalize, class Validate, class Write>
Result<std::int64_t> EachRecord(const std::vector<Record>& records, Normalize normalize, Validate validate,
                                Write write) {
  // An empty list makes no store call and returns 0, which is a normal result. Records go to the
  // store one by one, so when the third of five fails its check, the first two are already written
  // and only the caller's rollback takes them out again.
  for (const Record& record : records) {
    // Validation and the write both see this normalised copy; the command's own list is const and
    // keeps its values as received.
    Record normalized = normalize(record);
    NORVA_TRY_VOID(validate(normalized));
    NORVA_TRY_VOID(write(normalized));
  }
  // Getting here means no record failed, so the size of the list is the number written.
  return static_cast<std::int64_t>(records.size());
}

// Normalise and validate every record first, then hand the whole list to one replace call.
template <class Record, class Normalize, class Validate, class Replace>
Result<std::int64_t> ReplaceAll(const std::vector<Record>& records, Normalize normalize, Validate validate,
                                Replace replace) {
  // The normalised copies wait here until the whole list has passed. With five records and a bad
  // fourth one, the three copies made so far are dropped and the replace call is never reached.
  std::vector<Record> normalized;
  normalized.reserve(records.size());
  for (const Record& record : records) {
    Record copy = normalize(record);
    NORVA_TRY_VOID(validate(copy));
    normalized.push_back(std::move(copy));
  }
  // An empty list still reaches the replace call and counts as 0, whereas EachRecord does nothing
  // at all for an empty list.
  NORVA_TRY_VOID(replace(normalized));
  return static_cast<std::int64_t>(normalized.size());
}

// Which stream writes the menu item modifier groups of a command: "catalog" for a catalog command or
// a derived command without menu items, "menu" for a menu command or a derived one with menu items.
bool WritesMenuItemModifierGroups(std::string_view stream, const ApplyMasterDataCommand& cmd) {
  if (cmd.MenuItemModifierGroups.empty()) return false;
  // A command without a stream name is decided by its menu items: with 3 menu items and 2 links,
  // "menu" gets true and "catalog" false; without menu items it is the other way round. One stream
  // owns the links, so a command applied through both writes and counts them once.
  if (cmd.StreamName.empty()) return stream == (cmd.MenuItems.empty() ? "catalog" : "menu");
  // The names are compared exactly, with no trimming and no change of case.
  return cmd.StreamName == stream;
}

}  // namespace writers

using namespace writers;

// One branch per stream name picks the lists of the command that belong to the stream and sends
// them through EachRecord or ReplaceAll. The lambdas at the top adapt the normalisers and
// repository methods to the shape those helpers call. Any error returns at once, leaving the later
// lists unwritten and counts without a new entry; the total is stored under the stream's name only
// at the very end.
Status Service::applyStream(const Context& ctx, std::string_view stream, const ApplyMasterDataCommand& cmd, Time now,
                            const SyncStamp& s, std::map<std::string, std::int64_t>& counts) {
  using namespace inbound;
  Repository& repo = *repo_;
  // Trimmed once for the replace calls that take a restaurant. The string owns its characters, so
  // the lambdas below can refer to it for the whole call.
  const std::string restaurant(TrimSpace(cmd.RestaurantID));
  // Calls that take a bare time string get the same LastSyncedAt that the upserts receive inside
  // the stamp, so all rows of the stream agree on it.
  const std::string& applied_at = s.LastSyncedAt;
  std::int64_t n = 0;
  // The list helpers call a normaliser with the record alone, so these three wrappers supply the
  // rest: with_now adds the time, with_site the restaurant id and the time, plain nothing. The
  // time is captured by value, so every record of the stream gets the same one.
  auto with_now = [now](auto normalize) { return [=](const auto& r) { return normalize(r, now); }; };
  // The command is captured by reference to avoid copying all its lists; the callable must
  // therefore not outlive this call.
  auto with_site = [now, &cmd](auto normalize) { return [=, &cmd](const auto& r) { return normalize(r, cmd.RestaurantID, now); }; };
  auto plain = [](auto normalize) { return [=](const auto& r) { return normalize(r); }; };
  // op is a parameter of the outer lambda and is gone once that returns, so the inner lambda must
  // copy it. The repository, context and stamp last for the whole method and are held by
  // reference.
  auto upsert = [&](auto op) { return [&, op](const auto& r) { return (repo.*op)(ctx, r, s); }; };
  // Both the catalog and the menu branch call this. The one that does not own the links gets 0,
  // not an error, so its count stays right.
  auto links = [&]() -> Result<std::int64_t> {
    if (!WritesMenuItemModifierGroups(stream, cmd)) return 0;
    return EachRecord(cmd.MenuItemModifierGroups, plain(NormalizeMenuItemModifierGroup), ValidateMenuItemModifierGroup,
                      upsert(&Repository::UpsertMasterMenuItemModifierGroup));
  };
  // Adds a list's count to the stream total, or passes the list's error on with n unchanged. Wrap
  // new lists in it too, or their records will be missing from the count.
  auto add = [&](Result<std::int64_t> written) -> Status {
    if (!written) return Fail(written.error());
    n += *written;
    return Ok();
  };

  // Stream names are matched exactly; one with a blank or another case falls through to the error
  // at the end.
  if (stream == "restaurants") {
    NORVA_TRY_VOID(add(EachRecord(cmd.Restaurants, with_now(NormalizeRestaurant), ValidateRestaurant,
                                  upsert(&Repository::UpsertMasterRestaurant))));
  } else if (stream == "devices") {
    NORVA_TRY_VOID(add(
        EachRecord(cmd.Devices, with_now(NormalizeDevice), ValidateDevice, upsert(&Repository::UpsertMasterDevice))));
  } else if (stream == "staff") {
    // The employee list is complete for its restaurant: everyone not in it is deactivated first.
    std::vector<std::string> keep;
    keep.reserve(cmd.Employees.size());
    for (const auto& e : cmd.Employees) keep.push_back(e.ID);
    // Deactivations are not added to n: the count of this stream is roles plus employees written.
    NORVA_TRY_VOID(repo.DeactivateMissingMasterEmployees(ctx, cmd.RestaurantID, keep, applied_at));
    NORVA_TRY_VOID(add(
        EachRecord(cmd.Roles, with_now(NormalizeRole), ValidateRole, upsert(&Repository::UpsertMasterRole))));
    NORVA_TRY_VOID(add(EachRecord(cmd.Employees, with_now(NormalizeEmployee), ValidateEmployee,
                                  upsert(&Repository::UpsertMasterEmployee))));
  } else if (stream == "floor") {
    // The three lists share one total: 1 plan, 2 sections and 12 tables give a count of 15 for
    // "floor".
    NORVA_TRY_VOID(add(EachRecord(cmd.FloorPlans, with_now(NormalizeFloorPlan), ValidateFloorPlan,
                                  upsert(&Repository::UpsertMasterFloorPlan))));
    NORVA_TRY_VOID(add(EachRecord(cmd.RestaurantSections, with_now(NormalizeRestaurantSection),
                                  ValidateRestaurantSection, upsert(&Repository::UpsertMasterRestaurantSection))));
    NORVA_TRY_VOID(
        add(EachRecord(cmd.Tables, with_now(NormalizeTable), ValidateTable, upsert(&Repository::UpsertMasterTable))));
  } else if (stream == "restaurant_sections") {
    // The same section write as in the floor stream, but counted under this stream's own name.
    NORVA_TRY_VOID(add(EachRecord(cmd.RestaurantSections, with_now(NormalizeRestaurantSection),
                                  ValidateRestaurantSection, upsert(&Repository::UpsertMasterRestaurantSection))));
  } else if (stream == "sales_points") {
    NORVA_TRY_VOID(add(EachRecord(cmd.SalesPoints, with_now(NormalizeSalesPoint), ValidateSalesPoint,
                                  upsert(&Repository::UpsertMasterSalesPoint))));
  } else if (stream == "catalog") {
    // The lists go in a fixed order: folders before their parameters, tags and items before item
    // tags, modifier groups before options and bindings, and the menu item links last. An error in
    // one list skips those after it.
    NORVA_TRY_VOID(add(EachRecord(cmd.Folders, plain(NormalizeCatalogFolder), ValidateCatalogFolder,
                                  upsert(&Repository::UpsertMasterCatalogFolder))));
    NORVA_TRY_VOID(add(EachRecord(cmd.FolderParameters, plain(NormalizeFolderParameter), ValidateFolderParameter,
                                  upsert(&Repository::UpsertMasterFolderParameter))));
    NORVA_TRY_VOID(add(EachRecord(cmd.Tags, plain(NormalizeCatalogTag), ValidateCatalogTag,
                                  upsert(&Repository::UpsertMasterCatalogTag))));
    // Catalog items are the only list of this stream whose normaliser takes the time.
    NORVA_TRY_VOID(add(EachRecord(cmd.CatalogItems, with_now(NormalizeCatalogItem), ValidateCatalogItem,
                                  upsert(&Repository::UpsertMasterCatalogItem))));
    NORVA_TRY_VOID(add(EachRecord(cmd.ItemTags, plain(NormalizeCatalogItemTag), ValidateCatalogItemTag,
                                  upsert(&Repository::UpsertMasterCatalogItemTag))));
    NORVA_TRY_VOID(add(EachRecord(cmd.ModifierGroups, plain(NormalizeModifierGroup), ValidateModifierGroup,
                                  upsert(&Repository::UpsertMasterModifierGroup))));
    NORVA_TRY_VOID(add(EachRecord(cmd.ModifierOptions, plain(NormalizeModifierOption), ValidateModifierOption,
                                  upsert(&Repository::UpsertMasterModifierOption))));
    NORVA_TRY_VOID(add(EachRecord(cmd.ModifierBindings, plain(NormalizeModifierGroupBinding),
                                  ValidateModifierGroupBinding, upsert(&Repository::UpsertMasterModifierGroupBinding))));
    NORVA_TRY_VOID(add(links()));
  } else if (stream == "menu") {
    NORVA_TRY_VOID(add(EachRecord(cmd.MenuItems, with_now(NormalizeMenuItem), ValidateMenuItem,
                                  upsert(&Repository::UpsertMasterMenuItem))));
    // The links follow the menu items here, so both are in the store by the end of the stream when
    // a derived command carries both.
    NORVA_TRY_VOID(add(links()));
  } else if (stream == "pricing_policy") {
    NORVA_TRY_VOID(add(EachRecord(cmd.TaxProfiles, with_now(NormalizeTaxProfile), ValidateTaxProfile,
                                  upsert(&Repository::UpsertMasterTaxProfile))));
    NORVA_TRY_VOID(add(EachRecord(cmd.TaxRules, with_now(NormalizeTaxRule), ValidateTaxRule,
                                  upsert(&Repository::UpsertMasterTaxRule))));
    NORVA_TRY_VOID(add(EachRecord(cmd.ServiceChargeRules, with_now(NormalizeServiceChargeRule),
                                  ValidateServiceChargeRule, upsert(&Repository::UpsertMasterServiceChargeRule))));
    NORVA_TRY_VOID(add(EachRecord(cmd.PricingPolicies, with_now(NormalizePricingPolicy), ValidatePricingPolicy,
                                  upsert(&Repository::UpsertMasterPricingPolicy))));
    // Settings are optional: when absent, nothing is written and nothing counted.
    if (cmd.DeliverySettings) {
      // The command is const, so the settings are copied before AppliedAt is set to this call's
      // time, whatever value came with them.
      pricing::domain::RestaurantDeliverySettings settings = *cmd.DeliverySettings;
      settings.AppliedAt = now;
      NORVA_TRY_VOID(repo.UpsertMasterDeliverySettings(ctx, settings));
      ++n;
    }
    // Cancel reasons are not normalised: the identity lambda only supplies the copy EachRecord
    // expects, and the record's own ValidateReference does the checking.
    NORVA_TRY_VOID(add(EachRecord(
        cmd.DeliveryCancelReasons, plain([](const delivery::CancelReason& r) { return r; }),
        [](const delivery::CancelReason& r) { return r.ValidateReference(); },
        upsert(&Repository::UpsertMasterDeliveryCancelReason))));
    // Number blocks are written as received: the payload check already held them to their rules.
    NORVA_TRY_VOID(add(EachRecord(
        cmd.DeliveryNumberBlocks, plain([](const delivery::NumberBlock& b) { return b; }),
        [](const delivery::NumberBlock&) -> Status { return Ok(); }, upsert(&Repository::UpsertMasterDeliveryNumberBlock))));
    if (cmd.DeliveryPrepOverride) {
      // A newer stored override is kept; that is no error and still counts.
      NORVA_TRY(bool stored, repo.UpsertPrepOverride(ctx, *cmd.DeliveryPrepOverride));
      (void)stored;
      ++n;
    }
  } else if (stream == "recipes") {
    NORVA_TRY_VOID(add(EachRecord(cmd.RecipeVersions, with_now(NormalizeRecipeVersion), ValidateRecipeVersion,
                                  upsert(&Repository::UpsertMasterRecipeVersion))));
    NORVA_TRY_VOID(add(EachRecord(cmd.RecipeLines, with_now(NormalizeRecipeLine), ValidateRecipeLine,
                                  upsert(&Repository::UpsertMasterRecipeLine))));
  } else if (stream == "inventory_reference") {
    NORVA_TRY_VOID(add(EachRecord(cmd.Warehouses, with_site(NormalizeWarehouseReference), ValidateWarehouseReference,
                                  upsert(&Repository::UpsertMasterWarehouseReference))));
    NORVA_TRY_VOID(add(EachRecord(cmd.StopLists, with_site(NormalizeStopListEntry), ValidateStopListEntry,
                                  upsert(&Repository::UpsertMasterStopListEntry))));
  } else if (stream == "proposal_feedback") {
    // Feedback does not fit EachRecord, because each item is turned into another type that also
    // needs its kind and values from the command and stamp.
    const std::string synced_at = applied_at;
    // A missing or blank cloud time falls back to the sync time. Dereferencing the optional in the
    // other branch is valid because a non-blank value proves it is set.
    const std::string cloud_updated =
        TrimSpace(s.CloudUpdatedAt.value_or("")).empty() ? synced_at : std::string(TrimSpace(*s.CloudUpdatedAt));
    auto feedback = [&](std::string_view kind, const std::vector<ProposalFeedback>& items) -> Status {
      for (const ProposalFeedback& item : items) {
        // A status that cannot be mapped ends the stream before this item is written. The write
        // carries both forms, the mapped one as LocalStatus and the trimmed original as
        // CloudStatus.
        NORVA_TRY(std::string local_status, MapProposalFeedbackStatus(item.Status));
        std::string suggestion(TrimSpace(item.SuggestionID));
        // The item's own ID stands in when SuggestionID is blank; only an item with neither is
        // refused.
        if (suggestion.empty()) suggestion = std::string(TrimSpace(item.ID));
        if (suggestion.empty()) {
          return Fail(Wrap(kErrInvalidDomainOperation, "proposal_feedback suggestion_id is required"));
        }
        NORVA_TRY_VOID(repo.ApplyKitchenProposalFeedback(
            ctx, ProposalFeedbackWrite{.Kind = std::string(kind),
                                       .RestaurantID = cmd.RestaurantID,
                                       .SuggestionID = std::move(suggestion),
                                       .CloudStatus = std::string(TrimSpace(item.Status)),
                                       .LocalStatus = std::move(local_status),
                                       .ReviewComment = item.ReviewComment,
                                       .ReviewedByEmployeeID = item.ReviewedByEmployeeID,
                                       .CloudVersion = cmd.CloudVersion,
                                       .CloudUpdatedAt = cloud_updated,
                                       .SyncedAt = synced_at}));
      }
      // Counted after the loop, so only a fully written list adds to the total: 2 catalog and 3
      // recipe items give 5.
      n += static_cast<std::int64_t>(items.size());
      return Ok();
    };
    NORVA_TRY_VOID(feedback("catalog", cmd.CatalogSuggestions));
    NORVA_TRY_VOID(feedback("recipe", cmd.RecipeSuggestions));
  } else if (stream == "receipt_templates") {
    NORVA_TRY_VOID(add(ReplaceAll(
        cmd.ReceiptTemplates, plain(NormalizeReceiptTemplate),
        [](const printing::Template& t) { return printing::Validate(t); },
        [&](const std::vector<printing::Template>& list) { return repo.ReplaceMasterReceiptTemplates(ctx, list, applied_at); })));
  } else if (stream == "printers") {
    // This normaliser takes the restaurant id but no time, so none of the three wrappers fits and
    // it gets its own lambda.
    NORVA_TRY_VOID(add(ReplaceAll(
        cmd.Printers, [&](const printing::Printer& p) { return NormalizeReceiptPrinter(p, cmd.RestaurantID); },
        printing::ValidateForWrite,
        [&](const std::vector<printing::Printer>& list) {
          return repo.ReplaceMasterReceiptPrinters(ctx, restaurant, list, applied_at);
        })));
  } else if (stream == "payment_methods") {
    NORVA_TRY_VOID(add(ReplaceAll(cmd.PaymentMethods, with_site(NormalizePaymentMethod), ValidatePaymentMethod,
                                  [&](const std::vector<payment::PaymentMethodRef>& list) {
                                    return repo.ReplaceMasterPaymentMethods(ctx, restaurant, list, applied_at);
                                  })));
  } else if (stream == "currencies") {
    // Like receipt templates, currencies are replaced without a restaurant id; printers, payment
    // methods and suppliers pass one.
    NORVA_TRY_VOID(add(ReplaceAll(
        cmd.Currencies, plain(NormalizeCurrencyProfile), [](const reference::CurrencyProfile& c) { return c.Validate(); },
        [&](const std::vector<reference::CurrencyProfile>& list) {
          return repo.ReplaceMasterCurrencyProfiles(ctx, list, applied_at);
        })));
  } else if (stream == "suppliers") {
    NORVA_TRY_VOID(add(ReplaceAll(cmd.Suppliers, with_site(NormalizeSupplier), ValidateSupplier,
                                  [&](const std::vector<inventory::SupplierRef>& list) {
                                    return repo.ReplaceMasterSuppliers(ctx, restaurant, list, applied_at);
                                  })));
  } else {
    return Fail(Wrap(kErrInvalidDomainOperation, "unsupported master data stream " + Quote(stream)));
  }
  // Assignment, not addition: applying the same stream again with the same map overwrites the
  // earlier count. An empty stream still gets an entry of 0.
  counts[std::string(stream)] = n;
  return Ok();
}

}  // namespace norva::exchange::apply
