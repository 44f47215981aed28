#pragma once
// Service composition: the one place where the back-end's application services are made and
// connected. Build fills each service with the composite repository narrowed to the service's own
// repository interface, the transaction manager, the identifier generator, the clock, the other
// services it calls and the runtime's settings, and returns the record of wired services.

#include "backend/delivery/app/checkpoints.h"
#include "backend/delivery/app/manual_projection.h"
#include "backend/delivery/app/service.h"
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/auth/app/service.h"
#include "backend/cash/app/service.h"
#include "backend/catalog/app/service.h"
#include "backend/commandkit/operator_session.h"
#include "backend/exchange/cloudgateway/gateway.h"
#include "backend/exchange/coordinator/coordinator.h"
#include "backend/outbox/outbox_repository.h"
#include "backend/inventory/app/service.h"
#include "backend/kitchen/app/service.h"
#include "backend/menu/app/service.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/outbox/app/outbox_service.h"
#include "backend/platform/tx/tx.h"
#include "backend/pos/api/event_streams.h"
#include "backend/pos/api/readers.h"
#include "backend/pos/mobileaccess/resolver.h"
#include "backend/pos/store/repository.h"
#include "backend/printing/adapterhost/print_client.h"
#include "backend/printing/app/service.h"
#include "backend/terminal/app/provisioning.h"
#include "backend/terminal/app/startup_status.h"
#include "backend/staff/app/shift_service.h"
#include "backend/notifications/app/service.h"
#include "backend/reference/app/service.h"
#include "backend/sales/order/app/service.h"
#include "backend/sales/pricing/app/service.h"
#include "backend/topology/app/service.h"
// Checkout, payments and financial operations.
#include "backend/payment/app/service.h"
#include "backend/sales/checkout/app/service.h"
#include "backend/sales/checkout/precheck/service.h"
#include "backend/platform/sqlite/driver.h"
#include "common/platform/sqlitebackup/outcomes.h"
#include "common/platform/sqldb/sqldb.h"
// Cloud sync, inbound.
#include "backend/exchange/apply/service.h"
// Tickets and the entrance checker.
#include "backend/ticket/app/service.h"
#include "backend/ticket/checker/app/service.h"

#include "backend/storage/app/service.h"

namespace norva::delivery::app {
class DeliveryAmendExecutor;
}  // namespace norva::delivery::app

