#pragma once
// A fresh folder for one test, removed with everything in it when the test ends.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace norva::testing {

class TempDir {
 public:
  // Under NORVA_TEST_TMPDIR (ctest's test folder in the build folder), else the system's.
  TempDir();
  // Under the folder given, e.g. "/tmp" where a test needs a short path whatever the checkout's.
  explicit TempDir(const std::filesystem::path& root);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The folder a kill test shares with the child process it forks: the parent makes it and hands it down
// through the environment variable, the child finds it there. Call Unshare() once the child is done.
class ForkedTestDir {
 public:
  explicit ForkedTestDir(const char* variable) : variable_(variable) {
    if (const char* inherited = std::getenv(variable)) {
      path_ = inherited;  // the child process
    } else {
      own_.emplace();
      path_ = own_->path().string();
      ::setenv(variable, path_.c_str(), 1);
    }
  }
  const std::string& path() const { return path_; }
  void Unshare() const { ::unsetenv(variable_); }

 private:
  const char* variable_;
  std::optional<TempDir> own_;
  std::string path_;
};

// Writes text into a file, creating its folder.
void WriteFile(const std::filesystem::path& path, const std::string& text);
std::string ReadFile(const std::filesystem::path& path);

}  // namespace norva::testing
