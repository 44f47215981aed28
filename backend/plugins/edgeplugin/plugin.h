#pragma once
// The contract between the back-end and its in-process plugins: optional features compiled into the
// program that keep their own storage and their own cloud traffic. A plugin is opened once with the
// environment the host hands it, runs its background work until its context ends, and is closed at
// shutdown. Whatever a plugin throws is caught by the plugin host; the core goes on without it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/sqlite/driver.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"

namespace norva::edgeplugin {

// The cloud could not be reached or answered 429 or 5xx, or the node is not paired.
inline constexpr ErrorKind kErrCloudUnavailable{"edgeplugin: cloud unavailable"};
// The path is outside the plugin's registered prefixes (the gateway adds ": " and the path).
inline constexpr ErrorKind kErrCloudPathNotAllowed{"edgeplugin: cloud path is not allowed for plugin"};

// A plugin's state in the host.
using State = std::string;
inline constexpr std::string_view kStateStarting = "starting";
inline constexpr std::string_view kStateReady = "ready";
inline constexpr std::string_view kStateFailed = "failed";

// One call to the cloud below the cloud base address.
struct CloudRequest {
  std::string Method;  // blank means GET
  std::string Path;
  std::map<std::string, std::vector<std::string>> Query;  // URL-encoded when not empty
  std::string Body;                                       // sent as JSON when not empty
};

struct CloudResponse {
  std::int64_t Status = 0;
  std::string Body;  // at most 4 MiB read
};

// A plugin's only channel to the cloud.
class CloudGateway {
 public:
  virtual ~CloudGateway() = default;
  // Fills the response with what the cloud answered. A 429 or 5xx answer is an error of kind
  // kErrCloudUnavailable that still leaves its status and body in the response.
  virtual Status Do(const Context& ctx, const CloudRequest& request, CloudResponse& response) = 0;
};

// The environment handed to a plugin at Open; a value, copied.
struct Host {
  // Where the plugin keeps its files: the folder of the back-end's database file.
  std::string DataDir;
  // The plugin's own backup folder.
  std::string BackupDir;
  // The driver the plugin must open its SQLite files with.
  const sqlitedriver::Driver* SQLiteDriver = nullptr;
  std::string ModuleVersion;
  std::shared_ptr<CloudGateway> Cloud;
  // The current time in UTC.
  std::function<Time()> Now;
  // A new lower-case UUIDv7.
  std::function<std::string()> NewID;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  // Releases what Open acquired; safe to call when Open failed or never ran.
  virtual Status Close() = 0;
  // A fixed, non-empty name, unique among the plugins; used in paths, component names and logs.
  virtual std::string Name() const = 0;
  // Prepares the plugin (its own database, schema); an error means the plugin is not used.
  virtual Status Open(const Context& ctx, const Host& host) = 0;
  // The plugin's background work; returns when the context ends.
  virtual void Run(const Context& ctx) = 0;
};

}  // namespace norva::edgeplugin