namespace norva::composition {

// Told each named backup's outcome (the runtime's ledger and telemetry).
using NamedBackupOutcomeFunc = std::function<void(const Context&, const sqlitebackup::NamedBackupOutcome&)>;

// The runtime's settings and hooks for Build; the runtime starts from an empty record.
struct BuildOptions {
  // The product version.
  std::string ModuleVersion;
  // LAN address recommendations for mobile access; may be null.
  std::shared_ptr<mobileaccess::Resolver> MobileAccessResolver;
  // Terminal provisioning: the configured cloud base URL (may be empty), the cloud client (may be
  // null), whether plain-http cloud URLs are allowed (development only), the persister of a cloud URL
  // taken from an assignment (may be empty) and the provisioning logger (null: the process logger).
  std::string CloudURL;
  std::shared_ptr<terminal::app::CloudClient> CloudClient;
  bool AllowInsecureCloudHTTP = false;
  terminal::app::PersistCloudURLFunc PersistCloudURL;
  std::shared_ptr<logging::Logger> ProvisioningLogger;
  // The cloud's version as last reported by the exchange; may be empty.
  std::function<std::string()> CloudVersion;
  // Printing: the printer adapter link's client slot; null while no adapter client is configured
  // (every USB or Windows-queue print then fails "agent_offline", as do discovery and binding).
  std::shared_ptr<adapterhost::AdapterClient> AdapterClient;
  // Cloud sync: the package step of the exchange coordinator (verification, application and
  // acknowledgement of the master-data packages an exchange brings back). Null: the back-end's own
  // package intake over the inbound master-data service.
  std::shared_ptr<exchange::coordinator::CloudPackageStep> CloudPackages;
  // Cloud sync, inbound: the named database backup taken before a full snapshot is applied; may be
  // empty (no backup).
  exchange::apply::BackupFunc BackupBeforeFullSnapshot;
  // Checkout: how long a capture that closed a check waits for the check's print confirmation
  // (POS_PRINT_CONFIRMATION_WAIT_SECONDS).
  std::chrono::milliseconds PrintConfirmationWait{std::chrono::seconds(3)};
  // Kitchen: the largest preparation-time change of a recipe suggestion in minutes; below 1 means 120.
  std::int64_t RecipeSuggestionMaxPrepTimeDeltaMinutes = 0;
  // Cash sessions: the backup written after each committed close (NewCashSessionBackupFunc); may be
  // empty, and a close then writes none.
  cash::app::CashSessionBackupFunc CashSessionBackup;
  // The runtime's record of the named backups' outcomes, shown by the storage status; may be null.
  std::shared_ptr<const sqlitebackup::NamedBackupLedger> NamedBackups;
  // Data archive and retention: the archive folder (POS_SQLITE_ARCHIVE_DIR, else "archives" beside the
  // database file); blank means "archives" in the working folder.
  std::string ArchiveDir;
  // Delivery: the spacing of repeated number-block requests; zero keeps the service's 600 seconds.
  Duration DeliveryNumberRequestRetry = Duration::zero();
};

// The wired services, shared by every request and worker; never changed after start-up.
struct Deps {
  std::shared_ptr<posstore::Repository> Repo;
  std::shared_ptr<tx::Manager> TX;
  std::shared_ptr<idgen::Generator> IDs;
  std::shared_ptr<const clock::Clock> Clock;
  // The composite narrowed to the local event journal.
  std::shared_ptr<exchange::LocalEventRepository> LocalEvents;
  std::shared_ptr<shared::OutboxService> Outbox;
  std::shared_ptr<auth::app::Service> Auth;
  // This run's operator-session policy (the auth service's epoch on the clock above), as every service
  // that checks sessions has it.
  shared::SessionPolicy Sessions;
  // Local pairing and cloud provisioning of this node.
  std::shared_ptr<terminal::app::DeviceService> Devices;
  std::shared_ptr<terminal::app::Service> Provisioning;
  std::function<std::string()> CloudVersion;
  std::shared_ptr<staff::app::ShiftService> Shifts;
  // The info centre of this node.
  std::shared_ptr<notifications::app::Service> Notifications;
  // The site's master data as operators read it.
  std::shared_ptr<reference::app::Service> Restaurants;
  std::shared_ptr<topology::app::Service> Topology;
  std::shared_ptr<catalog::app::Service> Catalog;
  // The menu, and the stop list, warehouses and suppliers.
  std::shared_ptr<menu::app::Service> Menu;
  std::shared_ptr<inventory::app::Service> Inventory;
  // Orders and pricing. Their ports stay unattached until their subsystems are built: the kitchen
  // printer (print queue), the guest profile resolver and the delivery projection sinks.
  std::shared_ptr<order::app::Service> Orders;
  std::shared_ptr<pricing::app::Service> Pricing;
  std::string ModuleVersion;
  std::shared_ptr<mobileaccess::Resolver> MobileAccessResolver;
  // Printing: the print queue, the site's printers and routes, the print worker's steps.
  std::shared_ptr<printing::app::Service> Prints;
  // Cloud sync: the coordinator handed to the sync sender as its outbox service, and the provisioning
  // reads of the plugins' cloud gateways.
  std::shared_ptr<exchange::coordinator::Coordinator> SyncCoordinator;
  std::shared_ptr<exchange::cloudgateway::ProvisioningReader> CloudProvisioning;
  // Cloud sync, inbound: the master-data service behind package intake and the local push routes.
  std::shared_ptr<exchange::apply::Service> MasterSync;
  // Checkout, payments and financial operations: prechecks, the checkout (captures, checks, drafts)
  // and payments; a closing capture issues its tickets through Tickets. Left unattached until their
  // subsystems are built: the delivery projection sinks and the system precheck issuer.
  std::shared_ptr<checkout::precheck::Service> Prechecks;
  std::shared_ptr<checkout::app::Service> Checks;
  std::shared_ptr<payment::app::Service> Payments;
  // The one manager-PIN search (with its own PIN limiter) of every manager-approved order action.
  std::shared_ptr<auth::app::ManagerPinApprover> ManagerPins;
  // Kitchen: tickets, the order queue, the recipe view and change proposals.
  std::shared_ptr<kitchen::app::Service> Kitchen;
  // Cash sessions: opening, drawer events, the close summary and the close with its withdrawal; the
  // printing service queues each close's report.
  std::shared_ptr<cash::app::Service> Cash;
  // Tickets: the units of closed checks (issued by checkout, listed and reprinted for operators), and
  // the entrance checker that admits them.
  std::shared_ptr<ticket::app::Service> Tickets;
  std::shared_ptr<checker::app::Service> Checker;
  // Delivery: fulfilments and their state machine, cancel reasons, the preparation override and the
  // operator views, over the order service and the pricing service. The projection sinks and the
  // provider fact reader are left unattached until their subsystems are built.
  std::shared_ptr<delivery::app::Service> Delivery;
  // Delivery: the amend executor of provider amendments, for the amendment price routes; set by the
  // runtime over the delivery inbox after Build (null: those routes answer the state conflict).
  std::shared_ptr<delivery::app::DeliveryAmendExecutor> DeliveryAmend;
  // The one manual-order projection sink of the delivery, order, pricing, checkout and precheck
  // services; the current-checkpoint worker prices through it too.
  std::shared_ptr<delivery::app::DeliveryManualProjectionSink> ManualProjections;
  // The captures of current checkpoints of manual orders, run by the runtime's worker.
  std::shared_ptr<delivery::app::ManualCurrentCheckpointReconciler> ManualCheckpoints;
  // Data archive and retention: status, dry runs, archives of closed days and their apply.
  std::shared_ptr<storage::Service> Storage;
};

// Makes and connects the services. No I/O and no failure: it only allocates and connects.
std::shared_ptr<Deps> Build(std::shared_ptr<posstore::Repository> repository, std::shared_ptr<tx::Manager> tx,
                            std::shared_ptr<idgen::Generator> ids, std::shared_ptr<const clock::Clock> clock,
                            BuildOptions options);

// The after-close backup hook of the cash sessions: an online copy of the back-end database (path
// db_path) into backup_dir (blank: "backups" beside the database) with the label
// "backup_after_cash_session_close", the module "pos-backend" and the reason
// "cash_session_close:<session id>"; the call's error is the hook's. A null driver means the default.
// Each outcome is told to outcome when it is set.
cash::app::CashSessionBackupFunc NewCashSessionBackupFunc(std::shared_ptr<sqldb::Db> db, std::string db_path,
                                                          std::string backup_dir, const sqlitedriver::Driver* driver,
                                                          NamedBackupOutcomeFunc outcome = {});

// The order service as the delivery service's order port, as Build installs it. Both ports hold
// their service weakly (the sinks that use them are the services' own sinks): the caller keeps the
// service alive while the port is in use; after that a call fails.
std::shared_ptr<delivery::app::OrderPort> DeliveryOrderPortOf(std::shared_ptr<order::app::Service> orders);
// The pricing service as the delivery service's pricing port (the executors' and sinks' too).
std::shared_ptr<delivery::app::PricingPort> DeliveryPricingPortOf(std::shared_ptr<pricing::app::Service> pricing);

// The auth service's session read as the event streams and the mobile-access document need it.
std::shared_ptr<posapi::SessionReader> SessionReaderOf(const Deps& deps);
// What the event streams read, from the wired services and the composite; the delivery revision is
// the delivery service's worklist change marker.
posapi::EventStreamSources EventStreamSourcesOf(const Deps& deps);

// The start-up status of the node from the wired services (module version as edge version, the
// auth service's session epoch, the cloud origin of the provisioning row's URL).
Result<terminal::app::StartupStatus> GetStartupStatus(const Deps& deps, const Context& ctx);
// One pass of the provisioning worker: registers the node in "not_configured" and "error", polls the
// assignment in "pending_admin_approval", and only reads the status in any other state.
Result<terminal::ProvisioningStatusView> MaintainCloudProvisioning(const Deps& deps, const Context& ctx,
                                                                   std::string_view cloud_url,
                                                                   std::string_view display_name,
                                                                   std::string_view app_version);

}  // namespace norva::composition
