#pragma once
// The supervisors that keep the one ClientRef filled with the current adapter session. The runtime
// runs exactly one:
//   - spawn (Supervisor): starts the adapter program as a child on a private pipe, serves its session
//     and restarts it after 1, 2, 4, ... up to 30 s (the delay never goes back down);
//   - listen (ListenSupervisor): an adapter running by itself connects over TCP with a token;
//   - external pipe (ExternalPipeSupervisor): an adapter started by someone else connects to a
//     configured pipe with a token.
// The back-end always listens and serves one connection at a time; a second waits until the first
// session has ended.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/platform/linkio/conn.h"
#include "backend/platform/linkio/process.h"
#include "backend/platform/logging/logging.h"
#include "backend/printing/adapterhost/external_pipe.h"
#include "backend/printing/adapterhost/session.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"

namespace norva::adapterhost {

// The environment entry that tells the child where to connect.
struct Endpoint {
  std::string EnvName;
  std::string Value;
};

struct SupervisorConfig;
using ListenerFactory = std::function<Result<std::pair<std::unique_ptr<linkio::Listener>, Endpoint>>(
    const Context&, const SupervisorConfig&)>;

struct SupervisorConfig {
  std::string Kind;      // "windows-printers" when blank
  std::string Instance;  // "main" when blank
  std::string CommandPath;
  std::vector<std::string> Args;
  std::string CoreVersion;
  std::string Token;             // one-shot token, given to the child
  std::vector<std::string> Env;  // extra "NAME=value" entries for the child
  Config HostConfig;
  adapterhost::ListenerFactory ListenerFactory;
  Duration RestartMinBackoff{};  // 1 s when zero or negative
  Duration RestartMaxBackoff{};  // 30 s when zero or negative
  std::shared_ptr<logging::Logger> Logger;
  // How children are started (the system's when absent) and the environment they inherit (this
  // process's when absent); tests replace both.
  std::shared_ptr<linkio::Launcher> Launcher;
  std::function<std::vector<std::string>()> BaseEnvironment;
  // Told true when a session with the child comes online and false when an attempt failed and a
  // restart is scheduled (the worker's health); may be empty.
  std::function<void(bool healthy)> OnHealth;
};

struct ListenConfig {
  std::string Kind;  // "windows-printers" when blank
  std::string Addr;
  std::string Token;
  Config HostConfig;
  Duration AcceptRetryDelay{};  // 1 s when zero or negative
  std::shared_ptr<logging::Logger> Logger;
  // A listen that fails (the host's name not answered, the address not bound) is tried again after
  // the delay, which starts at ListenMinBackoff and doubles up to ListenMaxBackoff (1 s and 30 s when
  // zero or negative: the waits of an adapter that dials by itself).
  Duration ListenMinBackoff{};
  Duration ListenMaxBackoff{};
  // The lookup of a host name in Addr (the process's when null) and the wait between two listen
  // attempts (true when the context ended first; the context's own wait when empty).
  netresolve::HostLookup* Lookup = nullptr;
  std::function<bool(const Context&, Duration)> Wait;
  // Told false when a listen failed and another is scheduled, true once the address is listened on;
  // may be empty.
  std::function<void(bool healthy)> OnHealth;
};

// The back-end's own link secrets, never passed to a child.
inline constexpr std::string_view kLinkSecretKeys[] = {"POS_ADAPTER_LISTEN_TOKEN", "POS_ADAPTER_PIPE_TOKEN"};

// "\\.\pipe\norva-pos-edge-adapter-<kind>-<instance>", each part trimmed, lower-cased and cut to
// a-z, 0-9, '-' and '_' ("main" when that leaves nothing).
std::string PipeName(std::string_view kind, std::string_view instance);
// The time as nanoseconds since the Unix epoch in base 36 (0-9, a-z), without leading zeros.
std::string TokenFromUnixNano(Time t);
SupervisorConfig DefaultWindowsPrintersSupervisorConfig(std::string command_path, std::string core_version);

// The child's environment: the base environment without the link secrets, then env, then the four
// entries of the endpoint, instance, one-shot token and core version; a later entry replaces an
// earlier one of the same name.
std::vector<std::string> childEnvironment(const std::vector<std::string>& base, const SupervisorConfig& cfg,
                                          const Endpoint& endpoint);

// Listens on the private pipe of the configuration's kind and instance.
Result<std::pair<std::unique_ptr<linkio::Listener>, Endpoint>> WindowsNamedPipeListenerFactory(
    const Context& ctx, const SupervisorConfig& cfg);
// Listens on the configured pipe.
Result<std::unique_ptr<linkio::Listener>> WindowsExternalPipeListenerFactory(const Context& ctx,
                                                                             const ExternalPipeConfig& cfg);

class Supervisor {
 public:
  Supervisor(std::shared_ptr<ClientRef> client, SupervisorConfig cfg);
  // Works until the context ends (no error); an error only for a configuration it cannot start with.
  Status Run(const Context& ctx);
  const SupervisorConfig& config() const { return cfg_; }

 private:
  struct Output;
  Status runAttempt(const Context& ctx, std::shared_ptr<Output> output);
  std::shared_ptr<ClientRef> client_;
  SupervisorConfig cfg_;
  // The pipe's listener, made by the first attempt and kept bound until Run ends, so the pipe stays
  // this back-end's across restarts of the child.
  std::shared_ptr<linkio::Listener> listener_;
  Endpoint endpoint_;
};

class ListenSupervisor {
 public:
  ListenSupervisor(std::shared_ptr<ClientRef> client, ListenConfig cfg);
  // Listens on Addr, trying again with the back-off while that fails, and serves adapters until the
  // context ends (no error); an error only for a configuration it cannot start with (no address, no
  // token, an address that is no host:port).
  Status Run(const Context& ctx);
  Status RunWithListener(const Context& ctx, std::shared_ptr<linkio::Listener> listener);

 private:
  std::shared_ptr<ClientRef> client_;
  ListenConfig cfg_;
};

class ExternalPipeSupervisor {
 public:
  ExternalPipeSupervisor(std::shared_ptr<ClientRef> client, ExternalPipeConfig cfg);
  Status Run(const Context& ctx);
  Status RunWithListener(const Context& ctx, std::shared_ptr<linkio::Listener> listener);

 private:
  std::shared_ptr<ClientRef> client_;
  ExternalPipeConfig cfg_;
};

std::shared_ptr<Supervisor> NewSupervisor(std::shared_ptr<ClientRef> client, SupervisorConfig cfg);
std::shared_ptr<ListenSupervisor> NewListenSupervisor(std::shared_ptr<ClientRef> client, ListenConfig cfg);
std::shared_ptr<ExternalPipeSupervisor> NewExternalPipeSupervisor(std::shared_ptr<ClientRef> client,
                                                                  ExternalPipeConfig cfg);

// True for a listen address whose host is a loopback address ("localhost", 127.0.0.0/8, "::1").
bool isLoopbackListenAddr(std::string_view addr);

}  // namespace norva::adapterhost
