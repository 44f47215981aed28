/*
 * Exercises the private-folder layer against real files in temporary folders, and then the fake
 * that stands in for it. Most tests are tables: each row names a path or mode with the expected
 * result, and after the call the permission bits are read back from the disk. The owner check is
 * reached without root, by building the Linux layer with a foreign uid or by calling
 * CheckPrivateMode on made-up values. The Writeback test measures unwritten bytes through a
 * fixture and is skipped where they cannot be read.
 */
#include "common/platform/privatefs/privatefs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/platform/privatefs/testing/fake_privatefs_fixture.h"
#include "common/platform/privatefs/testing/page_cache_fixture.h"
#include "common/platform/privatefs/linux_privatefs.h"
#include "testing/refusal.h"
#include "testing/temp_dir.h"

namespace norva::privatefs::privatefs_test {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

// Uses lstat, so a link would report its own bits and not those of its target; callers that care
// about the target must pass the target's path. The file type is masked off, while the sticky and
// set-id bits remain.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A failed ASSERT returns from this helper alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
// stop the test as well.
void SetMode(const std::string& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

TEST(PrivateFSCreateDirs, MakesMissingFoldersOwnerOnlyAndLeavesExistingOnes) {
  TempDir tmp;
  const std::string existing = tmp.File("shared");
  fs::create_directory(existing);
  ASSERT_NO_FATAL_FAILURE(SetMode(existing, 0755));
  const mode_t old_umask = ::umask(0);  // the folder mode must not depend on a permissive umask
  const std::string deep = existing + "/a/b/c";
  // The umask belongs to the whole process, so it is put back right after the call and before any
  // assertion can leave the test early.
  Status made = Default().CreateDirs(deep);
  ::umask(old_umask);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(ModeOf(existing), 0755u);
  // Each level is checked because the parents are created one by one, not just the last folder.
  for (const std::string& dir : {existing + "/a", existing + "/a/b", deep}) EXPECT_EQ(ModeOf(dir), 0700u) << dir;

  // Again: nothing to do.
  EXPECT_TRUE(Default().CreateDirs(deep + "/").has_value());

  // A file in the way.
  WriteFile(tmp.File("plain"), "x");
  // Creation stops at the first prefix that is not a folder, so the message names "plain" and not
  // the "sub" below it.
  Status blocked = Default().CreateDirs(tmp.File("plain") + "/sub");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(), "mkdir " + tmp.File("plain") + ": Not a directory");
}

// An existing folder open to others becomes owner-only; what is not this account's own folder to
// narrow (a link, a file, a shared sticky folder) keeps its bits.
TEST(PrivateFSNarrowFolder, NarrowsOwnFoldersAndLeavesTheRestTable) {
  using Outcome = FolderNarrowing::Outcome;
  TempDir tmp;
  const std::string open = tmp.File("open");
  const std::string group = tmp.File("group");
  const std::string private_dir = tmp.File("private");
  const std::string shared = tmp.File("shared");
  for (const std::string& dir : {open, group, private_dir, shared}) fs::create_directory(dir);
  ASSERT_NO_FATAL_FAILURE(SetMode(open, 0755));
  ASSERT_NO_FATAL_FAILURE(SetMode(group, 0750));
  ASSERT_NO_FATAL_FAILURE(SetMode(private_dir, 0700));
  // Sticky and open to everyone, like /tmp: the owner matches, so the sticky bit is what makes
  // NarrowFolder leave it.
  ASSERT_NO_FATAL_FAILURE(SetMode(shared, 01777));
  const std::string target = tmp.File("target");
  fs::create_directory(target);
  ASSERT_NO_FATAL_FAILURE(SetMode(target, 0755));
  // The target is 0755 on purpose: if the link were followed, the target would become 0700 and the
  // last column would show it. The 0777 expected as the previous mode is what Linux reports for a
  // link itself.
  fs::create_directory_symlink(target, tmp.File("link"));
  WriteFile(tmp.File("file"), "x");
  ASSERT_NO_FATAL_FAILURE(SetMode(tmp.File("file"), 0644));
  struct Case {
    std::string path;
    Outcome outcome;
    unsigned previous;
    unsigned after;  // the bits left at the path (of the link's target for the link)
  } cases[] = {
      {open, Outcome::kNarrowed, 0755, 0700},
      {group, Outcome::kNarrowed, 0750, 0700},
      {private_dir, Outcome::kPrivate, 0700, 0700},
      {shared, Outcome::kLeft, 01777, 01777},
      {tmp.File("link"), Outcome::kLeft, 0777, 0755},
      {tmp.File("file"), Outcome::kLeft, 0644, 0644},
      {tmp.File("missing"), Outcome::kMissing, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto narrowed = NarrowFolder(c.path);
    ASSERT_TRUE(narrowed.has_value()) << narrowed.error().message();
    EXPECT_EQ(narrowed->outcome, c.outcome);
    EXPECT_EQ(narrowed->previous_mode, c.previous);
    // A reason must be present for kLeft and absent for every other outcome; its wording is left
    // open.
    EXPECT_EQ(narrowed->reason.empty(), c.outcome != Outcome::kLeft) << narrowed->reason;
    // Nothing exists at this path, so ModeOf would fail on it.
    if (c.outcome == Outcome::kMissing) continue;
    // For the link the bits of its target are compared, since those are the ones a followed link
    // would have changed.
    EXPECT_EQ(ModeOf(c.path == tmp.File("link") ? target : c.path), c.after);
  }
}

TEST(PrivateFSProtect, KindsAndLinksTable) {
  TempDir tmp;
  const std::string file = tmp.File("copy.db");
  const std::string dir = tmp.File("folder");
  WriteFile(file, "data");
  fs::create_directory(dir);
  fs::create_symlink(file, tmp.File("link-to-file"));
  fs::create_directory_symlink(dir, tmp.File("link-to-dir"));
  fs::create_symlink(tmp.File("gone"), tmp.File("dangling"));
  // No process has the other end open, so a blocking open for reading would hang the test here;
  // Protect has to open it without waiting and then refuse it by kind.
  ASSERT_EQ(::mkfifo(tmp.File("fifo").c_str(), 0644), 0);

  // One message covers links and objects of the wrong kind, while a missing path keeps the
  // system's own error text.
  const std::string unsafe = "snapshot privacy target is unsafe";
  struct Case {
    std::string name;
    bool folder;
    std::string error;  // empty: made private
  } cases[] = {
      {"copy.db", false, ""},
      {"folder", true, ""},
      {"link-to-file", false, unsafe},
      {"link-to-dir", true, unsafe},
      {"dangling", false, unsafe},
      {"copy.db", true, unsafe},
      {"folder", false, unsafe},
      {"fifo", false, unsafe},
      {"missing", false, "open " + tmp.File("missing") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    const std::string path = tmp.File(c.name);
    // Both objects are reopened to others before each row, because a successful row narrows them
    // and would hide a change made by a later refused one.
    ASSERT_NO_FATAL_FAILURE(SetMode(file, 0644));
    ASSERT_NO_FATAL_FAILURE(SetMode(dir, 0755));
    Status s = Default().Protect(path, c.folder);
    if (c.error.empty()) {
      ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().message();
      EXPECT_EQ(ModeOf(path), c.folder ? 0700u : 0600u) << c.name;
    } else {
      ASSERT_FALSE(s.has_value()) << c.name << " folder=" << c.folder;
      EXPECT_EQ(s.error().message(), c.error) << c.name << " folder=" << c.folder;
      // A refused target changes nothing, least of all what a link points at.
      EXPECT_EQ(ModeOf(file), 0644u) << c.name;
      EXPECT_EQ(ModeOf(dir), 0755u) << c.name;
    }
  }
}

TEST(PrivateFSProtect, OwnerOtherThanTheServiceAccountIsRefused) {
  TempDir tmp;
  const std::string file = tmp.File("copy.db");
  WriteFile(file, "data");
  // Expecting the next uid makes the freshly written file look foreign, which needs no chown and
  // therefore no root.
  auto other_owner = NewLinuxPrivateFS(::geteuid() + 1);
  Status s = other_owner->Protect(file, false);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "snapshot DACL principal is unsafe");
  // The same file passes once the expected owner is right, so the refusal above came from the
  // owner alone.
  EXPECT_TRUE(NewLinuxPrivateFS(::geteuid())->Protect(file, false).has_value());
}

TEST(PrivateFSProtect, ReadBackVerdictTable) {
  // An arbitrary number: the verdict is computed from the arguments, and no file or account with
  // this uid has to exist.
  const uid_t me = 1000;
  struct Case {
    mode_t mode;
    uid_t owner;
    std::string error;
  } cases[] = {
      {S_IFREG | 0600, me, ""},
      {S_IFDIR | 0700, me, ""},
      {S_IFREG | 0400, me, ""},
      {S_IFREG | 0640, me, "snapshot DACL is not private"},
      {S_IFREG | 0604, me, "snapshot DACL is not private"},
      {S_IFDIR | 0710, me, "snapshot DACL is not private"},
      {S_IFREG | 0600, 0, "snapshot DACL principal is unsafe"},
      {S_IFREG | 0644, 0, "snapshot DACL is not private"},  // the bits are checked first
  };
  for (const Case& c : cases) {
    // The rows carry file type bits as fstat would return them, which shows that the type does not
    // disturb the test of the group and other bits.
    Status s = CheckPrivateMode(c.mode, c.owner, me);
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << std::oct << c.mode;
    } else {
      ASSERT_FALSE(s.has_value()) << std::oct << c.mode;
      EXPECT_EQ(s.error().message(), c.error) << std::oct << c.mode;
    }
  }
}

TEST(PrivateFSLookups, LinksAreExaminedNotFollowed) {
  TempDir tmp;
  fs::create_directory(tmp.File("dir"));
  WriteFile(tmp.File("file"), "x");
  fs::create_directory_symlink(tmp.File("dir"), tmp.File("link-to-dir"));
  fs::create_symlink(tmp.File("gone"), tmp.File("dangling"));
  struct Case {
    std::string name;
    bool real_dir;
    bool nothing;
  } cases[] = {
      {"dir", true, false},      {"file", false, false},   {"link-to-dir", false, false},
      {"dangling", false, false}, {"missing", false, true},
  };
  for (const Case& c : cases) {
    // The two answers are not opposites: a file, a link to a folder and a dangling link are
    // neither a real folder nor nothing, so both calls return false for them.
    EXPECT_EQ(Default().IsRealDir(tmp.File(c.name)), c.real_dir) << c.name;
    EXPECT_EQ(Default().NothingAt(tmp.File(c.name)), c.nothing) << c.name;
  }
}

TEST(PrivateFSAvailableBytes, ReadsTheVolumeAndReportsFailures) {
  TempDir tmp;
  Result<std::uint64_t> free_bytes = Default().AvailableBytes(tmp.path().string());
  ASSERT_TRUE(free_bytes.has_value()) << free_bytes.error().message();
  // Assumes that the volume holding the temporary folder is not full.
  EXPECT_GT(*free_bytes, 0u);
  // The free space changes while the test runs, so it is held against the fixed capacity instead
  // of a second reading.
  EXPECT_LE(*free_bytes, fs::space(tmp.path()).capacity);

  Result<std::uint64_t> missing = Default().AvailableBytes(tmp.File("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "statvfs " + tmp.File("missing") + ": No such file or directory");
}

// A file written in parts, with a Push after each: after every Push, what is not yet on the disk is at
// most what was written since the Push before the last one, so the pages of a growing file never pile
// up ahead of the disk; two Pushes with nothing new written leave nothing unwritten.
TEST(PrivateFSWriteback, KeepsAtMostTheLastTwoPushesOfAGrowingFileUnwritten) {
  TempDir tmp;
  // Asked first, because without a way to count unwritten bytes the limits below could not be
  // checked; the skip carries the reason.
  if (Status readable = UnwrittenBytesReadable(tmp.path().string()); !readable) {
    GTEST_SKIP() << readable.error().message();
  }
  const std::string path = tmp.File("copy.db");
  // The test writes through this descriptor while Writeback opens its own, as with a copy whose
  // writer knows nothing of the pushes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  Result<Writeback> writeback = Writeback::Open(path);
  ASSERT_TRUE(writeback.has_value()) << writeback.error().message();
  const std::string part(256 * 1024, 'x');
  std::int64_t before_last = 0, last = 0;  // bytes written before the Push before the last, and before the last
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(::write(fd, part.data(), part.size()), static_cast<ssize_t>(part.size()));
    ASSERT_TRUE(writeback->Push().has_value());
    const std::int64_t written = static_cast<std::int64_t>(part.size()) * (i + 1);
    Result<std::int64_t> unwritten = UnwrittenBytes(path);
    ASSERT_TRUE(unwritten.has_value()) << unwritten.error().message();
    // After parts 0 and 1 the limit is all that was written, 256 and 512 KiB. After part 2, 768
    // KiB are written and the third Push has waited for the first 256, so the limit stays at 512
    // KiB from there on.
    EXPECT_LE(*unwritten, written - before_last) << "after part " << i;
    before_last = last;
    last = written;
  }
  // Two are needed: the first still waits only up to the size at the seventh Push of the loop,
  // 1792 KiB, and the second waits up to the full 2048 KiB.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(writeback->Push().has_value());
  // A failed reading becomes -1, so it cannot pass for zero unwritten bytes.
  EXPECT_EQ(UnwrittenBytes(path).value_or(-1), 0);
  ::close(fd);
}

TEST(PrivateFSWriteback, OpensOnlyAnExistingFileNotALink) {
  TempDir tmp;
  WriteFile(tmp.File("file"), "x");
  fs::create_symlink(tmp.File("file"), tmp.File("link"));
  EXPECT_TRUE(Writeback::Open(tmp.File("file")).has_value());
  for (const char* name : {"link", "missing"}) {
    Result<Writeback> refused = Writeback::Open(tmp.File(name));
    ASSERT_FALSE(refused.has_value()) << name;
    // Only the operation and path are compared, since the system's reason differs between a link
    // and a missing file.
    EXPECT_TRUE(refused.error().message().starts_with("open " + tmp.File(name) + ": ")) << refused.error().message();
  }
}

TEST(FakePrivateFS, RecordsProtectionsAndInjectsFailuresPerOperationAndPath) {
  TempDir tmp;
  FakePrivateFS fake;
  const std::string dir = tmp.File("backups/nested");
  ASSERT_TRUE(fake.CreateDirs(dir).has_value());
  // The fake creates real folders on disk besides recording the call, so code under test can go on
  // to put files in them.
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(fake.CreatedDirs(), std::vector<std::string>{dir});

  // Tied to one operation and one path: the calls below show that another file, and the same path
  // protected as a folder, still succeed.
  fake.Fail(FakePrivateFS::Op::kProtectFile, Error::New("denied"), dir + "/b.db");
  EXPECT_TRUE(fake.Protect(dir, true).has_value());
  EXPECT_TRUE(fake.Protect(dir + "/a.db", false).has_value());
  Status refused = fake.Protect(dir + "/b.db", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "denied");
  EXPECT_TRUE(fake.Protect(dir + "/b.db", true).has_value());  // only the file operation fails
  using P = FakePrivateFS::Protection;
  // The list holds successful calls in the order made; the refused one for b.db as a file is
  // absent.
  EXPECT_EQ(fake.Protected(), (std::vector<P>{{dir, true}, {dir + "/a.db", false}, {dir + "/b.db", true}}));

  fake.SetAvailableBytes(10 << 20);
  EXPECT_EQ(fake.AvailableBytes(dir).value(), 10u << 20);
  // Without a path the failure applies to whatever path is asked about, and it takes precedence
  // over the 10 MiB set above.
  fake.Fail(FakePrivateFS::Op::kAvailableBytes, Error::New("statvfs failed"));
  EXPECT_EQ(testkit::RefusalOf(fake.AvailableBytes(dir)).message(), "statvfs failed");

  EXPECT_TRUE(fake.IsRealDir(dir));
  EXPECT_TRUE(fake.NothingAt(dir + "/none"));
  fake.Fail(FakePrivateFS::Op::kIsRealDir, Error::New("x"), dir);
  fake.Fail(FakePrivateFS::Op::kNothingAt, Error::New("x"));
  // These lookups return a plain bool, so an injected failure shows as false and its message is
  // not seen. Both gave true for the same paths just before.
  EXPECT_FALSE(fake.IsRealDir(dir));
  EXPECT_FALSE(fake.NothingAt(dir + "/none"));

  // Drops the failures set so far; otherwise the last IsRealDir check below would still be
  // answered with false.
  fake.ClearFailures();
  fake.Fail(FakePrivateFS::Op::kCreateDirs, Error::New("read-only volume"));
  EXPECT_EQ(testkit::RefusalOf(fake.CreateDirs(tmp.File("other"))).message(), "read-only volume");
  // An injected failure comes before any work on the disk, so no folder is left behind.
  EXPECT_FALSE(fs::exists(tmp.File("other")));
  EXPECT_TRUE(fake.IsRealDir(dir));
}

}  // namespace norva::privatefs::privatefs_test
