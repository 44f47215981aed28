/*
 * Wires the POS back-end's services into one Deps object over a single composite repository. Build
 * creates the services in dependency order, and where one module needs another it puts a small
 * adapter between them that forwards the call and, where the types differ, copies the fields
 * across. Links that run both ways are tied afterwards through With... setters, with weak
 * references in the delivery ports. The functions after Build work on a finished Deps: they supply
 * the event streams' sources, the startup status and the next step of cloud provisioning.
 * NewCashSessionBackupFunc stands apart and makes a database backup hook.
 */
#include "backend/pos/composition/composition.h"

#include "backend/commandkit/operator_session.h"
#include "backend/commandkit/service_deps.h"
#include "common/platform/base/strings.h"
#include "backend/platform/endpoint/endpoint.h"
#include "backend/printing/app/context_repository.h"
#include "backend/printing/app/senders.h"
#include "backend/sales/checkout/app/payment_port.h"
#include "backend/sales/checkout/app/system_precheck_port.h"
#include "backend/platform/sqlite/backup.h"
// Cloud sync, inbound.
#include "backend/exchange/apply/package_applier.h"
#include "backend/exchange/apply/store_repository.h"
#include "backend/exchange/packages/intake.h"

namespace norva::composition {

namespace composition_internal {

// Narrows the auth service to a plain session check for the API. The session that the service
// reads is dropped, and the caller learns just whether the read succeeded.
class AuthSessionReader final : public posapi::SessionReader {
 public:
  explicit AuthSessionReader(std::shared_ptr<auth::app::Service> auth) : auth_(std::move(auth)) {}
  Status GetSession(const Context& ctx, std::string_view session_id, std::string_view node_device_id,
                    std::string_view client_device_id) override {
    // All three ids go to the auth service, which does the checking; this adapter compares nothing
    // itself. On failure its error is passed on as it came, so callers can still tell one refusal
    // from another.
    auto read = auth_->GetSession(ctx, session_id, node_device_id, client_device_id);
    if (!read) return Fail(read.error());
    return Ok();
  }

 private:
  std::shared_ptr<auth::app::Service> auth_;
};

// The composite's own reads, in the shapes the streams compare.
class StreamReads final : public posapi::MasterDataSyncStateReader,
                          public posapi::NotificationRevisionReader,
                          public posapi::LocalEventRevisionReader {
 public:
  // One instance serves several stream sources at once, so the class holds a shared pointer to the
  // composite and keeps no state between calls.
  explicit StreamReads(std::shared_ptr<posstore::Repository> repo) : repo_(std::move(repo)) {}

  Result<std::vector<posapi::MasterDataSyncStateView>> ListMasterDataSyncStates(
      const Context& ctx, std::string_view node_device_id) override {
    // A repository error leaves the method here, so the conversion below works on a complete list.
    // A successful read without states gives an empty list, not an error.
    NORVA_TRY(std::vector<posstore::MasterDataSyncState> states, repo_->ListMasterDataSyncStates(ctx, node_device_id));
    std::vector<posapi::MasterDataSyncStateView> views;
    views.reserve(states.size());
    // The loop takes a mutable reference because the strings are moved out. That is fine since
    // states belongs to this call and is not read again. The views keep the repository's order.
    for (auto& st : states) {
      views.push_back(posapi::MasterDataSyncStateView{.StreamName = std::move(st.StreamName),
                                                      .LastCloudVersion = st.LastCloudVersion,
                                                      .CheckpointToken = std::move(st.CheckpointToken),
                                                      .LastAppliedAt = std::move(st.LastAppliedAt),
                                                      .Status = std::move(st.Status),
                                                      .UpdatedAt = std::move(st.UpdatedAt)});
    }
    return views;
  }

  // The notification service's StoreRevision: the trimmed node id, no session check.
  Result<std::string> StoreRevision(const Context& ctx, std::string_view node_device_id) override {
    // An id of " node-1 " is looked up as "node-1". EventStreamSourcesOf falls back on this read
    // when Deps has no notification service.
    return repo_->NotificationStoreRevision(ctx, TrimSpace(node_device_id));
  }

  Result<posapi::LocalEventRevision> LatestLocalEventRevision(const Context& ctx) override {
    // Both ends of the range are taken from one repository answer. Splitting this into two reads
    // would let Latest and Earliest describe different states of the event log.
    NORVA_TRY(posstore::LocalEventRevision revision, repo_->LatestLocalEventRevision(ctx));
    return posapi::LocalEventRevision{.Latest = revision.Latest, .Earliest = revision.Earliest};
  }

 private:
  std::shared_ptr<posstore::Repository> repo_;
};

// The UI stream's info-centre revision through the notification service.
class NotificationRevisions final : public posapi::NotificationRevisionReader {
 public:
  // EventStreamSourcesOf prefers this reader to StreamReads when the notification service is
  // wired. The shared pointer keeps that service alive for as long as a stream source holds the
  // reader.
  explicit NotificationRevisions(std::shared_ptr<notifications::app::Service> service)
      : service_(std::move(service)) {}
  Result<std::string> StoreRevision(const Context& ctx, std::string_view node_device_id) override {
    // The node id goes on as it came, without the trimming that StreamReads::StoreRevision does
    // before it asks the repository.
    return service_->StoreRevision(ctx, node_device_id);
  }

 private:
  std::shared_ptr<notifications::app::Service> service_;
};

// Printing: what the print contexts read, from the stores the composite holds; the reads of the
// documents whose stores are not built yet (menu categories) refuse as the composite's empty slots
// do, so such a document fails its
// print attempt ("PRINT_PAYLOAD_RENDER_FAILED") instead of printing anything made up.
class PrintContextReads final : public printing::app::PrintContextRepository {
 public:
  // Build passes this object to the printing service as its Documents setting. The methods either
  // hand the repository's answer straight on or copy selected fields into a printing::app::sources
  // type; for the latter, a field that a document newly needs has to be added both to that type
  // and to the copy here.
  explicit PrintContextReads(std::shared_ptr<posstore::Repository> repo) : repo_(std::move(repo)) {}

  Result<std::optional<reference::CurrencyProfile>> GetCurrencyProfile(const Context& ctx,
                                                                      std::string_view code) override {
    // The Result holds an optional, so a successful read may still carry no profile. That case is
    // passed on for the caller to handle and is not turned into an error here.
    return repo_->GetCurrencyProfile(ctx, code);
  }
  Result<reference::Restaurant> GetRestaurant(const Context& ctx, std::string_view id) override {
    return repo_->GetRestaurant(ctx, id);
  }
  Result<staff::Shift> GetShift(const Context& ctx, std::string_view id) override { return repo_->GetShift(ctx, id); }
  Result<staff::Employee> GetEmployee(const Context& ctx, std::string_view id) override {
    return repo_->GetEmployee(ctx, id);
  }
  Result<terminal::Device> GetDevice(const Context& ctx, std::string_view id) override { return repo_->GetDevice(ctx, id); }
  // Looks the session up by device; GetCashSession further down is the read for a session whose id
  // is already known.
  Result<cash::CashSession> GetOpenCashSessionByDevice(const Context& ctx, std::string_view device_id) override {
    return repo_->GetOpenCashSessionByDevice(ctx, device_id);
  }

