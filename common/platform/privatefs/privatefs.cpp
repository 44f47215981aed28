/*
 * Creates folders and files with chosen permission bits, narrows existing ones to their owner, and
 * hands file data to the disk, all through Linux system calls. LinuxPrivateFS carries out the
 * interface: folder creation goes through EnsureDirs and EnsureOneDir, while Protect changes an
 * object through an open descriptor and lets CheckPrivateMode judge what it reads back. The free
 * functions below it share the same error format of operation, path and system message. Writeback
 * keeps a descriptor and two file sizes between calls, so its result depends on the Pushes made
 * before.
 */
#include "common/platform/privatefs/privatefs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>

#include "common/platform/privatefs/linux_privatefs.h"

namespace norva::privatefs {

namespace privatefs {

constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

// Takes the error number as a parameter because callers often run another call, such as stat or
// close, before they report, and that call may overwrite errno.
Error PrivateFsSystemError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

Error PrivacyTargetUnsafe() { return Error::New("snapshot privacy target is unsafe"); }

// Closes a descriptor on every way out.
class PrivateFsFd {
 public:
  explicit PrivateFsFd(int fd) : fd_(fd) {}
  ~PrivateFsFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor number twice, and by the second time the number might
  // belong to another open file.
  PrivateFsFd(const PrivateFsFd&) = delete;
  PrivateFsFd& operator=(const PrivateFsFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Makes one folder of a path when it is missing, with exactly the bits mode (the umask's narrowing
// undone); an existing folder (a link to one included, as for any parent) is left as it is.
Status EnsureOneDir(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    // The stat succeeded and so left no error number to report; ENOTDIR is supplied by hand for
    // something that is not a folder.
    return Fail(PrivateFsSystemError("mkdir", dir, ENOTDIR));
  }
  if (::mkdir(dir.c_str(), mode) == 0) {
    // mkdir subtracts the umask, so mode 0770 under umask 022 would give 0750; the chmod restores
    // the requested bits.
    if (::chmod(dir.c_str(), mode) != 0) return Fail(PrivateFsSystemError("chmod", dir, errno));
    return Ok();
  }
  // Saved at once, since the stat below may replace errno and the final report must name the mkdir
  // failure.
  const int err = errno;
  // Made by someone else in the meantime.
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
  return Fail(PrivateFsSystemError("mkdir", dir, err));
}

// Every prefix of the path that ends before a '/' (the root excluded), then the whole path.
Status EnsureDirs(const std::string& path, mode_t mode) {
  // The loop would not run for an empty path, so it is refused here as a missing one.
  if (path.empty()) return Fail(PrivateFsSystemError("mkdir", path, ENOENT));
  for (std::size_t i = 1; i < path.size(); ++i) {
    // Skips the second of two adjacent slashes: "/a//b/" gives "/a" at index 2, nothing at index
    // 3, "/a//b" at index 5, and the whole path after the loop.
    if (path[i] != '/' || path[i - 1] == '/') continue;
    NORVA_TRY_VOID(EnsureOneDir(path.substr(0, i), mode));
  }
  return EnsureOneDir(path, mode);
}

class LinuxPrivateFS final : public PrivateFS {
 public:
  explicit LinuxPrivateFS(uid_t expected_owner) : expected_owner_(expected_owner) {}

  Status CreateDirs(const std::string& path) override { return EnsureDirs(path, kPrivateFolderMode); }

  Status Protect(const std::string& path, bool folder) override {
    // O_NOFOLLOW refuses a link as the last component; O_NONBLOCK keeps a FIFO from blocking the open.
    int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if (folder) flags |= O_DIRECTORY;
    int raw = -1;
    do {
      raw = ::open(path.c_str(), flags);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
      const int err = errno;
      // O_NOFOLLOW reports a link as ELOOP, but together with O_DIRECTORY the kernel can answer
      // ENOTDIR instead, as it does for a plain file. For folder = false, ENOTDIR means a bad
      // parent and stays a system error.
      if (err == ELOOP || (folder && err == ENOTDIR)) return Fail(PrivacyTargetUnsafe());
      return Fail(PrivateFsSystemError("open", path, err));
    }
    PrivateFsFd fd(raw);

    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Fail(PrivateFsSystemError("fstat", path, errno));
    // A folder opens read-only without complaint when a file was asked for, and so does a FIFO, so
    // the kind has to be checked on the descriptor before any bits change.
    const bool right_kind = folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
    if (S_ISLNK(st.st_mode) || !right_kind) return Fail(PrivacyTargetUnsafe());

    // Working on the descriptor ties the change to the object just examined, even if the path is
    // renamed or replaced in between.
    if (::fchmod(fd.get(), folder ? kPrivateFolderMode : kPrivateFileMode) != 0) {
      return Fail(PrivateFsSystemError("chmod", path, errno));
    }

    // Some filesystems accept a chmod without storing the bits, so the verdict rests on a second
    // fstat. The owner is judged here too, after the bits were changed: an object refused for its
    // owner has already been narrowed.
    struct stat back {};
    if (::fstat(fd.get(), &back) != 0) {
      return Fail(Error::Wrapping("snapshot DACL readback failed", {PrivateFsSystemError("fstat", path, errno)}));
    }
    return CheckPrivateMode(back.st_mode, back.st_uid, expected_owner_);
  }

  bool IsRealDir(const std::string& path) override {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  bool NothingAt(const std::string& path) override {
    struct stat st {};
    // Errors other than ENOENT, such as a parent that may not be searched, count as "something may
    // be there". For such a path both this and IsRealDir return false.
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
  }

  Result<std::uint64_t> AvailableBytes(const std::string& path) override {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return Fail(PrivateFsSystemError("statvfs", path, errno));
    std::uint64_t bytes = 0;
    // f_bavail counts blocks open to unprivileged users, in units of f_frsize: 1000 blocks of 4096
    // bytes give 4096000. A product beyond 64 bits is reported as the largest value instead of
    // wrapping to a small one.
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(vfs.f_bavail), static_cast<std::uint64_t>(vfs.f_frsize),
                               &bytes)) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    return bytes;
  }

 private:
  uid_t expected_owner_;
};

}  // namespace privatefs

Status CheckPrivateMode(mode_t mode, uid_t owner, uid_t expected_owner) {
  // The mask covers group and other bits alone, so file type and owner bits pass: 0640 leaves 040
  // and is refused, 0400 leaves 0 and is accepted.
  if ((mode & 077) != 0) return Fail(Error::New("snapshot DACL is not private"));
  if (owner != expected_owner) return Fail(Error::New("snapshot DACL principal is unsafe"));
  return Ok();
}

Status CreateMissingDirs(const std::string& path, unsigned mode) {
  return privatefs::EnsureDirs(path, static_cast<mode_t>(mode) & 07777);
}

Result<FolderNarrowing> NarrowFolder(const std::string& path) {
  using Outcome = FolderNarrowing::Outcome;
  FolderNarrowing out;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // The untouched result already says kMissing with mode 0, so an absent path is an answer and
    // not an error.
    if (errno == ENOENT) return out;
    return Fail(privatefs::PrivateFsSystemError("stat", path, errno));
  }
  out.previous_mode = static_cast<unsigned>(st.st_mode & 07777);
  // Fills in the shared result, so the mode recorded above is returned along with the reason.
  auto left = [&](std::string_view reason) {
    out.outcome = Outcome::kLeft;
    out.reason = std::string(reason);
    return out;
  };
  if (S_ISLNK(st.st_mode)) return left("a symbolic link");
  if (!S_ISDIR(st.st_mode)) return left("not a folder");
  // Tested before the owner, so a 0700 folder of another account is reported as kPrivate, not
  // kLeft.
  if ((st.st_mode & 077) == 0) {
    out.outcome = Outcome::kPrivate;
    return out;
  }
  if (st.st_uid != ::geteuid()) return left("a folder of another account");
  if ((st.st_mode & S_ISVTX) != 0) return left("a shared folder (sticky bit)");
  struct stat root {};
  // Compares device and inode instead of the text of the path, so other spellings such as "/." are
  // recognised as well.
  if (::stat("/", &root) == 0 && root.st_dev == st.st_dev && root.st_ino == st.st_ino) return left("the root folder");
  // Through a descriptor of the folder itself: a link put in its place meanwhile is refused.
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return Fail(privatefs::PrivateFsSystemError("open", path, errno));
  privatefs::PrivateFsFd fd(raw);
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0) return Fail(privatefs::PrivateFsSystemError("fstat", path, errno));
  // The checks above were made on what lstat saw; a different folder opened under the same name
  // has not passed them and keeps its bits.
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) return left("replaced while it was examined");
  if (::fchmod(fd.get(), privatefs::kPrivateFolderMode) != 0) {
    return Fail(privatefs::PrivateFsSystemError("chmod", path, errno));
  }
  out.outcome = Outcome::kNarrowed;
  return out;
}

