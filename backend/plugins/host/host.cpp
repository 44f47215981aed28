/*
 * Drives plugins through open, run and close, with each call into a plugin's Open, Run or Close
 * wrapped in safeCall so that a throw becomes an error value. New fixes the plugin list, OpenAll
 * decides who is "ready", RunAll spawns work for those only, and CloseAll visits everyone. The
 * list is read without a lock because it no longer changes; the states are guarded by mu_, since
 * spawned work may write them from other threads.
 */
#include "backend/plugins/host/host.h"

#include <execinfo.h>

#include <exception>
#include <mutex>

#include "backend/platform/logging/logging.h"
#include "common/platform/base/strings.h"

namespace norva::pluginhost {

namespace host {

constexpr std::string_view kOpenFailed = "PLUGIN_OPEN_FAILED";
constexpr std::string_view kRunFailed = "PLUGIN_RUN_FAILED";

// The calling thread's stack, one frame a line.
std::string CurrentStack() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::string out;
  char** symbols = ::backtrace_symbols(frames, n);
  if (symbols == nullptr) return out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += '\n';
    out += symbols[i];
  }
  // backtrace_symbols returns one allocated block holding the strings too, so only the array
  // itself is freed.
  std::free(symbols);
  return out;
}

Error Panic(std::string_view what) { return Errorf("plugin panic: {}\n{}", what, CurrentStack()); }

void LogRecord(logging::Level level, std::string_view msg, std::vector<logging::Attr> attrs) {
  // Looks up the default logger at each call, so a logger swapped in by SetDefault gets the next
  // record.
  logging::Default()->Log(Context::Background(), level, msg, std::move(attrs));
}

}  // namespace host

// Inside this namespace plain Status is a plugin's state record, so the result type is written
// norva::Status.
norva::Status safeCall(const std::function<norva::Status()>& operation) {
  try {
    return operation();
  } catch (const std::exception& e) {
    return Fail(host::Panic(e.what()));
  } catch (const char* text) {
    // A null pointer is replaced first, as a string_view cannot be built from one.
    return Fail(host::Panic(text == nullptr ? "" : text));
  } catch (const std::string& text) {
    return Fail(host::Panic(text));
  } catch (...) {
    return Fail(host::Panic("exception of unknown type"));
  }
}

Result<std::shared_ptr<Host>> New(std::vector<std::shared_ptr<edgeplugin::Plugin>> plugins) {
  // The constructor is private, so make_shared cannot reach it; New is a friend. The shared_ptr is
  // also what lets RunAll call shared_from_this.
  std::shared_ptr<Host> host(new Host());
  for (auto& plugin : plugins) {
    if (!plugin) continue;
    std::string name = plugin->Name();
    if (name.empty() || host->status_.contains(name)) {
      return Fail(Errorf("pluginhost: invalid or duplicate plugin name {}", Quote(name)));
    }
    // Written before the next line moves the name away. No lock is needed: no other thread has the
    // host yet.
    host->status_[name] = Status{name, std::string(edgeplugin::kStateStarting), ""};
    host->plugins_.push_back({std::move(plugin), std::move(name)});
  }
  return host;
}

void Host::set(const Status& status) {
  std::unique_lock lock(mu_);
  // Replaces the whole record, so "ready" also clears any error code.
  status_[status.Name] = status;
}

void Host::OpenAll(const Context& ctx, const HostEnvironment& environment) {
  for (const Entry& entry : plugins_) {
    norva::Status opened = safeCall([&]() -> norva::Status {
      // Built inside the guarded call, so an environment function that throws fails just this
      // plugin. env ends with the call; a plugin must copy what it keeps.
      edgeplugin::Host env = environment(entry.name);
      return entry.plugin->Open(ctx, env);
    });
    if (!opened) {
      set({entry.name, std::string(edgeplugin::kStateFailed), std::string(host::kOpenFailed)});
      host::LogRecord(logging::kLevelError, "Norva.Edge plugin open failed, core continues without plugin",
                {{"operation", "plugin.open"}, {"action", "open"}, {"result", "failed"}, {"plugin", entry.name},
                 {"error_code", host::kOpenFailed}, {"internal_error", opened.error().message()}});
      continue;
    }
    set({entry.name, std::string(edgeplugin::kStateReady), ""});
    host::LogRecord(logging::kLevelInfo, "Norva.Edge plugin opened",
              {{"operation", "plugin.open"}, {"action", "open"}, {"result", "success"}, {"plugin", entry.name}});
  }
}

void Host::RunAll(const SpawnFunc& spawn) {
  for (const Entry& entry : plugins_) {
    // Run OpenAll first: a plugin still "starting" is skipped just like a failed one.
    if (State(entry.name) != edgeplugin::kStateReady) continue;
    // The task keeps the host alive: a task abandoned at shutdown may outlive the runtime.
    spawn("plugin-" + entry.name, [self = shared_from_this(), plugin = entry.plugin, name = entry.name](const Context& ctx) {
      norva::Status ran = safeCall([&]() -> norva::Status {
        plugin->Run(ctx);
        return Ok();
      });
      // Run returns nothing, so a normal return leaves the state alone and only a throw gets past
      // here.
      if (ran) return;
      self->set({name, std::string(edgeplugin::kStateFailed), std::string(host::kRunFailed)});
      host::LogRecord(logging::kLevelError, "Norva.Edge plugin background work failed",
                {{"operation", "plugin.run"}, {"action", "run"}, {"result", "failed"}, {"plugin", name},
                 {"error_code", host::kRunFailed}, {"internal_error", ran.error().message()}});
    });
  }
}

void Host::CloseAll() {
  for (const Entry& entry : plugins_) {
    // Same order as opening. The loop does not wait for work RunAll started; ending that is up to
    // whoever spawned it.
    norva::Status closed = safeCall([&] { return entry.plugin->Close(); });
    if (closed) continue;
    host::LogRecord(logging::kLevelWarn, "Norva.Edge plugin close failed",
              {{"operation", "plugin.close"}, {"action", "close"}, {"result", "failed"}, {"plugin", entry.name},
               {"internal_error", closed.error().message()}});
  }
}

edgeplugin::State Host::State(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = status_.find(name);
  if (it == status_.end()) return std::string(edgeplugin::kStateFailed);
  // Returns a copy, so the value stays valid after the lock is released.
  return it->second.State;
}

std::vector<Status> Host::Statuses() const {
  std::shared_lock lock(mu_);
  std::vector<Status> out;
  out.reserve(plugins_.size());
  for (const Entry& entry : plugins_) {
    auto it = status_.find(entry.name);
    out.push_back(it == status_.end() ? Status{} : it->second);
  }
  return out;
}

}  // namespace norva::pluginhost