  Result<printing::app::sources::Precheck> GetPrecheck(const Context& ctx, std::string_view id) override {
    // p is a local value, so its strings can be moved out. Of the snapshot just the text crosses
    // over, and printing gets no parsed form from here.
    NORVA_TRY(checkout::Precheck p, repo_->GetPrecheck(ctx, id));
    return printing::app::sources::Precheck{
        .ID = std::move(p.ID), .OrderID = std::move(p.OrderID), .Snapshot = std::move(p.Snapshot.Text)};
  }
  Result<printing::app::sources::Check> GetCheck(const Context& ctx, std::string_view id) override {
    // The cash session id and the shift sequence cross over with the check, so printing needs no
    // further read for those two values. The snapshot again goes as its text.
    NORVA_TRY(checkout::Check c, repo_->GetCheck(ctx, id));
    return printing::app::sources::Check{.ID = std::move(c.ID),
                                         .OrderID = std::move(c.OrderID),
                                         .CashSessionID = std::move(c.CashSessionID),
                                         .CashShiftSequence = c.CashShiftSequence,
                                         .Snapshot = std::move(c.Snapshot.Text)};
  }
  Result<printing::app::sources::Order> GetOrder(const Context& ctx, std::string_view id) override {
    // The order crosses over as ids alone, without its lines. Print code that needs line data
    // cannot get it through this read.
    NORVA_TRY(order::Order o, repo_->GetOrder(ctx, id));
    return printing::app::sources::Order{.ID = std::move(o.ID),
                                         .EdgeOrderID = std::move(o.EdgeOrderID),
                                         .RestaurantID = std::move(o.RestaurantID),
                                         .DeviceID = std::move(o.DeviceID),
                                         .ShiftID = std::move(o.ShiftID)};
  }
  // Cash sessions: the session and its close summary from the cash slot.
  Result<cash::CashSession> GetCashSession(const Context& ctx, std::string_view id) override {
    return repo_->GetCashSession(ctx, id);
  }
  Result<printing::app::sources::CashSessionCloseSummary> GetCashSessionCloseSummary(const Context& ctx,
                                                                                    std::string_view id) override {
    // The summary is handed on without a field copy, so a new summary field needs no change in
    // this adapter, unlike the mapped documents around it.
    return repo_->GetCashSessionCloseSummary(ctx, id);
  }
  Result<printing::app::sources::TicketUnit> GetTicketUnit(const Context& ctx, std::string_view id) override {
    NORVA_TRY(ticket::TicketUnit u, repo_->GetTicketUnit(ctx, id));
    // Designated initialisers must follow the declaration order of the target struct. A field left
    // out here still compiles and silently takes its default, so a field added to
    // sources::TicketUnit prints as blank or zero until it is copied here as well.
    return printing::app::sources::TicketUnit{.ID = std::move(u.ID),
                                              .TicketNumber = std::move(u.TicketNumber),
                                              .RestaurantID = std::move(u.RestaurantID),
                                              .CashSessionID = std::move(u.CashSessionID),
                                              .ShiftID = std::move(u.ShiftID),
                                              .CheckID = std::move(u.CheckID),
                                              .OrderLineID = std::move(u.OrderLineID),
                                              .MenuItemID = std::move(u.MenuItemID),
                                              .Name = std::move(u.Name),
                                              .SaleDateLocal = std::move(u.SaleDateLocal),
                                              .Timezone = std::move(u.Timezone),
                                              .ValidityMode = std::move(u.ValidityMode),
                                              .ValidityDateLocal = std::move(u.ValidityDateLocal),
                                              .CashShiftSequence = u.CashShiftSequence,
                                              .QRPayload = std::move(u.QRPayload),
                                              .CreatedAt = u.CreatedAt};
  }
  Result<printing::app::sources::KitchenTicket> GetKitchenTicket(const Context& ctx, std::string_view id) override {
    // StationRoutingKey and RestaurantSectionID are separate values and both are handed over; the
    // adapter does not choose a printer from them.
    NORVA_TRY(kitchen::Ticket t, repo_->GetKitchenTicket(ctx, id));
    return printing::app::sources::KitchenTicket{.ID = std::move(t.ID),
                                                 .OrderID = std::move(t.OrderID),
                                                 .TableName = std::move(t.TableName),
                                                 .Name = std::move(t.Name),
                                                 .Quantity = t.Quantity,
                                                 .StationRoutingKey = std::move(t.StationRoutingKey),
                                                 .RestaurantSectionID = std::move(t.RestaurantSectionID),
                                                 .Course = std::move(t.Course),
                                                 .Comment = std::move(t.Comment)};
  }
  Result<printing::app::sources::MenuItem> GetMenuItem(const Context& ctx, std::string_view id) override {
    // Price and Currency come from the same item read, so the amount keeps the currency it was
    // stored with. Taking one of them from elsewhere could pair an amount with the wrong currency.
    NORVA_TRY(menu::MenuItem item, repo_->GetMenuItem(ctx, id));
    return printing::app::sources::MenuItem{.ID = std::move(item.ID),
                                            .CategoryID = std::move(item.CategoryID),
                                            .Price = item.Price,
                                            .Currency = std::move(item.Currency)};
  }
 private:
  std::shared_ptr<posstore::Repository> repo_;
};

// Printing: the kitchen store's read of an order's new tickets and their sections, for the kitchen
// print jobs of an order.
class KitchenTicketSectionReads final : public printing::app::KitchenTicketSections {
 public:
  explicit KitchenTicketSectionReads(std::shared_ptr<posstore::Repository> repo) : repo_(std::move(repo)) {}
  Result<printing::app::KitchenTicketSectionMap> ListNewKitchenTicketSectionsByOrderID(
      const Context& ctx, std::string_view order_id) override {
    // The store's map is returned as it is. This reader looks tickets up by order id, while
    // PrintContextReads::GetKitchenTicket takes the id of one ticket; the printing service
    // receives the two as separate settings, Kitchen and Documents.
    return repo_->ListNewKitchenTicketSectionsByOrderID(ctx, order_id);
  }

 private:
  std::shared_ptr<posstore::Repository> repo_;
};

// Delivery: the worklist's change marker as the UI stream's delivery revision.
class DeliveryWorklistRevisions final : public posapi::DeliveryWorklistRevisionReader {
 public:
  explicit DeliveryWorklistRevisions(std::shared_ptr<delivery::app::Service> delivery)
      : delivery_(std::move(delivery)) {}
  // The marker is an opaque string here: it is neither parsed nor cached, so a stream that
  // compares two markers compares two fresh answers of the delivery service.
  Result<std::string> WorklistRevision(const Context& ctx) override { return delivery_->WorklistRevision(ctx); }

