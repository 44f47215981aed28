#pragma once
// The plugin host: opens, runs and closes the back-end's plugins one after another, keeps each
// plugin's state, and isolates the core from them. Anything a plugin throws out of Open, Run or Close
// is caught at the call, logged with the plugin's name, and turns the plugin "failed"; the core goes
// on without it. A fault that is not an exception (a crash) cannot be caught in-process.

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/plugins/edgeplugin/plugin.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/json/record.h"

namespace norva::pluginhost {

// One plugin's state as the host reports it.
struct Status {
  std::string Name;
  edgeplugin::State State;
  std::string ErrorCode;
};
NORVA_JSON_RECORD(Status, (Name, "name"), (State, "state"), (ErrorCode, "error_code", kOmitEmpty));

// Gives the environment of the plugin with that name.
using HostEnvironment = std::function<edgeplugin::Host(std::string_view name)>;
// A plugin's background work.
using RunFunc = std::function<void(const Context&)>;
// Starts a component with that name running the work.
using SpawnFunc = std::function<void(const std::string& component, RunFunc run)>;

class Host : public std::enable_shared_from_this<Host> {
 public:
  // Opens every plugin in registration order: "ready" when Open succeeds, else "failed" with
  // "PLUGIN_OPEN_FAILED" and an ERROR record. One plugin's failure does not stop the others.
  void OpenAll(const Context& ctx, const HostEnvironment& environment);
  // Starts the background work of every "ready" plugin as the component "plugin-<name>". Work that
  // throws turns its plugin "failed" with "PLUGIN_RUN_FAILED".
  void RunAll(const SpawnFunc& spawn);
  // Closes every plugin, whatever its state; failures are logged at WARN and change nothing.
  void CloseAll();

  // The state of the plugin; "failed" for a name the host does not know.
  edgeplugin::State State(std::string_view name) const;
  // One status per plugin, in registration order.
  std::vector<Status> Statuses() const;

 private:
  friend Result<std::shared_ptr<Host>> New(std::vector<std::shared_ptr<edgeplugin::Plugin>> plugins);
  Host() = default;
  void set(const Status& status);

  struct Entry {
    std::shared_ptr<edgeplugin::Plugin> plugin;
    std::string name;
  };

  mutable std::shared_mutex mu_;
  std::vector<Entry> plugins_;  // registration order; fixed after New and read without the lock
  std::map<std::string, Status, std::less<>> status_;
};

// A host over the plugins in this order (null entries are skipped), each "starting". An empty name,
// or one already taken, refuses the whole list: "pluginhost: invalid or duplicate plugin name %q".
Result<std::shared_ptr<Host>> New(std::vector<std::shared_ptr<edgeplugin::Plugin>> plugins);

// Runs the operation; an exception escaping it becomes the error "plugin panic: <what>\n<stack>",
// with the stack of the calling thread at the point the exception was caught.
norva::Status safeCall(const std::function<norva::Status()>& operation);

}  // namespace norva::pluginhost
