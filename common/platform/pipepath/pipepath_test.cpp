#include "common/platform/pipepath/pipepath.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace norva::pipepath::pipepath_test {

// Sets XDG_RUNTIME_DIR for one test and restores it afterwards.
class RuntimeDir {
 public:
  explicit RuntimeDir(const char* value) {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_ = old;
    if (value) ::setenv("XDG_RUNTIME_DIR", value, 1); else ::unsetenv("XDG_RUNTIME_DIR");
  }
  ~RuntimeDir() {
    if (old_.empty()) ::unsetenv("XDG_RUNTIME_DIR"); else ::setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
  }

 private:
  std::string old_;
};

TEST(PipePath, MapsPipeNamesToSocketsInOneFolder) {
  RuntimeDir env("/run/user/1000");
  struct Case {
    std::string name;
    std::string path;  // empty: refused
  } cases[] = {
      {R"(\\.\pipe\norva-pos-edge-adapter)", "/run/user/1000/norva-pipes/norva-pos-edge-adapter.sock"},
      {R"(\\.\pipe\Norva.A_b-9)", "/run/user/1000/norva-pipes/norva.a_b-9.sock"},
      {R"(\\.\pipe\)", ""},
      {R"(\\.\pipe\a/b)", ""},
      {R"(\\.\pipe\..\x)", ""},
      {"norva", ""},
      {R"( \\.\pipe\x)", ""},
      {"\\\\.\\pipe\\касса", ""},
  };
  for (const auto& c : cases) {
    auto got = SocketPath(c.name);
    if (c.path.empty()) {
      EXPECT_FALSE(got.has_value()) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, c.path);
    }
  }
}

TEST(PipePath, LongNamesAreHashedToFitASocketAddress) {
  RuntimeDir env("/run/user/1000");
  std::string long_name(120, 'a');
  auto got = SocketPath(R"(\\.\pipe\)" + long_name);
  ASSERT_TRUE(got.has_value());
  EXPECT_LT(got->size(), 108u);
  EXPECT_TRUE(got->starts_with("/run/user/1000/norva-pipes/"));
  EXPECT_EQ(*got, *SocketPath(R"(\\.\pipe\)" + std::string(120, 'A')));
}

TEST(PipePath, WithoutARuntimeFolderUsesAFolderOfTheUser) {
  RuntimeDir env(nullptr);
  EXPECT_EQ(SocketDir(), "/tmp/norva-pipes-" + std::to_string(::getuid()));
  RuntimeDir relative("relative/dir");
  EXPECT_EQ(SocketDir(), "/tmp/norva-pipes-" + std::to_string(::getuid()));
}

TEST(PipePath, SocketFolderMustBePrivate) {
  testing::TempDir tmp;
  const std::string dir = tmp.File("pipes");
  ASSERT_TRUE(EnsureSocketDir(dir).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  auto open = EnsureSocketDir(dir);
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().message(), "pipe socket folder is unsafe");
}

}  // namespace norva::pipepath::pipepath_test