 private:
  std::shared_ptr<delivery::app::Service> delivery_;
};

// Delivery: the order and pricing services as the delivery service's ports. The manual projection
// sink reads orders through this port and is a sink of the order service in turn, so the port holds
// the service weakly (as the price port below does), which leaves no cycle of owners.
class DeliveryOrders final : public delivery::app::OrderPort {
 public:
  // The parameter is a weak_ptr, so the shared_ptr that DeliveryOrderPortOf passes in converts on
  // the way, and the port adds no owner. Somebody else, in Build the Deps object, must keep the
  // order service alive.
  explicit DeliveryOrders(std::weak_ptr<order::app::Service> orders) : orders_(std::move(orders)) {}
  Result<order::app::SystemDeliveryOrderResult> CreateSystemDeliveryOrder(
      const Context& ctx, order::app::CreateSystemDeliveryOrderCommand cmd) override {
    // The local shared_ptr keeps the order service alive until the call returns, even if its last
    // other owner lets go meanwhile. When the service is already gone, the error of service() is
    // returned and nothing is forwarded. The methods below follow the same pattern and a new one
    // must too: storing the locked pointer in a member would close the ownership cycle again.
    NORVA_TRY(std::shared_ptr<order::app::Service> orders, service());
    return orders->CreateSystemDeliveryOrder(ctx, std::move(cmd));
  }
  Result<order::Order> OpenFulfillmentOrder(const Context& ctx, order::app::OpenFulfillmentOrderInput input) override {
    NORVA_TRY(std::shared_ptr<order::app::Service> orders, service());
    return orders->OpenFulfillmentOrder(ctx, std::move(input));
  }
  Result<order::OrderLine> AddOrderLine(const Context& ctx, order::app::AddOrderLineCommand cmd) override {
    NORVA_TRY(std::shared_ptr<order::app::Service> orders, service());
    return orders->AddOrderLine(ctx, std::move(cmd));
  }
  Result<order::OrderGuest> SetOrderGuestProfile(const Context& ctx,
                                                 order::app::SetOrderGuestProfileCommand cmd) override {
    NORVA_TRY(std::shared_ptr<order::app::Service> orders, service());
    return orders->SetOrderGuestProfile(ctx, std::move(cmd));
  }
  Result<order::Order> HydrateOrder(const Context& ctx, std::string_view order_id) override {
    NORVA_TRY(std::shared_ptr<order::app::Service> orders, service());
    return orders->HydrateOrder(ctx, order_id);
  }
  Status ChangeSystemDeliveryQuantities(const Context& ctx, std::string_view order_id, std::string_view node_device_id,
                                        std::string_view command_id,
                                        const std::vector<order::app::SystemDeliveryQuantityChange>& changes) override {
    // The changes go over as one batch under one command_id, so the order service receives them as
    // a single command. Forwarding them one at a time would use the same command id for different
    // work.
    NORVA_TRY(std::shared_ptr<order::app::Service> orders, service());
    return orders->ChangeSystemDeliveryQuantities(ctx, order_id, node_device_id, command_id, changes);
  }
  Status ChangeSystemDeliveryLinePrices(const Context& ctx, std::string_view order_id, std::string_view node_device_id,
                                        std::string_view command_id,
                                        const std::vector<order::app::SystemDeliveryPriceChange>& changes) override {
    NORVA_TRY(std::shared_ptr<order::app::Service> orders, service());
    return orders->ChangeSystemDeliveryLinePrices(ctx, order_id, node_device_id, command_id, changes);
  }
  Result<std::vector<order::OrderLine>> ChangeSystemDeliveryBasketLines(
      const Context& ctx, std::string_view order_id, std::string_view node_device_id, std::string_view command_id,
      std::string_view integration_id, const std::vector<order::app::SystemDeliveryOrderLine>& add,
      const std::vector<std::string>& remove_line_ids) override {
    // Additions and removals stay in one call, so swapping a line reaches the order service as one
    // change: the new line in add and the old line's id in remove_line_ids, both under the same
    // command_id.
    NORVA_TRY(std::shared_ptr<order::app::Service> orders, service());
    return orders->ChangeSystemDeliveryBasketLines(ctx, order_id, node_device_id, command_id, integration_id, add,
                                                    remove_line_ids);
  }

 private:
  // Turns the weak reference into an owning one for the length of a call. lock() gives null once
  // the last owner has released the order service; that becomes an ordinary error here, so the
  // forwarding methods need no null test of their own.
  Result<std::shared_ptr<order::app::Service>> service() const {
    std::shared_ptr<order::app::Service> orders = orders_.lock();
    if (!orders) return Fail(Error::New("the order service has stopped"));
    return orders;
  }
  std::weak_ptr<order::app::Service> orders_;
};
// The pricing service as the delivery side's price calculator. The delivery projections priced
// through it are sinks of the pricing service in turn, so the port holds the service weakly: strong
// references both ways would keep both, and everything they hold, alive after the runtime has let
// go of them.
class DeliveryPricing final : public delivery::app::PricingPort {
 public:
  // As with DeliveryOrders, the shared_ptr given by the caller is reduced to a weak one on the way
  // in, so holding this port does not keep pricing alive.
  explicit DeliveryPricing(std::weak_ptr<pricing::app::Service> pricing) : pricing_(std::move(pricing)) {}
  Result<pricing::CalculationResult> CalculateOrderPricing(const Context& ctx, std::string_view order_id) override {
    // Locked for this call alone. A null result means that pricing has been released, and the
    // delivery side then gets an error in place of a price.
    std::shared_ptr<pricing::app::Service> pricing = pricing_.lock();
    if (!pricing) return Fail(Error::New("the pricing service has stopped"));
    return pricing->CalculateOrderPricing(ctx, order_id);
  }

 private:
  std::weak_ptr<pricing::app::Service> pricing_;
};

// Cash sessions: the printing service as the cash service's report enqueuer.
class CashReportPrints final : public cash::app::ReportEnqueuer {
 public:
  explicit CashReportPrints(std::shared_ptr<printing::app::Service> prints) : prints_(std::move(prints)) {}
  Status EnqueueCashSessionReport(const Context& ctx, const cash::app::CashSessionReportPrintInput& in) override {
    // The two modules have their own input types, so the fields are copied by name. Now is the
    // cash service's time; passing it on ties the report to the time of the close and not to a
    // later clock reading.
    return prints_->EnqueueCashSessionReport(
        ctx, printing::app::CashSessionReportPrintInput{
                 .RestaurantID = in.RestaurantID, .CashSessionID = in.CashSessionID, .Now = in.Now});
  }

 private:
  std::shared_ptr<printing::app::Service> prints_;
};

// Tickets: the printing service as the ticket service's reprint queue.
class TicketReprintPrints final : public ticket::app::PrintEnqueuer {
 public:
  explicit TicketReprintPrints(std::shared_ptr<printing::app::Service> prints) : prints_(std::move(prints)) {}
  Status EnqueueTicketReprint(const Context& ctx, const ticket::app::TicketReprintPrintInput& in) override {
    // The field names match on both sides, yet the types are unrelated. A field added to the
    // ticket service's input is not carried to the print queue until it is named here too.
    return prints_->EnqueueTicketReprint(ctx, printing::app::TicketReprintPrintInput{.RestaurantID = in.RestaurantID,
                                                                                    .TicketID = in.TicketID,
                                                                                    .SalesPointID = in.SalesPointID,
                                                                                    .CommandID = in.CommandID,
                                                                                    .Now = in.Now});
  }

