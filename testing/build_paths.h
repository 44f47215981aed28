#pragma once
// Where the build keeps its programs and where the source tree is, found at run time from the running
// program: every program of the build sits in <build>/bin, and <build>/CMakeCache.txt names the
// source tree it was configured from. No absolute path is compiled into a test's object, so a
// checkout at another path reuses ccache's results for every test unit.

#include <string>
#include <string_view>

namespace norva::testing {

// The build folder: the folder above the running program's bin/.
const std::string& BuildDir();
// <build>/bin/<program>.
std::string BuildProgram(std::string_view program);
// The source tree of the build.
const std::string& SourceDir();

}  // namespace norva::testing
