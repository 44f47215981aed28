/*
 * Makes a randomly named folder under a root taken from the environment or the system, removes it
 * on destruction, and reads and writes whole files without newline translation.
 */
#include "testing/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace norva::testing {

namespace {

std::filesystem::path TestRoot() {
  const char* base = std::getenv("NORVA_TEST_TMPDIR");
  // An empty variable counts as unset.
  return base && *base ? base : std::filesystem::temp_directory_path();
}

}  // namespace

TempDir::TempDir() : TempDir(TestRoot()) {}

TempDir::TempDir(const std::filesystem::path& root) {
  std::filesystem::create_directories(root);
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = root / ("t" + std::to_string(rd()) + std::to_string(rd()));
    // False means the name is already taken, so another is drawn rather than sharing that folder;
    // other errors throw.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace norva::testing