 private:
  std::shared_ptr<printing::app::Service> prints_;
};

// Checkout: the ticket service as the closing capture's ticket issuer.
class CheckoutTickets final : public checkout::app::TicketIssuer {
 public:
  explicit CheckoutTickets(std::shared_ptr<ticket::app::Service> tickets) : tickets_(std::move(tickets)) {}
  Result<std::vector<checkout::app::IssuedTicket>> IssueForClosedCheck(
      const Context& ctx, const checkout::app::TicketIssueInput& in) override {
    // A failure to issue returns here before anything is converted, so the closing capture gets
    // the error and no partial list. SaleDate becomes SaleDateLocal on the ticket side; the other
    // fields keep their names.
    NORVA_TRY(std::vector<ticket::TicketUnit> units,
              tickets_->IssueForClosedCheck(ctx, ticket::app::IssueInput{.Meta = in.Meta,
                                                                         .RestaurantID = in.RestaurantID,
                                                                         .DeviceID = in.DeviceID,
                                                                         .CashSessionID = in.CashSessionID,
                                                                         .ShiftID = in.ShiftID,
                                                                         .CheckID = in.CheckID,
                                                                         .OrderID = in.OrderID,
                                                                         .SaleDateLocal = in.SaleDate,
                                                                         .Timezone = in.Timezone,
                                                                         .Now = in.Now}));
    std::vector<checkout::app::IssuedTicket> issued;
    issued.reserve(units.size());
    // Checkout gets the ids alone, in the order the ticket service returned them. When no tickets
    // were issued, units is empty and the method succeeds with an empty list.
    for (ticket::TicketUnit& u : units) issued.push_back(checkout::app::IssuedTicket{.ID = std::move(u.ID)});
    return issued;
  }

 private:
  std::shared_ptr<ticket::app::Service> tickets_;
};

// Cloud sync: terminal provisioning as the exchange coordinator and the plugins' gateways read it.
class SyncProvisioning final : public exchange::coordinator::ProvisioningCoordinator,
                               public exchange::cloudgateway::ProvisioningReader {
 public:
  // One object fills two roles in Build: the coordinator gets it as its provisioning port, and
  // Deps keeps it as CloudProvisioning. Both therefore talk to the same terminal service.
  explicit SyncProvisioning(std::shared_ptr<terminal::app::Service> service) : service_(std::move(service)) {}
  Status ApplyTerminalIdentity(const Context& ctx, const exchange::TerminalIdentity& identity) override {
    // The name, its version and the lifecycle state come from one identity and have to be passed
    // on together. Taking one of them from elsewhere could pair a name with a version it did not
    // come with.
    return service_->ApplyTerminalIdentity(ctx, identity.DisplayName, identity.DisplayNameVersion,
                                           identity.LifecycleState);
  }
  Status ConfirmBootstrapVerification(const Context& ctx) override {
    return service_->ConfirmBootstrapVerification(ctx);
  }
  Result<terminal::EdgeProvisioningState> GetEdgeProvisioningState(const Context& ctx) override {
    return service_->GetEdgeProvisioningState(ctx);
  }
  Result<terminal::ProvisioningStatusView> GetStatus(const Context& ctx) override { return service_->GetStatus(ctx); }
  Result<terminal::ProvisioningStatusView> PollAssignment(const Context& ctx) override {
    return service_->PollAssignment(ctx);
  }

 private:
  std::shared_ptr<terminal::app::Service> service_;
};

// Cloud sync, inbound: terminal provisioning as package intake reads it (the paired identity) and
// asks it to complete a pairing once master data has arrived.
class IntakeProvisioning final : public exchange::packages::IntakeProvisioning {
 public:
  // A narrower adapter over the same service that SyncProvisioning wraps. Package intake can read
  // the provisioning state and ask for the pairing to be completed, but through this type it
  // cannot change the terminal's identity or poll for an assignment.
  explicit IntakeProvisioning(std::shared_ptr<terminal::app::Service> service) : service_(std::move(service)) {}
  Result<terminal::EdgeProvisioningState> GetEdgeProvisioningState(const Context& ctx) override {
    return service_->GetEdgeProvisioningState(ctx);
  }
  // Intake merely asks: whether the pairing can be completed at this point is left to the terminal
  // service, and its Status goes back unchanged.
  Status TryCompletePairing(const Context& ctx) override { return service_->TryCompletePairing(ctx); }

 private:
  std::shared_ptr<terminal::app::Service> service_;
};

// The composite's master-data bookkeeping as the coordinator reads and confirms it.
class SyncMasterData final : public exchange::coordinator::CoordinatorRepository {
 public:
  // Acknowledgements and sync states are read and confirmed through the same composite, so the
  // coordinator sees the bookkeeping that package intake and the master-data service work on.
  explicit SyncMasterData(std::shared_ptr<posstore::Repository> repo) : repo_(std::move(repo)) {}
  Status ConfirmMasterDataPackageACKs(const Context& ctx, const std::vector<std::string>& package_ids) override {
    return repo_->ConfirmMasterDataPackageACKs(ctx, package_ids);
  }
  Result<std::vector<exchange::MasterDataSyncState>> ListMasterDataSyncStates(
      const Context& ctx, std::string_view node_device_id) override {
    // No field copy happens here, whereas StreamReads::ListMasterDataSyncStates turns the answer
    // of the same repository call into the API's view type. A change to the stored state may
    // therefore need an edit there and none here.
    return repo_->ListMasterDataSyncStates(ctx, node_device_id);
  }
  Result<std::vector<exchange::MasterDataPackageACK>> ListPendingMasterDataPackageACKs(
      const Context& ctx, std::string_view node_device_id) override {
    // Reads the acknowledgements still to be sent for one node; ConfirmMasterDataPackageACKs above
    // is its counterpart and takes package ids, with no node id.
    return repo_->ListPendingMasterDataPackageACKs(ctx, node_device_id);
  }

 private:
  std::shared_ptr<posstore::Repository> repo_;
};

// The order service's kitchen prints, queued by the printing service.
class KitchenPrints final : public order::app::KitchenPrinter {
 public:
  explicit KitchenPrints(std::shared_ptr<printing::app::Service> prints) : prints_(std::move(prints)) {}
  Status EnqueueKitchenService(const Context& ctx, const order::app::KitchenPrintInput& in) override {
    // The section is settled before this call: SectionID arrives in the input and is copied
    // without a lookup. CheckoutPrints::EnqueueKitchenServiceForOrder is the other way in, and it
    // names an order instead of a ticket and a section.
    return prints_->EnqueueKitchenService(ctx, printing::app::KitchenPrintInput{.RestaurantID = in.RestaurantID,
                                                                               .KitchenTicketID = in.KitchenTicketID,
                                                                               .SectionID = in.SectionID,
                                                                               .Now = in.Now});
  }

 private:
  std::shared_ptr<printing::app::Service> prints_;
};

// Checkout: the print queue's success hook marks a check print-confirmed through the checkout store.
class CheckPrintMarks final : public printing::app::CheckPrintConfirmer {
 public:
  explicit CheckPrintMarks(std::shared_ptr<posstore::Repository> repo) : repo_(std::move(repo)) {}
  Result<bool> MarkCheckPrintConfirmedIfReady(const Context& ctx, std::string_view check_id, Time now) override {
    // The Result keeps two outcomes apart: false is a successful call whose answer is no, while a
    // store failure comes back as an error. The time is the caller's, not a clock read here.
    return repo_->MarkCheckPrintConfirmedIfReady(ctx, check_id, now);
  }

