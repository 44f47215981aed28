#include "backend/edgeruntime/plugins.h"

#include <chrono>
#include <filesystem>

#include "backend/platform/idgen/idgen.h"

namespace norva::edgeruntime {

std::vector<PluginRegistration> defaultPluginRegistrations() { return {}; }

Result<pluginHostSetup> newPluginHost(const std::optional<std::vector<PluginRegistration>>& registrations) {
  const std::vector<PluginRegistration> list = registrations ? *registrations : defaultPluginRegistrations();
  pluginHostSetup setup;
  std::vector<std::shared_ptr<edgeplugin::Plugin>> plugins;
  for (const PluginRegistration& registration : list) {
    if (!registration.Plugin) continue;
    setup.registrations[registration.Plugin->Name()] = registration;
    plugins.push_back(registration.Plugin);
  }
  NORVA_TRY(setup.host, pluginhost::New(std::move(plugins)));
  return setup;
}

pluginhost::HostEnvironment pluginEnvironment::hostFor(const pluginRegistrations& registrations) const {
  auto ids = std::make_shared<idgen::UUIDGenerator>();
  return [env = *this, registrations, ids](std::string_view name) {
    edgeplugin::Host host;
    host.DataDir = env.dataDir;
    host.BackupDir = (std::filesystem::path(env.backupDir) / "plugins" / std::string(name)).string();
    host.SQLiteDriver = env.driver;
    host.ModuleVersion = env.moduleVersion;
    auto it = registrations.find(name);
    host.Cloud = std::make_shared<pluginCloudGateway>(it == registrations.end() ? std::vector<std::string>{}
                                                                                 : it->second.CloudPaths);
    host.Now = [] { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); };
    host.NewID = [ids] { return ids->NewID(); };
    return host;
  };
}

Status pluginCloudGateway::Do(const Context&, const edgeplugin::CloudRequest& request, edgeplugin::CloudResponse&) {
  const std::string& path = request.Path;
  bool allowed = path.starts_with('/') && path.find("..") == std::string::npos &&
                 path.find('?') == std::string::npos && path.find('#') == std::string::npos;
  if (allowed) {
    allowed = false;
    for (const std::string& prefix : prefixes_) {
      if (!prefix.empty() && path.starts_with(prefix)) allowed = true;
    }
  }
  if (!allowed) return Fail(Wrap(edgeplugin::kErrCloudPathNotAllowed, path));
  return Fail(Error(edgeplugin::kErrCloudUnavailable));
}

}  // namespace norva::edgeruntime
