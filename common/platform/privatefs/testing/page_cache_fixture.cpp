/*
 * Asks the kernel how many of a file's cached pages are still to reach the disk, and checks with a
 * probe file whether that answer can be relied on. UnwrittenBytes opens a path just for the query;
 * UnwrittenBytesReadable keeps one descriptor through write, count, fsync and second count. Both
 * get their numbers from UnwrittenOf.
 */
#include "common/platform/privatefs/testing/page_cache_fixture.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace norva::privatefs {

namespace page_cache {

// The call and its records as the kernel defines them (the C library has no wrapper yet).
#if defined(__x86_64__) || defined(__aarch64__)
constexpr long kCachestat = 451;
#else
// A negative number makes UnwrittenOf return an error before any system call.
constexpr long kCachestat = -1;
#endif

// The kernel reads this record by its layout, so field order and widths must stay.
struct Range {
  std::uint64_t offset;
  std::uint64_t length;  // 0: to the end of the file
};

struct Counts {
  std::uint64_t cached;
  std::uint64_t dirty;
  std::uint64_t writeback;
  std::uint64_t evicted;
  std::uint64_t recently_evicted;
};

Result<std::int64_t> UnwrittenOf(int fd, const std::string& path) {
  if (kCachestat < 0) return Fail(Error::New("cachestat is not known on this architecture"));
  Range range{0, 0};
  Counts counts{};
  if (::syscall(kCachestat, fd, &range, &counts, 0) != 0) {
    return Fail(Errorf("cachestat {}: {}", path, std::strerror(errno)));
  }
  // The kernel counts whole pages: with 4096-byte pages, a single dirty byte is reported as 4096.
  return static_cast<std::int64_t>((counts.dirty + counts.writeback) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
}

}  // namespace page_cache

Result<std::int64_t> UnwrittenBytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  Result<std::int64_t> bytes = page_cache::UnwrittenOf(fd, path);
  ::close(fd);
  return bytes;
}

Status UnwrittenBytesReadable(const std::string& folder) {
  const std::string probe = (std::filesystem::path(folder) / "unwritten-bytes-probe").string();
  // Truncating clears what an interrupted earlier run may have left in the probe.
  const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errorf("open {}: {}", probe, std::strerror(errno)));
  const std::vector<char> data(64 * 1024, 'x');
  // Later steps run only while this holds success, so the first failure is the one returned, and
  // the probe is closed and removed either way.
  Status verdict = Ok();
  if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    verdict = Fail(Errorf("write {}: {}", probe, std::strerror(errno)));
  }
  Result<std::int64_t> before = verdict ? page_cache::UnwrittenOf(fd, probe) : Result<std::int64_t>(0);
  if (verdict && !before) verdict = Fail(before.error());
  if (verdict && *before < static_cast<std::int64_t>(data.size())) {
    verdict = Fail(Errorf("{}: a written file shows no unwritten pages", folder));
  }
  if (verdict && ::fsync(fd) != 0) verdict = Fail(Errorf("fsync {}: {}", probe, std::strerror(errno)));
  Result<std::int64_t> after = verdict ? page_cache::UnwrittenOf(fd, probe) : Result<std::int64_t>(0);
  if (verdict && !after) verdict = Fail(after.error());
  if (verdict && *after != 0) verdict = Fail(Errorf("{}: a synced file still shows unwritten pages", folder));
  ::close(fd);
  ::unlink(probe.c_str());
  return verdict;
}

}  // namespace norva::privatefs