 private:
  std::shared_ptr<posstore::Repository> repo_;
};

// Checkout: the pricing service as the precheck and checkout services price an order.
class CheckoutPricing final : public checkout::precheck::PricingCalculator {
 public:
  // Holds pricing strongly, unlike DeliveryPricing. No cycle arises, because what Build gives the
  // pricing service does not lead back to this adapter or to the checkout services that own it. A
  // new sink on pricing that owned one of those services would change that.
  explicit CheckoutPricing(std::shared_ptr<pricing::app::Service> pricing) : pricing_(std::move(pricing)) {}
  Result<pricing::CalculationResult> CalculateOrderPricing(const Context& ctx, std::string_view order_id) override {
    return pricing_->CalculateOrderPricing(ctx, order_id);
  }

 private:
  std::shared_ptr<pricing::app::Service> pricing_;
};

// Checkout: the print queue as the precheck and checkout services queue their documents and retry a job.
class CheckoutPrints final : public checkout::precheck::PrintEnqueuer,
                             public checkout::app::PrintEnqueuer,
                             public checkout::app::PrintRetrier {
 public:
  // Build makes one of these and gives it to the precheck service as its printer and to the
  // checkout service both as printer and as retrier. Splitting the class would mean creating and
  // passing separate objects there.
  explicit CheckoutPrints(std::shared_ptr<printing::app::Service> prints) : prints_(std::move(prints)) {}
  Status EnqueueKitchenServiceForOrder(const Context& ctx, std::string_view restaurant_id, std::string_view order_id,
                                       Time now) override {
    // Names just the order. To find that order's new tickets and their sections, the printing
    // service has the KitchenTicketSectionReads that Build gave it.
    return prints_->EnqueueKitchenServiceForOrder(ctx, restaurant_id, order_id, now);
  }
  Status EnqueuePrecheck(const Context& ctx, const checkout::precheck::PrecheckPrintInput& in) override {
    // A first print carries the command's Meta, while the reprint below carries a CommandID
    // instead. The two inputs are separate types on both sides and have to stay apart here.
    return prints_->EnqueuePrecheck(ctx, printing::app::PrecheckPrintInput{.Meta = in.Meta,
                                                                          .RestaurantID = in.RestaurantID,
                                                                          .PrecheckID = in.PrecheckID,
                                                                          .SectionID = in.SectionID,
                                                                          .Now = in.Now});
  }
  Status EnqueuePrecheckReprint(const Context& ctx, const checkout::precheck::PrecheckReprintPrintInput& in) override {
    // No Meta goes along with a reprint. CommandID is what links the queued document to the
    // command that asked for it, so it must not be dropped from this copy.
    return prints_->EnqueuePrecheckReprint(ctx, printing::app::PrecheckReprintPrintInput{.RestaurantID = in.RestaurantID,
                                                                                        .PrecheckID = in.PrecheckID,
                                                                                        .SectionID = in.SectionID,
                                                                                        .CommandID = in.CommandID,
                                                                                        .Now = in.Now});
  }
  Status EnqueueForClosedCheck(const Context& ctx, const checkout::app::PrintInput& in) override {
    // The check id, the precheck id and the ticket ids reach the queue in one call. The input is
    // const, so the list of ticket ids is copied and the caller's own list stays as it was.
    return prints_->EnqueueForClosedCheck(ctx, printing::app::PrintInput{.Meta = in.Meta,
                                                                        .RestaurantID = in.RestaurantID,
                                                                        .CheckID = in.CheckID,
                                                                        .PrecheckID = in.PrecheckID,
                                                                        .SalesPointID = in.SalesPointID,
                                                                        .TicketIDs = in.TicketIDs,
                                                                        .Now = in.Now});
  }
  Status EnqueueCheckReprint(const Context& ctx, const checkout::app::CheckReprintPrintInput& in) override {
    // No ticket ids go along with a check reprint. Tickets are reprinted one by one through
    // TicketReprintPrints, with the ticket's own id.
    return prints_->EnqueueCheckReprint(ctx, printing::app::CheckReprintPrintInput{.RestaurantID = in.RestaurantID,
                                                                                  .CheckID = in.CheckID,
                                                                                  .SalesPointID = in.SalesPointID,
                                                                                  .CommandID = in.CommandID,
                                                                                  .Now = in.Now});
  }
  Result<printing::PrintJob> RetryPrintJobAsOperator(const Context& ctx, std::string_view job_id,
                                                     const shared::CommandMeta& meta) override {
    // Returns the job itself, where the enqueue methods above return a bare Status. The operator's
    // metadata has to go along because this adapter does no session check of its own.
    return prints_->RetryPrintJobAsOperator(ctx, job_id, meta);
  }

 private:
  std::shared_ptr<printing::app::Service> prints_;
};

// Checkout: the kitchen store's sections of an order's lines, read by the closing's CheckClosed event.
class CheckoutKitchenSections final : public checkout::app::KitchenSectionReader {
 public:
  explicit CheckoutKitchenSections(std::shared_ptr<posstore::Repository> repo) : repo_(std::move(repo)) {}
  Result<checkout::app::KitchenSectionMap> ListKitchenSectionsByOrderID(const Context& ctx,
                                                                        std::string_view order_id) override {
    // A store error returns here, so checkout can tell a failed read from an order without kitchen
    // sections, which gives an empty map.
    NORVA_TRY(auto sections, repo_->ListKitchenSectionsByOrderID(ctx, order_id));
    // The entries are copied through the iterator range because checkout has its own map type.
    // This relies on the store's entries being convertible to that map's entries; a change to
    // either type shows up here when compiling.
    return checkout::app::KitchenSectionMap(sections.begin(), sections.end());
  }

