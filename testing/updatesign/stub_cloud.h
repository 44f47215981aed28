#pragma once
// The Python stub cloud (stub_cloud.py) over HTTPS on 127.0.0.1 with a fresh test CA, beside a
// migrated database whose node is paired with it; the environment of the remote update control
// (POS_CONFIG_PATH, POS_SQLITE_PATH, POS_CLOUD_CA_FILE) points at both while it lives. Also the signed
// release and command frame of an artifact file, and the download link the stub hands out for it.
// Used by the tests and the benchmark of the update download.

#include <filesystem>
#include <string>
#include <vector>

#include "common/platform/base/time.h"
#include "common/platform/json/codec.h"
#include "testing/migrated_db.h"
#include "testing/temp_dir.h"
#include "testing/updatesign/updatesign.h"

namespace norva::updatesign::stubcloud {

inline constexpr char kDeployment[] = "01890a5d-ac96-7a4b-8cce-b30200000d01";
inline constexpr char kNode[] = "01890a5d-ac96-7a4b-8cce-b30200000e01";
inline constexpr char kOtherNode[] = "01890a5d-ac96-7a4b-8cce-b30200000e02";
inline constexpr char kRestaurant[] = "rest-1";
inline constexpr char kCommandID[] = "01890a5d-ac96-7a4b-8cce-b3020000c0de";

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& text);
Time Now();

class StubCloud {
 public:
  // Makes the CA and the server certificate, starts the stub and pairs kNode (a failure fails the
  // running test; Ready() tells whether the stub answers).
  StubCloud();
  ~StubCloud();
  StubCloud(const StubCloud&) = delete;
  StubCloud& operator=(const StubCloud&) = delete;

  bool Ready() const { return !port_.empty(); }

  // The node's pairing; status is that of its provisioning state, "none" leaves the node without identity.
  void Pair(const std::string& status, const std::string& cloud_url, const std::string& node) const;
  // The stub's answers from now on (see stub_cloud.py).
  void SetBehaviour(const json::OrderedJson& b) const;
  // Every request the stub received, in order.
  std::vector<json::OrderedJson> Requests() const;
  std::filesystem::path File(const std::string& name) const { return dir_.path() / name; }
  const std::string& port() const { return port_; }
  // The download host of the test trust on the stub's port.
  std::string LinkBase() const { return "https://localhost:" + port_; }

 private:
  norva::testing::TempDir dir_;
  testkit::MigratedDb db_;
  pid_t pid_ = -1;
  std::string port_;
  std::string db_path_;
};

// A release whose edge-host-update artifact is the file, and a command frame for it.
struct Signed {
  Release release;
  std::string frame;
  std::string object_path;  // the artifact's object on the download host
};
Signed SignFor(const std::filesystem::path& artifact, Time issued = Now() - std::chrono::minutes(1),
               Duration valid_for = std::chrono::minutes(10));

// The download link object for the release's artifact at the URL.
json::OrderedJson Link(const Signed& s, const std::string& url, Time expires);

}  // namespace norva::updatesign::stubcloud
