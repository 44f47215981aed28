/*
 * Answers the mobile-access route: the session is checked first, then the request's local address
 * becomes an IP, and the document is built from a resolver snapshot, a relay snapshot and the
 * current time. Sources other than Auth may be absent, and defaults then take their place. The
 * handler keeps its own copy of the sources for as long as it is mounted.
 */
#include "backend/pos/api/mobile_access.h"

#include "backend/pos/api/conventions.h"
#include "backend/pos/api/responses.h"

namespace norva::posapi {

mobileaccess::IPAddr RequestLocalAddressSignal(const ApiRequest& req) {
  std::string_view addr = req.local_addr;
  // The last colon splits off the port, so an IPv6 host keeps its own colons: "[fe80::1]:80" gives
  // "[fe80::1]", then "fe80::1".
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view host = addr.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  std::optional<mobileaccess::IPAddr> ip = mobileaccess::IPAddr::Parse(host);
  return ip ? ip->Unmap() : mobileaccess::IPAddr();
}

mobileaccess::MobileAccessDTO MobileAccessConfig(const Context& ctx, const MobileAccessSources& sources,
                                                 const mobileaccess::IPAddr& local_addr) {
  const Time now = sources.Clock ? sources.Clock->Now() : clock::SystemClock().Now();
  mobileaccess::Snapshot snapshot;
  snapshot.Status = std::string(mobileaccess::kStatusUnavailable);
  snapshot.Source = std::string(mobileaccess::kSourceAutoDetected);
  snapshot.ReasonCode = "not_refreshed";
  mobileaccess::RelaySnapshot relay;
  relay.Status = "planned";
  if (sources.MobileAccessResolver) snapshot = sources.MobileAccessResolver->Snapshot(ctx, local_addr);
  if (sources.CloudRelaySource) relay = sources.CloudRelaySource();
  return mobileaccess::BuildDTO(snapshot, relay, now);
}

Status MountMobileAccess(Handler& handler, MobileAccessSources sources) {
  if (!sources.Auth) return Fail(Error::New("the mobile-access document needs the Auth source"));
  handler.getMobileAccess = [sources = std::move(sources)](ApiResponseWriter& w, ApiRequest& req) {
    // A refused session returns here, before the resolver is asked.
    if (Status session = sources.Auth->GetSession(req.Ctx(), req.Header("X-Session-ID"), RequestNodeDeviceID(req),
                                                  RequestClientDeviceID(req));
        !session) {
      httpx::WriteError(w, session.error(), &req);
      return;
    }
    WriteOK(w, req, Result<mobileaccess::MobileAccessDTO>(MobileAccessConfig(req.Ctx(), sources, RequestLocalAddressSignal(req))));
  };
  return Ok();
}

}  // namespace norva::posapi
