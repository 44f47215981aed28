/*
 * Answers the private-folder calls from a table of injected failures, the real disk and a settable
 * byte count, and logs the calls that succeed. Each operation first asks FailureFor whether it
 * must fail, so an injected failure leaves neither a folder nor a log entry behind. One mutex
 * guards the table, the count and both logs.
 */
#include "common/platform/privatefs/testing/fake_privatefs_fixture.h"

#include <filesystem>
#include <system_error>

namespace norva::privatefs {

void FakePrivateFS::Fail(Op op, Error err, std::string path) {
  std::lock_guard lock(mu_);
  failures_.emplace(op, std::make_pair(std::move(path), std::move(err)));
}

void FakePrivateFS::ClearFailures() {
  std::lock_guard lock(mu_);
  failures_.clear();
}

void FakePrivateFS::SetAvailableBytes(std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  available_bytes_ = bytes;
}

std::vector<FakePrivateFS::Protection> FakePrivateFS::Protected() const {
  std::lock_guard lock(mu_);
  return protected_;
}

std::vector<std::string> FakePrivateFS::CreatedDirs() const {
  std::lock_guard lock(mu_);
  return created_;
}

// Takes no lock, so the caller must already hold mu_. Entries of one operation keep their
// insertion order and the first match wins: a failure set for every path hides one added later for
// a single path.
std::optional<Error> FakePrivateFS::FailureFor(Op op, const std::string& path) const {
  auto [first, last] = failures_.equal_range(op);
  for (auto it = first; it != last; ++it) {
    if (it->second.first.empty() || it->second.first == path) return it->second.second;
  }
  return std::nullopt;
}

Status FakePrivateFS::CreateDirs(const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto err = FailureFor(Op::kCreateDirs, path)) return norva::Fail(*err);
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return norva::Fail(Errorf("mkdir {}: {}", path, ec.message()));
  // A folder that already existed is no error, so its path is logged too.
  created_.push_back(path);
  return Ok();
}

Status FakePrivateFS::Protect(const std::string& path, bool folder) {
  std::lock_guard lock(mu_);
  if (auto err = FailureFor(folder ? Op::kProtectFolder : Op::kProtectFile, path)) return norva::Fail(*err);
  protected_.push_back(Protection{path, folder});
  return Ok();
}

bool FakePrivateFS::IsRealDir(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    if (FailureFor(Op::kIsRealDir, path)) return false;
  }
  std::error_code ec;
  // The link itself is examined, so a symbolic link to a folder gives false.
  return std::filesystem::is_directory(std::filesystem::symlink_status(path, ec));
}

bool FakePrivateFS::NothingAt(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    if (FailureFor(Op::kNothingAt, path)) return false;
  }
  std::error_code ec;
  auto status = std::filesystem::symlink_status(path, ec);
  // A dangling link counts as something there; a status that can't be read also gives false.
  return status.type() == std::filesystem::file_type::not_found;
}

Result<std::uint64_t> FakePrivateFS::AvailableBytes(const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto err = FailureFor(Op::kAvailableBytes, path)) return norva::Fail(*err);
  return available_bytes_;
}

}  // namespace norva::privatefs
