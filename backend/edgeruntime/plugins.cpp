/*
 * Turns plugin registrations into a plugin host and into the environment a plugin is opened with.
 * newPluginHost also returns the registrations keyed by name, the map hostFor later searches for a
 * plugin's cloud prefixes.
 */
#include "backend/edgeruntime/plugins.h"

#include <chrono>
#include <filesystem>

#include "backend/platform/idgen/idgen.h"
#include "backend/plugins/guests/plugin.h"

namespace norva::edgeruntime {

// The guests plugin: a sync cycle every 30 s, change-feed pages of 200, its cloud calls under the
// guests prefix only.
std::vector<PluginRegistration> defaultPluginRegistrations() {
  return {{std::make_shared<guests::Plugin>(guests::Options{.SyncInterval = std::chrono::seconds(30), .PageSize = 200}),
           {std::string(guests::kCloudPrefix)}}};
}

Result<pluginHostSetup> newPluginHost(const std::optional<std::vector<PluginRegistration>>& registrations) {
  const std::vector<PluginRegistration> list = registrations ? *registrations : defaultPluginRegistrations();
  pluginHostSetup setup;
  std::vector<std::shared_ptr<edgeplugin::Plugin>> plugins;
  for (const PluginRegistration& registration : list) {
    if (!registration.Plugin) continue;
    // A second plugin of the same name replaces the first in this map, but both still go into the
    // vector, so the host sees the duplicate and can refuse it.
    setup.registrations[registration.Plugin->Name()] = registration;
    plugins.push_back(registration.Plugin);
  }
  NORVA_TRY(setup.host, pluginhost::New(std::move(plugins)));
  return setup;
}

std::shared_ptr<exchange::httpcall::Client> newPluginCloudHTTP(bool proxy_from_environment, bool allow_insecure_http) {
  return std::make_shared<exchange::httpcall::Client>(
      exchange::httpcall::Options{.Timeout = kPluginCloudTimeout,
                                  .Transport = httpx::NewOutboundTransport(proxy_from_environment),
                                  .AllowInsecureHTTP = allow_insecure_http});
}

pluginhost::HostEnvironment pluginEnvironment::hostFor(const pluginRegistrations& registrations) const {
  auto ids = std::make_shared<idgen::UUIDGenerator>();
  // Made once per hostFor call and shared by the environments it produces. The fallback client
  // ignores proxy variables and refuses plain http.
  auto http = cloudHTTP ? cloudHTTP : newPluginCloudHTTP(false, false);
  // Captures copies of the environment and the map, so the function may outlive both. The driver
  // stays a raw pointer, and its target must live on.
  return [env = *this, registrations, ids, http](std::string_view name) {
    edgeplugin::Host host;
    host.DataDir = env.dataDir;
    host.BackupDir = (std::filesystem::path(env.backupDir) / "plugins" / std::string(name)).string();
    host.SQLiteDriver = env.driver;
    host.ModuleVersion = env.moduleVersion;
    auto it = registrations.find(name);
    // A name without a registration is no error here: it gets an empty prefix list.
    host.Cloud = std::make_shared<exchange::cloudgateway::Gateway>(
        env.provisioning, http, it == registrations.end() ? std::vector<std::string>{} : it->second.CloudPaths);
    host.Now = [] { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); };
    host.NewID = [ids] { return ids->NewID(); };
    return host;
  };
}

}  // namespace norva::edgeruntime
