#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backend/platform/logging/logging.h"

namespace norva::logging {

namespace rotating_internal {

Error OsError(std::string_view op, std::string_view name, int err) {
  return Errorf("{} {}: {}", op, name, std::strerror(err));
}

int OpenForAppend(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace rotating_internal

RotatingFileWriter::RotatingFileWriter(int fd, std::string path, Options options)
    : fd_(fd), path_(std::move(path)), options_(options) {
  if (options_.max_bytes == 0) options_.max_bytes = 1;
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
}

// A destructor has nobody to report a failed close to.
RotatingFileWriter::~RotatingFileWriter() { (void)Close(); }

Result<std::shared_ptr<RotatingFileWriter>> RotatingFileWriter::Open(const std::string& path, Options options) {
  const int fd = rotating_internal::OpenForAppend(path);
  if (fd < 0) return Fail(rotating_internal::OsError("open", path, errno));
  return std::make_shared<RotatingFileWriter>(fd, path, options);
}

Status RotatingFileWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(Errorf("write {}: file already closed", path_));
  if (fd_ < 0) {
    // The file was moved aside but a new one could not be opened then.
    fd_ = rotating_internal::OpenForAppend(path_);
    if (fd_ < 0) return Fail(rotating_internal::OsError("open", path_, errno));
    size_ = options_.max_bytes;  // unknown: read from the file below
  }
  if (size_ + line.size() > options_.max_bytes) {
    // What this writer wrote says the file is full; an outside truncation may have emptied it since,
    // so the file itself decides.
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return Fail(rotating_internal::OsError("stat", path_, errno));
    size_ = static_cast<std::uint64_t>(st.st_size);
    if (size_ > 0 && size_ + line.size() > options_.max_bytes) {
      if (Status rotated = Rotate(); !rotated) return rotated;
    }
  }
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(rotating_internal::OsError("write", path_, errno));
    }
    size_ += static_cast<std::uint64_t>(n);
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Status RotatingFileWriter::Rotate() {
  const std::string aside = AsidePath();
  if (std::rename(path_.c_str(), aside.c_str()) != 0) return Fail(rotating_internal::OsError("rename", path_, errno));
  ++rotations_;
  (void)::close(fd_);  // the moved file is complete; nothing is left to write to it
  size_ = 0;
  fd_ = rotating_internal::OpenForAppend(path_);
  if (fd_ < 0) return Fail(rotating_internal::OsError("open", path_, errno));
  return Ok();
}

Status RotatingFileWriter::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return Ok();
  closed_ = true;
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return Fail(rotating_internal::OsError("close", path_, errno));
  return Ok();
}

std::uint64_t RotatingFileWriter::Rotations() const {
  std::lock_guard lock(mu_);
  return rotations_;
}

}  // namespace norva::logging
