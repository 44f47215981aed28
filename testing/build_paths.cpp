/*
 * Derives the build folder from the running program's own path, then reads the source folder from
 * the CMake cache there. Each is worked out on first use and kept in a static; a failure aborts
 * the program.
 */
#include "testing/build_paths.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace norva::testing {

namespace build_paths {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "build paths: %s\n", what.c_str());
  std::abort();
}

}  // namespace build_paths

const std::string& BuildDir() {
  static const std::string dir = [] {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) build_paths::Fail("cannot read /proc/self/exe: " + ec.message());
    // The first parent drops the program name, the second the bin folder: "/b/bin/x" gives "/b".
    return self.parent_path().parent_path().string();
  }();
  return dir;
}

std::string BuildProgram(std::string_view program) { return BuildDir() + "/bin/" + std::string(program); }

const std::string& SourceDir() {
  static const std::string dir = [] {
    const std::string cache = BuildDir() + "/CMakeCache.txt";
    std::ifstream in(cache);
    if (!in) build_paths::Fail("cannot read " + cache);
    constexpr std::string_view kKey = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string line; std::getline(in, line);) {
      // The text after the key is the path, taken whole.
      if (line.starts_with(kKey)) return line.substr(kKey.size());
    }
    build_paths::Fail(cache + " names no source tree");
  }();
  return dir;
}

}  // namespace norva::testing
