#pragma once
// The configuration of an adapter link over a named pipe that someone else starts the adapter on.

#include <functional>
#include <memory>
#include <string>

#include "backend/platform/linkio/conn.h"
#include "backend/platform/logging/logging.h"
#include "backend/printing/adapterhost/session.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"

namespace norva::adapterhost {

struct ExternalPipeConfig;
// Opens the listener of the configured pipe.
using ExternalPipeListenerFactory =
    std::function<Result<std::unique_ptr<linkio::Listener>>(const Context&, const ExternalPipeConfig&)>;

struct ExternalPipeConfig {
  std::string Kind;  // "windows-printers" when blank
  std::string PipeName;
  std::string Token;
  Config HostConfig;
  Duration AcceptRetryDelay{};  // 1 s when zero or negative
  std::shared_ptr<logging::Logger> Logger;
  ExternalPipeListenerFactory ListenerFactory;  // WindowsExternalPipeListenerFactory when absent
};

// The first rule the configuration breaks, or success.
Status ValidateExternalPipeConfig(const ExternalPipeConfig& config);

}  // namespace norva::adapterhost
