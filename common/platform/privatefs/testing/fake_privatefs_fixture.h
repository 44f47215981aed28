#pragma once
// A private-folder layer for tests. Folders are really created on disk (so a real SQLite copy can be
// written into them) but their permissions are left alone; Protect only records what it was asked
// to make private. Each operation can be made to fail, for every path or for one path, and the free
// bytes are whatever the test sets. Safe to use from several threads.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/platform/privatefs/privatefs.h"

namespace norva::privatefs {

class FakePrivateFS final : public PrivateFS {
 public:
  enum class Op { kCreateDirs, kProtectFolder, kProtectFile, kIsRealDir, kNothingAt, kAvailableBytes };

  struct Protection {
    std::string path;
    bool folder = false;
    bool operator==(const Protection&) const = default;
  };

  // From now on the operation fails with err for the path (every path when path is empty). IsRealDir
  // and NothingAt have no error to give: a failure makes them answer false.
  void Fail(Op op, Error err, std::string path = {});
  void ClearFailures();
  void SetAvailableBytes(std::uint64_t bytes);

  // What Protect was asked to make private (successful calls only), in order.
  std::vector<Protection> Protected() const;
  // The paths CreateDirs created successfully, in order.
  std::vector<std::string> CreatedDirs() const;

  Status CreateDirs(const std::string& path) override;
  Status Protect(const std::string& path, bool folder) override;
  bool IsRealDir(const std::string& path) override;
  bool NothingAt(const std::string& path) override;
  Result<std::uint64_t> AvailableBytes(const std::string& path) override;

 private:
  std::optional<Error> FailureFor(Op op, const std::string& path) const;

  mutable std::mutex mu_;
  std::multimap<Op, std::pair<std::string, Error>> failures_;
  std::uint64_t available_bytes_ = std::uint64_t{1} << 40;  // 1 TiB unless set
  std::vector<Protection> protected_;
  std::vector<std::string> created_;
};

}  // namespace norva::privatefs
