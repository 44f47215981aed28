#pragma once
// Child processes for the printer-adapter link: a program started with null standard input, its output
// and error to the null device or to a line reader, an environment of its own, killed on request, and bound to the starting thread's life
// (PR_SET_PDEATHSIG), so a back-end that dies never leaves its adapter behind.

#include <functional>
#include <memory>
#include <string_view>
#include <string>
#include <vector>

#include "common/platform/base/result.h"

namespace norva::linkio {

struct ProcessSpec {
  std::string Path;
  std::vector<std::string> Args;  // after the program name
  std::vector<std::string> Env;   // "NAME=value" entries, the whole environment
  // When set, the child's standard output and error go, merged, to a pipe of the parent, and every
  // line that comes out of it is handed here (on a thread of the process object, without its line
  // feed; an overlong line in pieces). When empty both go to the null device.
  std::function<void(std::string_view line)> OnOutput;
};

class Process {
 public:
  virtual ~Process() = default;
  // Ends the child at once (SIGKILL); a child that already ended is left alone.
  virtual void Kill() = 0;
  // Waits for the child to end (once; later calls give the same outcome): no error for exit status
  // 0, else "exit status N" or "signal: killed".
  virtual Status Wait() = 0;
  // The child's process id; 0 when there is none to tell (a stand-in process).
  virtual int Pid() const { return 0; }
};

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Starts the program; a program that cannot be executed is an error here ("fork/exec PATH: ...").
  virtual Result<std::unique_ptr<Process>> Start(const ProcessSpec& spec) = 0;
};

// The launcher of real processes.
std::shared_ptr<Launcher> SystemLauncher();

// This process's environment as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();

// The folder of this process's own program file (from /proc/self/exe), empty when unknown.
std::string ExecutableDir();

}  // namespace norva::linkio
