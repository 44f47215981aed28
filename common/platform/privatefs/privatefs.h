#pragma once
// Private folders and files for database copies (pre-migration snapshots, named backups): readable
// only by the service's own account. One interface, a real implementation for this platform and a
// fake for tests; the rest of the code never knows which one it has.

#include <cstdint>
#include <string>
#include <utility>

#include "common/platform/base/result.h"

namespace norva::privatefs {

class PrivateFS {
 public:
  virtual ~PrivateFS() = default;

  // Creates the folder and its missing parents with owner-only permissions where missing.
  virtual Status CreateDirs(const std::string& path) = 0;
  // Makes an existing folder (folder = true) or file private and reads the result back. Refuses a
  // symbolic link or an object of the other kind with "snapshot privacy target is unsafe"; a
  // read-back that cannot be made gives "snapshot DACL readback failed"; permissions wider than the
  // owner's give "snapshot DACL is not private"; an owner other than the service account gives
  // "snapshot DACL principal is unsafe".
  virtual Status Protect(const std::string& path, bool folder) = 0;
  // True when the path names an existing folder that is not a symbolic link (the link itself is
  // examined, never followed).
  virtual bool IsRealDir(const std::string& path) = 0;
  // True when nothing at all exists at the path (a dangling symbolic link counts as something).
  virtual bool NothingAt(const std::string& path) = 0;
  // Bytes free to the calling user on the path's volume.
  virtual Result<std::uint64_t> AvailableBytes(const std::string& path) = 0;
};

// The implementation for this operating system.
PrivateFS& Default();

// Creates the missing folders of path, its missing parents included, each with exactly the permission
// bits mode. A folder that exists already (or a link to one) is left as it is, so a folder the owner
// made private stays private.
Status CreateMissingDirs(const std::string& path, unsigned mode);

// What NarrowFolder found and did.
struct FolderNarrowing {
  enum class Outcome {
    kMissing,   // nothing at the path
    kPrivate,   // a folder open to its owner alone already
    kNarrowed,  // a folder open to others, now owner-only (0700)
    kLeft,      // open to others, but not this account's own folder to narrow: see reason
  };
  Outcome outcome = Outcome::kMissing;
  unsigned previous_mode = 0;  // the permission bits found
  std::string reason;          // for kLeft
};

// Narrows an existing folder that others may read or enter to owner-only bits (0700). Left as it is:
// a symbolic link (never followed), something other than a folder, a folder of another account, one
// with the sticky bit (a shared folder such as /tmp) and the root folder.
Result<FolderNarrowing> NarrowFolder(const std::string& path);

// Creates the file with permission bits mode (narrowed by the process's umask, never widened) when
// nothing exists at the path; an existing file is neither changed nor truncated. For files that later
// writers open and fill, such as a database that SQLite then opens and whose side files (-wal, -shm,
// -journal) it creates with the main file's bits.
Status CreateFileIfMissing(const std::string& path, unsigned mode);

// Flushes a file (folder = false), or the names in a folder (folder = true), to the disk; a symbolic
// link is refused, never followed. For a database copy once it is complete, before and after it takes
// its final name.
Status SyncToDisk(const std::string& path, bool folder);

// A file being written, handed to the disk while it grows, so that its written pages never pile up in
// memory ahead of the disk. A flush of the whole file at its end would otherwise put all of them in the
// disk's queue at once, and every sync of another file meanwhile (a database's commit) would wait
// behind them. Nothing is durable before SyncToDisk; that sync then writes only what the last two
// Pushes handed over and what was written after them.
class Writeback {
 public:
  // The existing file at path (a symbolic link is refused, never followed).
  static Result<Writeback> Open(const std::string& path);
  Writeback(Writeback&& other) noexcept;
  Writeback& operator=(Writeback&& other) noexcept;
  Writeback(const Writeback&) = delete;
  Writeback& operator=(const Writeback&) = delete;
  ~Writeback();

  // Waits until the pages that the Push before the last one handed over are written, then hands over
  // every page written since, without waiting for them: the disk holds at most the pages of two
  // Pushes of this file in its queue, and writes one Push's pages while the next ones are written.
  Status Push();

 private:
  Writeback(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
  // The file's size when the last Push and the one before it handed its pages over.
  std::int64_t last_end_ = 0;
  std::int64_t earlier_end_ = 0;
};

}  // namespace norva::privatefs
