#pragma once
// The HTTP client of the cloud back office's device registration and assignment-status endpoints,
// over libcurl with the back-end's outbound transport. No request carries credentials.

#include <chrono>
#include <memory>

#include "backend/terminal/app/cloud_client.h"

namespace norva::terminal::cloudhttp {

struct ClientOptions {
  // Bound of one request; zero or less is 10 s.
  std::chrono::milliseconds Timeout{0};
  // Use a proxy from the environment (POS_HTTP_PROXY_FROM_ENV).
  bool ProxyFromEnvironment = false;
  // Accept "http" base URLs (development only); otherwise only "https".
  bool AllowInsecureHTTP = false;
};

std::shared_ptr<app::CloudClient> NewCloudClient(ClientOptions options);

}  // namespace norva::terminal::cloudhttp
