#pragma once
// The composite repository: the one store object the runtime builds at start-up and service
// composition hands, narrowed, to every service. It holds the database handle and one slot per module
// store, each a piece of its own (slot.h, slots/); it forwards each module operation unchanged to the
// store in that slot (or answers with the not-configured error when the slot is empty), and runs with
// SQL of its own the master-data records of the pricing stream and the state hash and archive of each
// stream, work across the module stores. The outbox, notifications, exchange and ticket slots hold
// their stores over the composite's own handle from the start.
//
// Its own statements join the transaction the context carries, else run on the handle; times are
// written in the stored form and database errors become the shared kinds (store_support.h).

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "backend/delivery/domain/delivery.h"
#include "backend/exchange/domain/master_data.h"
#include "backend/storage/app/repository.h"
#include "backend/pos/store/service_interfaces.h"
#include "backend/pos/store/slot.h"
#include "common/platform/sqldb/sqldb.h"
#include "common/pricing/types.h"

// The slots, one piece each, in the composite's record order.
#include "backend/pos/store/slots/checkout.h"
#include "backend/pos/store/slots/auth.h"
#include "backend/pos/store/slots/cash.h"
#include "backend/pos/store/slots/catalog.h"
#include "backend/pos/store/slots/inventory.h"
#include "backend/pos/store/slots/kitchen.h"
#include "backend/pos/store/slots/menu.h"
#include "backend/pos/store/slots/modifier.h"
#include "backend/pos/store/slots/order.h"
#include "backend/pos/store/slots/payment.h"
#include "backend/pos/store/slots/pricing.h"
#include "backend/pos/store/slots/recipe.h"
#include "backend/pos/store/slots/reference.h"
#include "backend/pos/store/slots/staff.h"
#include "backend/pos/store/slots/terminal.h"
#include "backend/pos/store/slots/topology.h"
#include "backend/pos/store/slots/ticket.h"
#include "backend/pos/store/slots/checker.h"
#include "backend/pos/store/slots/delivery.h"
// Printing.
#include "backend/pos/store/slots/print.h"
// The local event journal, the producer sequence and the sync outbox.
#include "backend/pos/store/slots/outbox.h"
// The info-centre notifications.
#include "backend/pos/store/slots/notifications.h"
// The master-data sync state and package acknowledgements.
#include "backend/pos/store/slots/exchange.h"

