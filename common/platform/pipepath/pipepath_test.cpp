#include "common/platform/pipepath/pipepath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace norva::pipepath::pipepath_test {

using testing::ScopedEnv;
using testing::TempDir;

constexpr std::size_t kSocketAddressRoom = 108;  // sun_path, its closing NUL included
const std::string kAdapterPipe = R"(\\.\pipe\norva-pos-edge-adapter-windows-printers-main)";

TEST(PipePath, MapsPipeNamesToSocketsInOneFolder) {
  ScopedEnv env("XDG_RUNTIME_DIR", "/run/user/1000");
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
  ScopedEnv env("XDG_RUNTIME_DIR", "/run/user/1000");
  std::string long_name(120, 'a');
  auto got = SocketPath(R"(\\.\pipe\)" + long_name);
  ASSERT_TRUE(got.has_value());
  EXPECT_LT(got->size(), kSocketAddressRoom);
  EXPECT_TRUE(got->starts_with("/run/user/1000/norva-pipes/"));
  EXPECT_EQ(*got, *SocketPath(R"(\\.\pipe\)" + std::string(120, 'A')));
}

TEST(PipePath, WithoutARuntimeFolderUsesAFolderOfTheUser) {
  ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(SocketDir(), "/tmp/norva-pipes-" + std::to_string(::getuid()));
  ScopedEnv relative("XDG_RUNTIME_DIR", "relative/dir");
  EXPECT_EQ(SocketDir(), "/tmp/norva-pipes-" + std::to_string(::getuid()));
}

TEST(PipePath, SocketFolderMustBePrivate) {
  TempDir tmp;
  const std::string dir = tmp.File("pipes");
  ASSERT_TRUE(EnsureSocketDir(dir).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  auto open = EnsureSocketDir(dir);
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().message(), "pipe socket folder is unsafe: " + dir + " (mode 0755: other accounts may enter it)");
}

// The side that connects checks the socket's folder as the listening side does, without making it:
// a folder of another account (one made first in /tmp by someone else), one others may enter, a link
// or a file in its place are refused, each named with what is wrong; a missing folder is told as such.
TEST(PipePath, TheConnectingSideRefusesAFolderThatIsNotItsOwnPrivateOne) {
  struct Case {
    std::string what;
    std::function<void(const std::string& dir, TempDir& tmp)> make;  // empty: nothing is made
    std::string refusal;                                               // after the folder; empty: taken
    bool as_root_only = false;
  } cases[] = {
      {"its own private folder", [](const std::string& dir, TempDir&) { ::mkdir(dir.c_str(), 0700); }, ""},
      {"open to every account", [](const std::string& dir, TempDir&) {
         ::mkdir(dir.c_str(), 0700);
         ::chmod(dir.c_str(), 0777);
       },
       " (mode 0777: other accounts may enter it)"},
      {"readable by its group", [](const std::string& dir, TempDir&) {
         ::mkdir(dir.c_str(), 0700);
         ::chmod(dir.c_str(), 0750);
       },
       " (mode 0750: other accounts may enter it)"},
      {"a link to a private folder", [](const std::string& dir, TempDir& tmp) {
         ::mkdir(tmp.File("target").c_str(), 0700);
         std::filesystem::create_directory_symlink(tmp.File("target"), dir);
       },
       " (a symbolic link)"},
      {"a file", [](const std::string& dir, TempDir&) { std::ofstream(dir) << "x"; }, " (not a folder)"},
      {"another account's private folder", [](const std::string& dir, TempDir&) {
         ::mkdir(dir.c_str(), 0700);
         EXPECT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
       },
       " (owned by uid 65534, and this account is uid 0)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.as_root_only && ::geteuid() != 0) continue;  // only root can give a folder to another account
    TempDir run("/tmp");
    const std::string dir = run.File("norva-pipes");
    c.make(dir, run);
    ScopedEnv env("XDG_RUNTIME_DIR", run.path().string());
    auto got = DialSocketPath(kAdapterPipe);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, dir + "/norva-pos-edge-adapter-windows-printers-main.sock");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), "pipe socket folder is unsafe: " + dir + c.refusal);
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 07777, c.refusal.empty() ? 0700u : st.st_mode & 07777) << "the check changes nothing";
    }
  }
  TempDir run("/tmp");
  ScopedEnv env("XDG_RUNTIME_DIR", run.path().string());
  auto missing = DialSocketPath(kAdapterPipe);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "pipe socket folder " + run.File("norva-pipes") + " does not exist");
  EXPECT_FALSE(std::filesystem::exists(run.File("norva-pipes"))) << "the connecting side makes no folder";
}

