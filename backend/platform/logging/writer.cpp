/*
 * Sends log lines to a file descriptor or collects them in memory. A descriptor opened from a path
 * is marked as owned, and closing acts only on owned ones. Each writer's mutex keeps lines from
 * concurrent calls on that writer from interleaving.
 */
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "backend/platform/logging/logging.h"

namespace norva::logging {

namespace writer_internal {

Error OsError(std::string_view op, std::string_view name, int err) {
  return Errorf("{} {}: {}", op, name, std::strerror(err));
}

}  // namespace writer_internal

FdWriter::FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

// A destructor has nobody to report a failed close to.
FdWriter::~FdWriter() { (void)Close(); }

Result<std::shared_ptr<FdWriter>> FdWriter::OpenAppend(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(writer_internal::OsError("open", path, errno));
  auto writer = std::make_shared<FdWriter>(fd, path);
  // Without this mark Close would return Ok and leave the descriptor open.
  writer->owned_ = true;
  return writer;
}

Status FdWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return Fail(Errorf("write {}: file already closed", name_));
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(writer_internal::OsError("write", name_, errno));
    }
    // write may take only part of the line: if 60 of 100 bytes went out, the next pass sends the
    // other 40.
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Status FdWriter::Close() {
  std::lock_guard lock(mu_);
  if (!owned_ || fd_ < 0) return Ok();
  int fd = fd_;
  // Cleared before the close, so a repeated Close returns Ok and a later Write fails rather than
  // hitting a reused descriptor number.
  fd_ = -1;
  if (::close(fd) != 0) return Fail(writer_internal::OsError("close", name_, errno));
  return Ok();
}

std::shared_ptr<Writer> StdoutWriter() {
  static const std::shared_ptr<Writer> writer = std::make_shared<FdWriter>(STDOUT_FILENO, "/dev/stdout");
  return writer;
}

std::shared_ptr<Writer> StderrWriter() {
  static const std::shared_ptr<Writer> writer = std::make_shared<FdWriter>(STDERR_FILENO, "/dev/stderr");
  return writer;
}

Status CaptureWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  text_.append(line);
  return Ok();
}

std::string CaptureWriter::Text() const {
  std::lock_guard lock(mu_);
  return text_;
}

std::vector<std::string> CaptureWriter::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text_.size()) {
    std::size_t end = text_.find('\n', start);
    // An unterminated last line still counts: "a\n\nb" gives "a", "" and "b", while "a\n" gives
    // just "a".
    if (end == std::string::npos) end = text_.size();
    lines.push_back(text_.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace norva::logging
