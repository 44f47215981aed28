#pragma once
// The runtime's side of the plugin host: the plugins to host, the host made from them, and the
// environment each plugin is opened with.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/exchange/cloudgateway/gateway.h"
#include "backend/exchange/httpclient/http_call.h"
#include "backend/platform/sqlite/driver.h"
#include "backend/plugins/edgeplugin/plugin.h"
#include "backend/plugins/host/host.h"
#include "common/platform/base/result.h"

namespace norva::edgeruntime {

// A plugin to host and the cloud path prefixes it may call.
struct PluginRegistration {
  std::shared_ptr<edgeplugin::Plugin> Plugin;
  std::vector<std::string> CloudPaths;
};

using pluginRegistrations = std::map<std::string, PluginRegistration, std::less<>>;

// The plugins compiled into this program, hosted when the start options name none.
std::vector<PluginRegistration> defaultPluginRegistrations();

struct pluginHostSetup {
  std::shared_ptr<pluginhost::Host> host;
  pluginRegistrations registrations;  // by plugin name
};

// The host over the registrations in order (the built-in list when none is given at all; an empty
// list means no plugins). Registrations without a plugin are skipped. Fails with the host's error.
Result<pluginHostSetup> newPluginHost(const std::optional<std::vector<PluginRegistration>>& registrations);

// What the runtime hands every plugin.
struct pluginEnvironment {
  std::string dataDir;    // the folder of the back-end's database file
  std::string backupDir;  // POS_SQLITE_BACKUP_DIR
  const sqlitedriver::Driver* driver = nullptr;
  std::string moduleVersion;
  // Cloud sync: what every plugin's cloud gateway reads the node's provisioning from (null: a node
  // that is not provisioned) and the one HTTP client all gateways share (null: one with the defaults).
  std::shared_ptr<exchange::cloudgateway::ProvisioningReader> provisioning;
  std::shared_ptr<exchange::httpcall::Client> cloudHTTP;

  // The environment of each plugin: the shared data folder, its own backup folder
  // "<backupDir>/plugins/<name>", the driver, the version, a cloud gateway limited to the prefixes of
  // its registration (none: every call is refused), the UTC clock and UUIDv7 identifiers.
  pluginhost::HostEnvironment hostFor(const pluginRegistrations& registrations) const;
};

// Cloud sync: the HTTP client the plugins' gateways share: 15 s per call, the proxy from the
// environment only with POS_HTTP_PROXY_FROM_ENV, plain http only with the development setting.
inline constexpr std::chrono::seconds kPluginCloudTimeout{15};
std::shared_ptr<exchange::httpcall::Client> newPluginCloudHTTP(bool proxy_from_environment, bool allow_insecure_http);

}  // namespace norva::edgeruntime