Status CreateFileIfMissing(const std::string& path, unsigned mode) {
  // O_EXCL: a file (or link) already there is not touched; O_NOFOLLOW is implied by O_EXCL for the
  // last component.
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode) & 0777);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    // Whatever occupies the name counts as success, including a folder or a dangling link; the
    // caller learns only that the name is taken.
    if (errno == EEXIST) return Ok();
    return Fail(privatefs::PrivateFsSystemError("create", path, errno));
  }
  ::close(raw);
  return Ok();
}

Status SyncToDisk(const std::string& path, bool folder) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(privatefs::PrivateFsSystemError("open", path, errno));
  const int rc = ::fsync(fd);
  // Kept before the close, which may overwrite the error number of a failed fsync.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(privatefs::PrivateFsSystemError("fsync", path, err));
  return Ok();
}

Result<Writeback> Writeback::Open(const std::string& path) {
  int fd = -1;
  do {
    // A read-only descriptor is enough to start and await writeback; the writer goes on using its
    // own descriptor, and both reach the same cached pages.
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(privatefs::PrivateFsSystemError("open", path, errno));
  return Writeback(fd, path);
}

Writeback::Writeback(Writeback&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      last_end_(other.last_end_),
      earlier_end_(other.earlier_end_) {}

Writeback& Writeback::operator=(Writeback&& other) noexcept {
  // On self-assignment the descriptor would be closed and its dead number then kept.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    last_end_ = other.last_end_;
    earlier_end_ = other.earlier_end_;
  }
  return *this;
}

Writeback::~Writeback() {
  if (fd_ >= 0) ::close(fd_);
}

Status Writeback::Push() {
  auto range = [this](off64_t offset, off64_t bytes, unsigned flags) -> Status {
    int rc = -1;
    do {
      rc = ::sync_file_range(fd_, offset, bytes, flags);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Fail(privatefs::PrivateFsSystemError("write back", path_, errno));
    return Ok();
  };
  // The size is taken before the hand-over, so data appended in between may be handed over but is
  // not counted, and the recorded end never exceeds what was handed over.
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(privatefs::PrivateFsSystemError("stat", path_, errno));
  // The pages below the size of the Push before the last one; a length of 0 would mean the whole file.
  if (earlier_end_ > 0) NORVA_TRY_VOID(range(0, earlier_end_, SYNC_FILE_RANGE_WAIT_BEFORE));
  // Every page written since, wherever it lies (a length of 0 runs to the file's end).
  NORVA_TRY_VOID(range(0, 0, SYNC_FILE_RANGE_WRITE));
  // Moves on only after both steps succeeded. With 256 KiB written before each Push, the first two
  // Pushes wait for nothing, and the third waits for bytes 0 to 256 KiB, the size at the first.
  earlier_end_ = last_end_;
  last_end_ = st.st_size;
  return Ok();
}

std::unique_ptr<PrivateFS> NewLinuxPrivateFS(uid_t expected_owner) {
  return std::make_unique<privatefs::LinuxPrivateFS>(expected_owner);
}

// The effective user id is read once, at the first call, whereas NarrowFolder asks for it each
// time.
PrivateFS& Default() {
  // Never destroyed: callers may use it during static destruction.
  static PrivateFS* const instance = new privatefs::LinuxPrivateFS(::geteuid());
  return *instance;
}

}  // namespace norva::privatefs
