#pragma once
// The configuration of an adapter link over a named pipe that someone else starts the adapter on.

#include <string>

#include "common/platform/base/result.h"

namespace norva::adapterhost {

struct ExternalPipeConfig {
  std::string PipeName;
  std::string Token;
};

// The first rule the configuration breaks, or success.
Status ValidateExternalPipeConfig(const ExternalPipeConfig& config);

}  // namespace norva::adapterhost
