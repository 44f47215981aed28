#pragma once
// One master-data command: a cloud package, or a local push, of one or more streams of cloud-owned
// records, with the package's metadata. Every record array belongs to one stream (stream_rules.h
// lists which); arrays of streams a command does not apply are never looked at.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/catalog/domain/catalog.h"
#include "backend/delivery/domain/delivery.h"
#include "backend/delivery/domain/prep_override.h"
#include "backend/inventory/domain/inventory.h"
#include "backend/menu/domain/menu.h"
#include "backend/modifier/domain/modifier.h"
#include "backend/payment/domain/payment.h"
#include "backend/platform/commandmeta/command_meta.h"
#include "backend/printing/domain/printer.h"
#include "backend/recipe/domain/recipe.h"
#include "backend/reference/domain/currency.h"
#include "backend/reference/domain/restaurant.h"
#include "backend/sales/pricing/domain/delivery_settings.h"
#include "backend/staff/domain/staff.h"
#include "backend/terminal/domain/device.h"
#include "backend/topology/domain/topology.h"
#include "common/pricing/types.h"

namespace norva::exchange::inbound {

// The cloud's review outcome of one catalog or recipe suggestion made at the edge.
struct ProposalFeedback {
  std::string ID;
  std::string SuggestionID;
  std::string Status;
  std::string ReviewComment;
  std::string ReviewedByEmployeeID;
};

struct ApplyMasterDataCommand {
  shared::CommandMeta CommandMeta;
  std::string RestaurantID;  // the package restaurant, as received
  std::string StreamName;
  std::string SyncMode;
  std::string FullSnapshotReason;
  std::string CheckpointToken;
  std::string PackageID;
  std::string PayloadSHA256;
  std::string CanonicalSHA256;
  std::string PayloadJSON;  // the package payload exactly as received
  // The payload size a pushed package states ("payload_size_bytes"); a package of the exchange states
  // its size beside the payload, so only the push routes read this.
  std::int64_t PayloadSizeBytes = 0;
  std::int64_t CloudVersion = 0;
  std::string CloudUpdatedAt;

  std::vector<reference::Restaurant> Restaurants;
  std::vector<terminal::Device> Devices;
  std::vector<staff::Role> Roles;
  std::vector<staff::Employee> Employees;
  std::vector<topology::FloorPlan> FloorPlans;
  std::vector<topology::Table> Tables;
  std::vector<topology::RestaurantSection> RestaurantSections;
  std::vector<topology::SalesPoint> SalesPoints;
  std::vector<catalog::CatalogItem> CatalogItems;
  std::vector<catalog::CatalogFolder> Folders;
  std::vector<catalog::FolderParameter> FolderParameters;
  std::vector<catalog::CatalogTag> Tags;
  std::vector<catalog::CatalogItemTag> ItemTags;
  std::vector<modifier::ModifierGroup> ModifierGroups;
  std::vector<modifier::ModifierOption> ModifierOptions;
  std::vector<modifier::ModifierGroupBinding> ModifierBindings;
  std::vector<menu::MenuItemModifierGroup> MenuItemModifierGroups;
  std::vector<menu::MenuItem> MenuItems;
  std::vector<pricing::TaxProfile> TaxProfiles;
  std::vector<pricing::TaxRule> TaxRules;
  std::vector<pricing::ServiceChargeRule> ServiceChargeRules;
  std::vector<pricing::PricingPolicy> PricingPolicies;
  std::optional<pricing::domain::RestaurantDeliverySettings> DeliverySettings;
  std::vector<delivery::CancelReason> DeliveryCancelReasons;
  std::optional<deliveryprep::State> DeliveryPrepOverride;
  std::vector<delivery::NumberBlock> DeliveryNumberBlocks;
  std::vector<recipe::RecipeVersion> RecipeVersions;
  std::vector<recipe::RecipeLine> RecipeLines;
  std::vector<inventory::StopListEntry> StopLists;
  std::vector<inventory::WarehouseReference> Warehouses;
  std::vector<ProposalFeedback> CatalogSuggestions;
  std::vector<ProposalFeedback> RecipeSuggestions;
  std::vector<printing::Template> ReceiptTemplates;
  std::vector<printing::Printer> Printers;
  std::vector<payment::PaymentMethodRef> PaymentMethods;
  std::vector<reference::CurrencyProfile> Currencies;
  std::vector<inventory::SupplierRef> Suppliers;
};

}  // namespace norva::exchange::inbound
