/*
 * Builds transport settings from the struct's default limits, varying only the proxy choice.
 */
#include "backend/platform/http/outbound.h"

namespace norva::httpx {

OutboundTransport NewOutboundTransport(bool use_environment_proxy) {
  OutboundTransport transport;
  transport.use_environment_proxy = use_environment_proxy;
  return transport;
}

}  // namespace norva::httpx
