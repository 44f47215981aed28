/*
 * Collects the start-up answer in two stages: what is known at once, then the two readiness flags,
 * which are looked up only for a paired node whose bootstrap does not hold them back, so an
 * unpaired node costs no list reads.
 */
#include "backend/terminal/app/startup_status.h"

#include <algorithm>

#include "common/platform/base/strings.h"

namespace norva::terminal::app {

Result<StartupStatus> GetStartupStatus(const Context& ctx, const StartupStatusInputs& in) {
  StartupStatus status;
  if (in.SessionEpoch) status.SessionEpoch = in.SessionEpoch();
  status.Build = buildinfo::Current();
  status.EdgeVersion = in.EdgeVersion;
  if (in.CloudVersion) status.CloudVersion = std::string(TrimSpace(in.CloudVersion()));

  NORVA_TRY(PairingStatus pairing, in.Devices->GetPairingStatus(ctx));
  status.Paired = pairing.Paired;
  status.NodeDeviceID = pairing.NodeDeviceID;
  status.RestaurantID = pairing.RestaurantID;

  bool evaluate = status.Paired && !TrimSpace(status.RestaurantID).empty();
  if (in.Provisioning != nullptr) {
    // A failed read here is not an error of the start-up status; the origin just stays empty.
    if (auto view = in.Provisioning->GetStatus(ctx); view && in.OriginOf) {
      status.CloudOrigin = in.OriginOf(view->CloudURL).value_or("");
    }
    // Readiness waits for the bootstrap of a node provisioned through the cloud.
    auto row = in.Provisioning->GetEdgeProvisioningState(ctx);
    // Only a readable row with a cloud URL and no verified bootstrap switches evaluation off; an
    // unreadable row counts as local pairing.
    evaluate = evaluate && (!row || TrimSpace(row->CloudURL).empty() || row->BootstrapVerified);
  }
  if (!evaluate) return status;

  auto points = in.Reader->ListSalesPoints(ctx, status.RestaurantID);
  if (!points) return Fail(points.error());
  auto employees = in.Reader->ListEmployeesByRestaurant(ctx, status.RestaurantID);
  if (!employees) return Fail(employees.error());
  status.SalesPointReady = std::any_of(points->begin(), points->end(), [&](const topology::SalesPoint& p) {
    return p.IsActive && TrimSpace(p.EdgeNodeDeviceID) == status.NodeDeviceID;
  });
  // One active employee with a PIN hash is enough; an empty list gives false.
  status.EmployeesReady = std::any_of(employees->begin(), employees->end(), [](const staff::Employee& e) {
    return e.Active && !TrimSpace(e.PINHash).empty();
  });
  return status;
}

}  // namespace norva::terminal::app