namespace norva::posstore {

// Where the local event journal stands: its highest and lowest row numbers.
using LocalEventRevision = outbox::store::LocalEventRevision;

// One cloud_master_sync_state row, and the acknowledgement of an applied master-data package
// (exchange/domain/master_data.h, where the terminal services read them too).
using MasterDataSyncState = exchange::MasterDataSyncState;
using MasterDataPackageACK = exchange::MasterDataPackageACK;

// The composite: one piece per slot (slots/), then the operations it answers with SQL of its own.
class Repository : public CheckoutSlot,
                   public AuthSlot,
                   public CashSlot,
                   public CatalogSlot,
                   public InventorySlot,
                   public KitchenSlot,
                   public MenuSlot,
                   public ModifierSlot,
                   public OrderSlot,
                   public PaymentSlot,
                   public PricingSlot,
                   public RecipeSlot,
                   public ReferenceSlot,
                   public StaffSlot,
                   public TerminalSlot,
                   public TopologySlot,
                   public TicketSlot,
                   public CheckerSlot,
                   public DeliverySlot,
                   public PrintSlot,
                   public OutboxSlot,
                   public NotificationsSlot,
                   public ExchangeSlot,
                   public virtual ServiceInterfaces,
                   public virtual storage::Repository {
 public:
  // Every slot empty but, with a handle, the outbox, notifications, exchange and ticket slots (their
  // stores over the handle), then each option applied in the order given.
  Repository(std::shared_ptr<sqldb::Db> db, std::vector<Option> options);
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  // The forwarders of the slots over the data the composite always answered. Several service
  // interfaces declare each of their operations, so the composite names the forwarders here: a call
  // through the composite resolves to the slot's forwarder.
#define NORVA_SLOT_OP(R, Name, Params, Args) using OutboxSlot::Name;
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/outbox/store/operations.inc"
#define NORVA_SLOT_OP(R, Name, Params, Args) using NotificationsSlot::Name;
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/notifications/store/operations.inc"
#define NORVA_SLOT_OP(R, Name, Params, Args) using ExchangeSlot::Name;
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/exchange/store/operations.inc"
#define NORVA_SLOT_OP(R, Name, Params, Args) using TicketSlot::Name;
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/ticket/store/operations.inc"

  // --- cloud sync, inbound: the state hash and snapshot archive of each master-data stream (own SQL
  // and the module stores that hold the streams, masterdata_state_operations.cpp)
  // The state hash (64 lower-case hex) of the node's local copy of the stream, in the shape of its
  // package payload; an unknown stream hashes the empty projection.
  Result<std::string> MasterDataStateSHA256(const Context& ctx, std::string_view stream,
                                            std::string_view restaurant_id);
  // Retires the stream's rows whose cloud version differs from the snapshot's: entity rows are
  // deactivated and stamped with the synced time as deletion time, link rows deleted. Only the named
  // restaurant's rows are retired; the catalog's node-wide tables (folders, tags, items and their tag
  // links) only when the node serves that restaurant or has none recorded.
  Status ArchiveMissingMasterData(const Context& ctx, std::string_view stream, std::string_view restaurant_id,
                                  std::int64_t cloud_version, std::string_view synced_at);

  // --- cloud-owned pricing and delivery records of the "pricing_policy" stream (own SQL,
  // masterdata_records.cpp). Each inserts the record with the sync stamp or, for the id already
  // stored, overwrites it; cloud versions are not compared, and the first created_at stays.
  // Nothing is trimmed or checked here beyond the table's constraints.
  Status UpsertMasterTaxProfile(const Context& ctx, const pricing::TaxProfile& profile,
                                const exchange::MasterRecordSyncMeta& sync);
  // An empty calculation moment is stored "after_discounts_surcharges".
  Status UpsertMasterTaxRule(const Context& ctx, const pricing::TaxRule& rule,
                             const exchange::MasterRecordSyncMeta& sync);
  Status UpsertMasterServiceChargeRule(const Context& ctx, const pricing::ServiceChargeRule& rule,
                                       const exchange::MasterRecordSyncMeta& sync);
  Status UpsertMasterPricingPolicy(const Context& ctx, const pricing::PricingPolicy& policy,
                                   const exchange::MasterRecordSyncMeta& sync);
  // A code already used by another reason is kErrDuplicateResource.
  Status UpsertMasterDeliveryCancelReason(const Context& ctx, const delivery::CancelReason& reason,
                                          const exchange::MasterRecordSyncMeta& sync);
  // Inserts the block with its cursor at FromSeq; a stored block of the same id takes only the sync
  // stamp, and only while restaurant, node, period, range, configuration revision and template are
  // unchanged (its cursor, reset policy and low water stay). A block that differs is
  // "domain invariant violation: delivery number block <id> conflicts with the issued block", with
  // nothing written. Then the open number requests of the block's restaurant and node, of its period
  // or of none, based on a last number below the block's, are resolved at LastSyncedAt.
  Status UpsertMasterDeliveryNumberBlock(const Context& ctx, const delivery::NumberBlock& block,
                                         const exchange::MasterRecordSyncMeta& sync);

  // --- storage lifecycle: statistics, eligibility, export scope and the destructive apply (own SQL,
  // storage_lifecycle_operations.cpp)
  Result<storage::ArchiveExportCounts> ApplyStorageArchiveDestructive(const Context& ctx,
                                                                     std::string_view cutoff) override;
  Result<storage::ArchiveApplyRuntimeScope> BuildStorageArchiveApplyRuntimeScope(const Context& ctx,
                                                                                 std::string_view cutoff) override;
  Result<storage::ArchiveExportPlan> BuildStorageArchiveExportPlan(const Context& ctx, std::string_view cutoff) override;
  Result<storage::ArchiveExportScope> BuildStorageArchiveExportScope(const Context& ctx, std::string_view cutoff,
                                                                    const storage::ArchiveRowSink& sink) override;
  Result<storage::RetentionDryRunResult> DryRunStorageRetention(const Context& ctx, std::string_view cutoff) override;
  Result<storage::LifecycleStatus> GetStorageLifecycleStatus(const Context& ctx) override;
  Result<bool> StorageOrdersRemain(const Context& ctx, const std::vector<std::string>& order_ids) override;
  Result<std::string> StorageRestaurantBusinessDate(const Context& ctx, Time at) override;

 protected:
  // Called inside the apply's transaction after each of its delete statements (1 to
  // StorageArchiveApplyStatements()); an error rolls the apply back. Nothing by default; tests put
  // faults and leftovers here.
  virtual Status StorageArchiveApplyStep(const Context& ctx, int statement);
  // Called after each page of the archive export (1, 2, ...), once its connection is given back; an
  // error ends the export with it. Nothing by default; tests run statements between pages here.
  virtual Status StorageArchiveExportPage(const Context& ctx, int page);
  // Called after each part of the export's listing of the eligible orders (1, 2, ...), once its
  // connection is given back; an error ends the listing with it. Nothing by default.
  virtual Status StorageArchiveListingPart(const Context& ctx, int part);
  // At most this many rows in one page of the export (kExportPageRows; tests make pages smaller).
  virtual std::size_t exportPageRows() const { return kExportPageRows; }
  // The checks of one part of the export's listing of the eligible orders (kArchiveListingChecks;
  // tests make parts smaller).
  virtual std::size_t archiveListingChecks() const { return kArchiveListingChecks; }
  // The export's listing of the eligible orders: their ids in the order of the rule's one listing
  // statement, as a JSON array, read a part at a time on a connection given back between the parts.
  Result<std::string> listArchiveOrderIds(const Context& ctx, std::string_view cutoff);

 public:
  // The archive export reads its rows a page at a time, each page on a connection of its own that
  // goes back to the pool before the next, so that a long export never holds the database: at most
  // this many rows, or the row that reaches this many bytes of archive text.
  static constexpr std::size_t kExportPageRows = 256;
  static constexpr std::size_t kExportPageBytes = std::size_t{1} << 20;
  // Each part of the export's listing of the eligible orders reads the rule for this many checks.
  static constexpr std::size_t kArchiveListingChecks = 500;
  // The number of delete statements of the apply; the rule's listing of the eligible orders in one
  // statement (their ids in order, the cut-off as ?1), and one part of the export's listing of them
  // (the cut-off as ?1, the parts' checks from after the key ?2, ?3, ?4 up to the key ?5, ?6, ?7, a
  // check's key being its business date, close time and id); and the export's listing of one row set
  // by those orders (the row ids in archive order, the order ids as a JSON array in ?1), for the tests
  // and benchmarks of their plans and steps.
  static int StorageArchiveApplyStatements();
  static std::string StorageArchiveOrdersListingStatement();
  static std::string StorageArchiveOrdersListingPartStatement();
  static std::string StorageArchiveRowidsStatement(std::string_view row_name);

 private:
  struct ScopedBoundaries {
    std::int64_t ActiveOrders = 0, OpenShifts = 0, OpenCashSessions = 0;
  };
  Result<storage::SQLiteDatabaseStats> sqliteDatabaseStats(const Context& ctx);
  Result<storage::TableCounts> storageTableCounts(const Context& ctx);
  // By the orders given as a JSON array of their ids, else by those of _tmp_eligible_order_ids.
  Result<std::int64_t> blockingOutboxMessagesForArchiveScope(const Context& ctx,
                                                             const std::string* given_orders = nullptr);
  Result<ScopedBoundaries> openOperationalBoundariesForArchiveScope(const Context& ctx, std::string_view cutoff);
  // By the orders given as a JSON array of their ids, else by those listed in _tmp_eligible_order_ids:
  // the archive counters (BlockingOutboxMessages left 0); with tables, also the rows of each table that
  // has any, in the archive's table order; with retention, the retention counters from the same counts.
  Result<storage::ArchiveExportCounts> archiveEligibleCounts(const Context& ctx, const std::string* given_orders,
                                                             std::vector<storage::ArchiveTableRowCount>* tables,
                                                             storage::RetentionEligibleCounts* retention);
  // The closed orders before the cut-off that stay, by reason, against the orders given or listed as
  // for archiveEligibleCounts.
  Result<std::vector<storage::ArchiveHeldOrders>> heldOrdersForArchiveScope(const Context& ctx, std::string_view cutoff,
                                                                            const std::string* given_orders);
  // The work with the eligible orders of the cut-off listed once: inside the caller's transaction in
  // _tmp_eligible_order_ids (given_orders null), else by the export's listing in parts, given to the
  // work as the JSON array of their ids, with a context whose statements each take the pool's
  // connection by themselves.
  Status withListedArchiveOrders(const Context& ctx, std::string_view cutoff,
                                 const std::function<Status(const Context&, const std::string* given_orders)>& work);
  Result<storage::ArchiveSourceMetadata> storageArchiveSourceMetadata(const Context& ctx);
  Status ensureStorageArchiveDestructiveSafety(const Context& ctx, std::string_view cutoff);
  Status listStorageArchiveOrders(const Context& ctx, std::string_view cutoff);
  Status deleteStorageArchiveScope(const Context& ctx, std::string_view cutoff);
  Status reportCompactionAfterStorageApply(const Context& ctx);
  // The export's pieces: the rowids a statement lists for the eligible orders, how one set's rows are
  // read (ExportRowReads, in storage_lifecycle_operations.cpp), and one page of rows by rowid from next
  // on, advancing next past the rows read.
  struct ExportRowReads;
  Status forEachRowid(const Context& ctx, const std::string& sql, const std::string& orders,
                      std::vector<std::int64_t>& out);
  Result<ExportRowReads> exportRowReads(const Context& ctx, std::string_view table, std::string row_statement);
  Status exportPage(const Context& ctx, ExportRowReads& reads, const std::vector<std::int64_t>& rowids,
                    std::size_t& next, const std::function<Status(std::string&)>& visit);
  Result<std::string> mainDatabasePath(const Context& ctx);

  // The statement runner and the query runner for one statement: the context's transaction, else
  // the handle.
  sqldb::Runner& execer(const Context& ctx) const;
  sqldb::Runner& queryer(const Context& ctx) const;

  const std::shared_ptr<sqldb::Db> db_;
};

static_assert(std::is_base_of_v<shared::OutboxServiceRepository, Repository>);
static_assert(std::is_base_of_v<shared::OutboxSet, Repository>);
static_assert(std::is_base_of_v<auth::app::Repository, Repository>);
static_assert(std::is_base_of_v<reference::app::Repository, Repository>);
static_assert(std::is_base_of_v<topology::app::Repository, Repository>);
static_assert(std::is_base_of_v<catalog::app::Repository, Repository>);
static_assert(std::is_base_of_v<staff::app::ShiftRepository, Repository>);
static_assert(std::is_base_of_v<notifications::app::Repository, Repository>);
// Printing.
static_assert(std::is_base_of_v<printing::app::Repository, Repository>);
// Cash sessions.
static_assert(std::is_base_of_v<cash::app::Repository, Repository>);
// Delivery.
static_assert(std::is_base_of_v<delivery::app::Repository, Repository>);

// The composite over the handle: every slot empty but, with a handle, the outbox, notifications,
// exchange and ticket slots (their stores over the handle), then each option applied in the order
// given.
std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db, std::vector<Option> options);
template <class... Options>
requires(std::convertible_to<Options, Option>&&...) std::shared_ptr<Repository> NewRepository(
    std::shared_ptr<sqldb::Db> db, Options&&... options) {
  return NewRepository(std::move(db), std::vector<Option>{Option(std::forward<Options>(options))...});
}

}  // namespace norva::posstore
