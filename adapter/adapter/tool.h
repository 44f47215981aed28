#pragma once
// Helper programs run without a shell: an absolute program path, the arguments as a vector (values
// are never spliced into text), a fixed minimal environment, standard input from the caller, standard
// output and standard error collected together. The process is killed when the context ends.

#include <string>
#include <string_view>
#include <vector>

#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::adapter {

struct ToolResult {
  int ExitCode = 0;       // -1 when killed by a signal
  std::string Output;     // standard output and standard error, interleaved as written
};

// The environment every helper program gets, whatever the adapter's own holds.
const std::vector<std::string>& ToolEnvironment();

// Runs the program (which must be an absolute path) to its end. A program that cannot be started is
// an error; one that ran and failed is a result with its exit code. The context's end kills it and
// returns the context's error.
Result<ToolResult> RunTool(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                           std::string_view stdin_data = {});

}  // namespace norva::adapter