// Where a path stops fitting a socket address: a path that fits is kept, one a byte too long gets its
// name hashed in the runtime folder, and where even that does not fit the socket goes to the short
// folder. Every path the mapping gives fits.
TEST(PipePath, EachPathFitsASocketAddress) {
  const std::string folder_part = "/norva-pipes/";
  const std::string sock = ".sock";
  const auto runtime_of = [&](std::size_t path_size, const std::string& name) {
    return "/" + std::string(path_size - folder_part.size() - name.size() - sock.size() - 1, 'r');
  };
  const std::string short_name(20, 'n');
  const std::string long_name(60, 'n');
  enum class Where { kAsNamed, kNameHashed, kShortFolder };
  struct Case {
    std::string what;
    std::string runtime;
    std::string name;
    Where where;
  } cases[] = {
      {"the longest path that fits", runtime_of(kSocketAddressRoom - 1, short_name), short_name, Where::kAsNamed},
      {"a byte too long, the name shorter than its hash", runtime_of(kSocketAddressRoom, short_name), short_name,
       Where::kShortFolder},
      {"a byte too long, a long name", runtime_of(kSocketAddressRoom, long_name), long_name, Where::kNameHashed},
      {"the hashed name just fits", runtime_of(kSocketAddressRoom - 1, std::string(32, 'h')), long_name,
       Where::kNameHashed},
      {"the hashed name a byte too long", runtime_of(kSocketAddressRoom, std::string(32, 'h')), long_name,
       Where::kShortFolder},
      {"a checkout's runtime folder", "/home/developer/" + std::string(84, 'c') + "/demo/run", "norva-test",
       Where::kShortFolder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv env("XDG_RUNTIME_DIR", c.runtime);
    auto got = SocketPath(R"(\\.\pipe\)" + c.name);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_LT(got->size(), kSocketAddressRoom) << *got;
    switch (c.where) {
      case Where::kAsNamed:
        EXPECT_EQ(*got, c.runtime + folder_part + c.name + sock);
        break;
      case Where::kNameHashed:
        EXPECT_TRUE(got->starts_with(c.runtime + folder_part)) << *got;
        EXPECT_EQ(got->size(), c.runtime.size() + folder_part.size() + 32 + sock.size()) << *got;
        break;
      case Where::kShortFolder:
        EXPECT_TRUE(got->starts_with(ShortSocketDir() + "/+")) << *got;
        EXPECT_EQ(got->size(), ShortSocketDir().size() + 2 + 32 + sock.size()) << *got;
        break;
    }
  }
}

// Sockets of runtime folders too long for a socket address share the short folder: each folder keeps
// a socket of its own for each pipe, however alike the folders are, and every call finds the same one.
TEST(PipePath, LongRuntimeFoldersNeverShareASocket) {
  const std::string base = "/home/developer/" + std::string(100, 'c');
  const std::vector<std::string> folders = {
      base + "/run", base + "/rum", base + "/run/x", base.substr(0, base.size() - 1) + "d/run",
  };
  std::set<std::string> seen;
  for (const std::string& folder : folders) {
    ScopedEnv env("XDG_RUNTIME_DIR", folder);
    auto got = SocketPath(kAdapterPipe);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_TRUE(got->starts_with(ShortSocketDir() + "/+")) << *got;
    EXPECT_EQ(*SocketPath(kAdapterPipe), *got) << "the listening and the connecting side meet";
    EXPECT_EQ(*SocketPath(R"(\\.\pipe\NORVA-POS-EDGE-ADAPTER-windows-printers-main)"), *got)
        << "pipe names still ignore letter case";
    EXPECT_TRUE(seen.insert(*got).second) << folder << " shares " << *got;
    EXPECT_TRUE(seen.insert(*SocketPath(R"(\\.\pipe\norva-other)")).second) << "another pipe of " << folder;
  }
}

// The folder made and checked is the socket's own: the runtime folder's norva-pipes where the path
// fits, the short folder where it does not (the long runtime folder is left as it is).
TEST(PipePath, PreparingMakesAndChecksTheFolderOfTheSocket) {
  TempDir short_tmp("/tmp");  // a path that fits whatever the checkout's
  {
    std::filesystem::create_directory(short_tmp.File("run"));
    ScopedEnv env("XDG_RUNTIME_DIR", short_tmp.File("run"));
    auto got = PrepareSocketPath(kAdapterPipe);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, short_tmp.File("run") + "/norva-pipes/norva-pos-edge-adapter-windows-printers-main.sock");
    EXPECT_EQ(std::filesystem::status(short_tmp.File("run/norva-pipes")).permissions(),
              std::filesystem::perms::owner_all);
  }
  {
    TempDir tmp;
    const std::string long_run = tmp.File(std::string(120, 'r'));
    std::filesystem::create_directory(long_run);
    ScopedEnv env("XDG_RUNTIME_DIR", long_run);
    auto got = PrepareSocketPath(kAdapterPipe);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_TRUE(got->starts_with(ShortSocketDir() + "/+")) << *got;
    struct stat st {};
    ASSERT_EQ(::lstat(ShortSocketDir().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(std::filesystem::exists(long_run + "/norva-pipes"));
  }
  // A socket folder that others may enter, or a link in its place, is refused.
  struct Case {
    std::string what;
    std::function<void(const std::string& dir)> make;
  } cases[] = {
      {"open to others", [](const std::string& dir) {
         std::filesystem::create_directory(dir);
         ::chmod(dir.c_str(), 0755);
       }},
      {"a link to a private folder", [&](const std::string& dir) {
         std::filesystem::create_directory(short_tmp.File("target"));
         ::chmod(short_tmp.File("target").c_str(), 0700);
         std::filesystem::create_directory_symlink(short_tmp.File("target"), dir);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir run("/tmp");
    c.make(run.File("norva-pipes"));
    ScopedEnv env("XDG_RUNTIME_DIR", run.path().string());
    auto got = PrepareSocketPath(kAdapterPipe);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message().starts_with("pipe socket folder is unsafe: " + run.File("norva-pipes") + " ("))
        << got.error().message();
  }
}

// Back-ends starting at once make the same socket folder: each of them finds it made and private.
TEST(PipePath, PreparingAtOnceMakesOneFolderForAll) {
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    TempDir run("/tmp");
    ScopedEnv env("XDG_RUNTIME_DIR", run.path().string());
    constexpr int kRacers = 8;
    std::vector<std::string> got(kRacers);
    std::atomic<int> ready{0};
    std::vector<std::thread> racers;
    for (int i = 0; i < kRacers; ++i) {
      racers.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kRacers) std::this_thread::yield();
        auto path = PrepareSocketPath(kAdapterPipe);
        got[i] = path ? *path : path.error().message();
      });
    }
    for (auto& t : racers) t.join();
    for (const std::string& g : got) EXPECT_EQ(g, run.File("norva-pipes/norva-pos-edge-adapter-windows-printers-main.sock"));
  }
}

}  // namespace norva::pipepath::pipepath_test