 private:
  std::shared_ptr<posstore::Repository> repo_;
};

}  // namespace composition_internal

namespace {

// The storage status's view of the runtime's named-backup ledger.
storage::NamedBackupStatusFunc NamedBackupStatusOf(std::shared_ptr<const sqlitebackup::NamedBackupLedger> ledger) {
  // The returned function shares ownership of the ledger, so it stays usable however long the
  // storage service keeps it. Nothing is read now: each call asks the ledger afresh, and backups
  // made after Build still show up in the status.
  return [ledger = std::move(ledger)] {
    // One summary feeds the whole status. Asking the ledger again for each field could mix counts
    // from before a backup with a last result from after it.
    const sqlitebackup::NamedBackupSummary summary = ledger->Summary();
    storage::NamedBackupStatus status{.Successes = summary.Successes, .Failures = summary.Failures};
    // With three successes and no failure so far, Successes is 3, the two success fields are
    // filled in, and the failure fields keep their defaults because LastFailure is absent.
    if (summary.LastSuccess) {
      status.LastSuccessAt = summary.LastSuccess->At;
      status.LastSuccessBackup = summary.LastSuccess->Backup;
    }
    // Tested apart from the success: the ledger can hold a last success and a last failure side by
    // side, and the status then shows both, each with its own time.
    if (summary.LastFailure) {
      status.LastFailureAt = summary.LastFailure->At;
      status.LastFailureBackup = summary.LastFailure->Backup;
      status.LastFailureError = summary.LastFailure->Error;
    }
    return status;
  };
}

}  // namespace

// Gives the delivery side an order port that does not own the order service. The caller has to
// keep a shared_ptr elsewhere; once the last one is gone, calls through the port fail with an
// error and do not crash.
std::shared_ptr<delivery::app::OrderPort> DeliveryOrderPortOf(std::shared_ptr<order::app::Service> orders) {
  return std::make_shared<composition_internal::DeliveryOrders>(std::move(orders));
}

// The pricing counterpart of DeliveryOrderPortOf, with the same rule: the port works for as long
// as another owner keeps the pricing service alive.
std::shared_ptr<delivery::app::PricingPort> DeliveryPricingPortOf(std::shared_ptr<pricing::app::Service> pricing) {
  return std::make_shared<composition_internal::DeliveryPricing>(std::move(pricing));
}

// Creates the services in dependency order and returns them in one Deps. A service that takes
// another at construction must come after it, since the deps fields are null until assigned and a
// null pointer would be copied into the adapter. Services that need each other are built first and
// linked with setters before the function returns, so callers do not see a half-linked graph. The
// options come by value because several of them are moved into the services.
std::shared_ptr<Deps> Build(std::shared_ptr<posstore::Repository> repository, std::shared_ptr<tx::Manager> tx,
                            std::shared_ptr<idgen::Generator> ids, std::shared_ptr<const clock::Clock> clock,
                            BuildOptions options) {
  auto deps = std::make_shared<Deps>();
  // The arguments are moved into deps first and are null from then on. Everything below must use
  // the deps fields and not the parameters.
  deps->Repo = std::move(repository);
  deps->TX = std::move(tx);
  deps->IDs = std::move(ids);
  deps->Clock = std::move(clock);
  // Every service gets the composite narrowed to its own repository and the other three.
  const shared::ServiceDeps<posstore::Repository> usual{deps->Repo, deps->TX, deps->IDs, deps->Clock};
  // The auth service fixes this run's session epoch; every service that checks operator sessions
  // compares with it, on the same clock.
  deps->Auth = auth::app::NewService(usual);
  // Auth has to exist before this line, because the epoch is read from it. The clock is the one
  // the services use, so session times are compared on a single time source.
  deps->Sessions = {.RuntimeSessionEpoch = deps->Auth->RuntimeSessionEpoch(), .Clock = deps->Clock};
  // Refers to the policy inside deps, already filled in by the line above. Passing it to a service
  // any earlier would hand over a policy without the epoch.
  const shared::SessionPolicy& sessions = deps->Sessions;
  deps->Outbox = std::make_shared<shared::OutboxService>(usual, sessions);
  // The composite itself serves as the local event source. EventStreamSourcesOf hands it to the
  // streams beside a revision reader over the same repository, so events and revisions come from
  // one store.
  deps->LocalEvents = deps->Repo;
  // Local pairing, and the cloud provisioning that pairs through it.
  deps->Devices = terminal::app::NewDeviceService(usual, sessions);
  // The device service is created first because the Pair callback captures its pointer. The
  // callback takes a shared_ptr to that one service and not deps: capturing deps would let
  // provisioning own the object that owns it, and neither would be released.
  deps->Provisioning = terminal::app::NewService(
      usual, terminal::app::ServiceSettings{
          .Cloud = options.CloudClient,
          .CloudURL = options.CloudURL,
          .Pair = [devices = deps->Devices](const Context& c, const terminal::app::PairEdgeNodeCommand& cmd) {
            return devices->PairEdgeNode(c, cmd);
          },
          .PersistCloudURL = options.PersistCloudURL,
          .Logger = options.ProvisioningLogger,
          .AllowInsecureHTTP = options.AllowInsecureCloudHTTP});
  deps->CloudVersion = options.CloudVersion;
  // This service and the four after it take nothing beyond the common dependencies and the session
  // policy. They may change places among themselves but must stay below the line that fills
  // deps->Sessions.
  deps->Shifts = staff::app::NewShiftService(usual, sessions);
  deps->Notifications = notifications::app::NewService(usual, sessions);
  deps->Restaurants = reference::app::NewService(usual, sessions);
  deps->Topology = topology::app::NewService(usual, sessions);
  deps->Catalog = catalog::app::NewService(usual, sessions);
  // Menu and inventory.
  deps->Menu = menu::app::NewService(usual, sessions);
  deps->Inventory = inventory::app::NewService(usual, sessions);
  // Orders and pricing (orders, which queue kitchen prints, come after printing).
  deps->Pricing = pricing::app::NewService(usual, sessions);
  // Printing: the adapter sender over the raw TCP sender, the print contexts over the composite.
  deps->Prints = printing::app::NewService(
      usual, printing::app::ServiceSettings{
                 .Sessions = sessions,
                 .PrintSender = printing::app::NewDefaultSender(deps->Repo, options.AdapterClient,
                                                                [clock = deps->Clock] { return clock->Now(); }),
                 .Kitchen = std::make_shared<composition_internal::KitchenTicketSectionReads>(deps->Repo),
                 .CheckPrints = std::make_shared<composition_internal::CheckPrintMarks>(deps->Repo),
                 .Documents = std::make_shared<composition_internal::PrintContextReads>(deps->Repo),
                 .Adapter = options.AdapterClient});
  // Kitchen: the recipe-suggestion limit of the settings, 120 when not positive.
  deps->Kitchen = kitchen::app::NewService(
      usual, sessions, kitchen::app::OptionsFromSetting(options.RecipeSuggestionMaxPrepTimeDeltaMinutes));
  // The kitchen printer is given at construction, so deps->Prints must be set by now; otherwise
  // KitchenPrints would keep a null pointer and the first kitchen print would dereference it.
  // Manager PINs and the manual projection sink follow later through setters, because they do not
  // exist yet.
  deps->Orders = order::app::NewService(
      usual, sessions,
      order::app::ServiceSettings{.Prints = std::make_shared<composition_internal::KitchenPrints>(deps->Prints)});
  // Tickets: issued inside checkout's closing capture, reprinted through the print queue; the entrance
  // checker admits them.
  deps->Tickets = ticket::app::NewService(
      usual, ticket::app::ServiceSettings{
                 .Sessions = sessions,
                 .Prints = std::make_shared<composition_internal::TicketReprintPrints>(deps->Prints)});
  // The checker gets no pointer to deps->Tickets. What it knows of tickets comes through the
  // composite repository that both services share.
  deps->Checker = checker::app::NewService(usual, checker::app::ServiceSettings{.Sessions = sessions});
  // Checkout, payments and financial operations: one manager-PIN search for every manager-approved
  // order action, the print queue for the documents (the ticket service issues the tickets), the
  // pricing service for the bills.
  {
    // One print adapter and one pricing adapter serve both the precheck and the checkout service.
    // The block limits these two names to the code that needs them; the services keep the objects
    // alive after it ends.
    auto checkout_prints = std::make_shared<composition_internal::CheckoutPrints>(deps->Prints);
    auto checkout_pricing = std::make_shared<composition_internal::CheckoutPricing>(deps->Pricing);
    // Created before Checks, which reaches it through PaymentServicePort. A null here would be
    // stored in that port without any complaint at this stage.
    deps->Payments = payment::app::NewService(usual, sessions);
    // One approver object is shared by the precheck, checkout, order and delivery services. Orders
    // was built earlier and gets it through a setter below, while the others take it in their
    // settings.
    deps->ManagerPins = std::make_shared<auth::app::ManagerPinApprover>();
    // Comes before Checks because the system precheck port attached to Checks further down wraps
    // this service. The link runs one way: Prechecks is given nothing that leads back to Checks.
    deps->Prechecks = checkout::precheck::NewService(
        usual, checkout::precheck::ServiceSettings{.Sessions = sessions,
                                                   .Pricing = checkout_pricing,
                                                   .Prints = checkout_prints,
                                                   .ManagerPins = deps->ManagerPins});
    // By now payments, pricing, tickets, printing and the manager-PIN approver all exist, as the
    // settings need them. OutcomeSignal() is called on deps->Prints right here, so checkout waits
    // on the outcomes of the same printing service that queues its documents, for as long as
    // PrintConfirmationWait allows.
    deps->Checks = checkout::app::NewService(
        usual, checkout::app::ServiceSettings{
                   .Sessions = sessions,
                   .Payments = std::make_shared<checkout::app::PaymentServicePort>(deps->Payments),
                   .Pricing = checkout_pricing,
                   .Tickets = std::make_shared<composition_internal::CheckoutTickets>(deps->Tickets),
                   .Prints = checkout_prints,
                   .PrintRetrier = checkout_prints,
                   .KitchenSections = std::make_shared<composition_internal::CheckoutKitchenSections>(deps->Repo),
                   .ManagerPins = deps->ManagerPins,
                   .PrintConfirmationWait = options.PrintConfirmationWait,
                   .PrintOutcomes = deps->Prints->OutcomeSignal()});
    // Provider payment facts issue the order's precheck through the precheck service. The system
    // financial projection sink belongs to delivery fulfilment and stays unattached until it exists.
    deps->Checks->WithSystemPrecheckIssuer(std::make_shared<checkout::app::SystemPrecheckPort>(deps->Prechecks));
  }
  // Orders: deleting an order asks the same manager-PIN search as checkout's manager-approved actions.
  deps->Orders->WithManagerPins(deps->ManagerPins);
  // Cash sessions: the printing service queues each close's report, the runtime's hook backs up after it.
  deps->Cash = cash::app::NewService(
      usual, cash::app::ServiceSettings{.Sessions = sessions,
                                        .Prints = std::make_shared<composition_internal::CashReportPrints>(deps->Prints),
                                        .BackupAfterClose = std::move(options.CashSessionBackup)});
  // Delivery: the order service and the pricing service as its ports, the outbox writer as the
  // publisher of provider operator facts and of preparation override changes.
  deps->Delivery = delivery::app::NewService(
      usual, delivery::app::ServiceSettings{
                 .Sessions = sessions,
                 .Orders = DeliveryOrderPortOf(deps->Orders),
                 .Pricing = std::make_shared<composition_internal::DeliveryPricing>(deps->Pricing),
                 .ManagerPins = deps->ManagerPins});
  // These parts are attached after construction but before deps is returned, so no caller meets a
  // delivery service without them. The publishers and the number request sink are built from the
  // repository, id generator and clock of this Deps, which keeps their records in the same store
  // as the services' own.
  deps->Delivery->WithOperatorFactsPublisher(delivery::app::NewOperatorFactsPublisher(deps->Repo, deps->IDs, deps->Clock))
      .WithPrepOverridePublisher(delivery::app::NewPrepOverridePublisher(deps->Repo, deps->IDs, deps->Clock))
      .WithNumberRequestSink(
          std::make_shared<delivery::app::DeliveryNumberRequestSink>(deps->Repo, deps->IDs, deps->Clock),
          options.DeliveryNumberRequestRetry);
  // Manual delivery orders: one projection sink for the five services that change them, and the only
  // courier port there is, which answers that no courier service is available.
  deps->ManualProjections = std::make_shared<delivery::app::DeliveryManualProjectionSink>(
      deps->Repo, deps->IDs, deps->Clock, DeliveryOrderPortOf(deps->Orders), DeliveryPricingPortOf(deps->Pricing));
  // The sink needs ports to Orders and Pricing, and both of those need the sink, so it cannot be
  // one of their constructor settings. The order is therefore services, ports, sink, and last the
  // setters on the services. A service left out of this group would change manual orders without
  // telling the projection.
  deps->Delivery->WithManualOrderProjectionSink(deps->ManualProjections)
      .WithCourierRequestPort(std::make_shared<delivery::app::UnavailableCourierRequestPort>());
  // Orders now owns the sink while the sink's port holds Orders weakly, and the same is true of
  // Pricing on the next line. With strong ports these two assignments would keep both services
  // alive for good.
  deps->Orders->WithManualOrderProjectionSink(deps->ManualProjections);
  deps->Pricing->WithManualOrderProjectionSink(deps->ManualProjections);
  deps->Checks->WithManualOrderProjectionSink(deps->ManualProjections);
  deps->Prechecks->WithManualOrderProjectionSink(deps->ManualProjections);
  // The reconciler works with the very sink the services use, not with one of its own, and reaches
  // orders through another weak port. It also gets the transaction manager, which the sink was not
  // given.
  deps->ManualCheckpoints = std::make_shared<delivery::app::ManualCurrentCheckpointReconciler>(
      deps->Repo, deps->TX, deps->IDs, deps->Clock, DeliveryOrderPortOf(deps->Orders), deps->ManualProjections);
  // Data archive and retention over the composite's storage lifecycle store.
  deps->Storage = storage::NewService(deps->Repo, deps->IDs, deps->Clock, sessions, std::move(options.ArchiveDir));
  // Without a ledger no status function is attached. With one, the pointer is copied into the
  // function, so the runtime goes on recording in the same ledger that the storage status reads.
  if (options.NamedBackups) deps->Storage->WithNamedBackupStatus(NamedBackupStatusOf(options.NamedBackups));
  // Moved out of options, so the field must not be read from there again; GetStartupStatus takes
  // the version from deps. Options needed more than once, such as AdapterClient, are copied
  // instead.
  deps->ModuleVersion = std::move(options.ModuleVersion);
  deps->MobileAccessResolver = std::move(options.MobileAccessResolver);
  // Cloud sync, inbound: the master-data service, and package intake as the coordinator's package
  // step unless the runtime gave one.
  deps->MasterSync = exchange::apply::NewService(
      shared::ServiceDeps<exchange::apply::Repository>{
          std::make_shared<exchange::apply::StoreRepository<posstore::Repository>>(deps->Repo), deps->TX, deps->IDs,
          deps->Clock},
      exchange::apply::ServiceSettings{.BackupBeforeFullSnapshot = std::move(options.BackupBeforeFullSnapshot)});
  // A package step supplied by the runtime wins, and the default intake is then not built at all.
  // The default is written back into options so that the coordinator below takes its package step
  // from one place in either case.
  if (!options.CloudPackages) {
    // Intake reads the paired identity through provisioning and applies packages through the
    // master-data service, so both must exist by now. It shares deps->MasterSync with the rest of
    // the program and does not create a second applier service.
    options.CloudPackages = exchange::packages::NewIntake(exchange::packages::Deps{
        .Repo = std::make_shared<exchange::packages::StoreIntakeRepository<posstore::Repository>>(deps->Repo),
        .Provisioning = std::make_shared<composition_internal::IntakeProvisioning>(deps->Provisioning),
        .Applier = std::make_shared<exchange::apply::PackageApplier>(deps->MasterSync),
        .IDs = deps->IDs,
        .Clock = deps->Clock});
  }
  // Cloud sync: the coordinator over the outbox service, provisioning and the master-data store.
  auto sync_provisioning = std::make_shared<composition_internal::SyncProvisioning>(deps->Provisioning);
  // Deps keeps the same adapter object that the coordinator receives below, so code that reads
  // provisioning through Deps and the coordinator see one terminal service.
  deps->CloudProvisioning = sync_provisioning;
  // Built last because it draws on the outbox, provisioning, the repository and the package step.
  // Moving CloudPackages hands over either the runtime's step or the default made above, and
  // options holds none afterwards.
  deps->SyncCoordinator = exchange::coordinator::NewCoordinator(
      exchange::coordinator::Deps{.Outbox = deps->Outbox,
                                  .Provisioning = sync_provisioning,
                                  .Repo = std::make_shared<composition_internal::SyncMasterData>(deps->Repo),
                                  .IDs = deps->IDs,
                                  .Clock = deps->Clock,
                                  .Packages = std::move(options.CloudPackages)});
  return deps;
}

// Makes the hook that backs up the database when a cash session closes. Nothing is written until
// the hook is called. It shares ownership of the database and owns the paths, but driver is a
// plain pointer that it does not own, so the driver must outlive the hook and its copies.
cash::app::CashSessionBackupFunc NewCashSessionBackupFunc(std::shared_ptr<sqldb::Db> db, std::string db_path,
                                                          std::string backup_dir, const sqlitedriver::Driver* driver,
                                                          NamedBackupOutcomeFunc outcome) {
  return [db = std::move(db), db_path = std::move(db_path), backup_dir = std::move(backup_dir), driver,
          outcome = std::move(outcome)](const Context& ctx, const cash::app::CashSessionBackupRequest& req) -> Status {
    // The last label names the session that caused the backup: session "cs-7" gives
    // "cash_session_close:cs-7". The outcome callback is copied and not moved, because the hook
    // can run once for each close and must keep its own.
    auto written = sqlite::BackupDatabase(ctx, *db, db_path, backup_dir, "backup_after_cash_session_close",
                                          "pos-backend", "", "", "cash_session_close:" + req.CashSessionID, driver,
                                          sqlite::BackupEnv{.outcome = outcome});
    // The caller learns success or failure alone. What the backup call returned on success is
    // dropped, and code that wants those details has to use the outcome callback.
    if (!written) return Fail(written.error());
    return Ok();
  };
}

// Makes a new adapter at each call. The adapters hold no state, and they share the auth service of
// deps, so the session epoch is the same for all of them.
std::shared_ptr<posapi::SessionReader> SessionReaderOf(const Deps& deps) {
  return std::make_shared<composition_internal::AuthSessionReader>(deps.Auth);
}

// Collects what the UI and event streams read. The sources hold shared pointers to the services
// they need and no reference to deps, so they remain usable after the caller has let go of it. The
// repository has to be set; the notification and delivery services may be absent.
posapi::EventStreamSources EventStreamSourcesOf(const Deps& deps) {
  // This one object becomes the master-data reader and the local event revision reader, and it is
  // also the starting choice for notification revisions.
  auto reads = std::make_shared<composition_internal::StreamReads>(deps.Repo);
  // The notification service's revision when it is wired, else the composite's own read of it.
  std::shared_ptr<posapi::NotificationRevisionReader> notification_revisions = reads;
  // The fallback has to be assigned before this test, so that the notification source is non-null
  // in both cases.
  if (deps.Notifications) {
    notification_revisions = std::make_shared<composition_internal::NotificationRevisions>(deps.Notifications);
  }
  // Stays null when there is no delivery service. Delivery has no fallback here, unlike
  // notifications, so whoever reads the sources must expect a null in this field.
  std::shared_ptr<posapi::DeliveryWorklistRevisionReader> delivery_revisions;
  if (deps.Delivery) {
    delivery_revisions = std::make_shared<composition_internal::DeliveryWorklistRevisions>(deps.Delivery);
  }
  return posapi::EventStreamSources{.Auth = SessionReaderOf(deps),
                                    .MasterData = reads,
                                    .Notifications = notification_revisions,
                                    .Delivery = std::move(delivery_revisions),
                                    .LocalEventRevision = reads,
                                    .LocalEvents = deps.LocalEvents,
                                    .Clock = nullptr};
}

// Gathers the startup status from the parts in deps. The services and the repository are lent as
// plain pointers, which are null for a part that is not set, so deps must stay alive until the
// call returns.
Result<terminal::app::StartupStatus> GetStartupStatus(const Deps& deps, const Context& ctx) {
  // Copied so that the epoch callback below holds its own reference to the auth service. The
  // callback then does not depend on deps, and it tests for null before it asks for the epoch.
  auto auth = deps.Auth;
  return terminal::app::GetStartupStatus(
      ctx, terminal::app::StartupStatusInputs{
               .Devices = deps.Devices.get(),
               .Provisioning = deps.Provisioning.get(),
               .Reader = deps.Repo.get(),
               .EdgeVersion = deps.ModuleVersion,
               .CloudVersion = deps.CloudVersion,
               .SessionEpoch = [auth] { return auth ? auth->RuntimeSessionEpoch() : std::string(); },
               .OriginOf = [](std::string_view url) { return endpoint::NormalizeHTTPOriginOrRaw(url); }});
}

// Moves cloud provisioning on by one step and returns the resulting view. It is meant to be called
// repeatedly: a terminal that is not configured registers on one call, and a later call that finds
// it awaiting approval polls for the assignment. The url, name and version matter just for
// registration. deps.Provisioning must be set, since it is used without a test.
Result<terminal::ProvisioningStatusView> MaintainCloudProvisioning(const Deps& deps, const Context& ctx,
                                                                   std::string_view cloud_url,
                                                                   std::string_view display_name,
                                                                   std::string_view app_version) {
  // The step depends on the status read now, not on one remembered from an earlier call. If the
  // read fails, its error is returned and neither a registration nor a poll is tried.
  NORVA_TRY(terminal::ProvisioningStatusView view, deps.Provisioning->GetStatus(ctx));
  // An earlier error is treated like a terminal that was never set up: both register again, so a
  // failed registration is retried on the next call without any reset in between.
  if (view.Status == terminal::kProvisioningError || view.Status == terminal::kProvisioningNotConfigured) {
    return deps.Provisioning->RegisterCloud(ctx, cloud_url, display_name, app_version);
  }
  if (view.Status == terminal::kProvisioningPendingAdminApproval) return deps.Provisioning->PollAssignment(ctx);
  // In the remaining states there is nothing to do, and the view just read is returned without a
  // further call to the provisioning service.
  return view;
}

}  // namespace norva::composition
