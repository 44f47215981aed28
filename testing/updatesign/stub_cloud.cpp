/*
 * Runs a Python HTTPS server as a child process and prepares a database and environment variables
 * that point a node at it. The two processes talk through files in one folder: the server is given
 * a behaviour file, a port file and a request log, and the test side rewrites the first and reads
 * the others. Construction goes in a fixed order, since the server needs its certificate and
 * behaviour file first and the pairing needs the port. The free functions build the signed frames
 * and download links that a test can have the server send.
 */
#include "testing/updatesign/stub_cloud.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/build_paths.h"

extern char** environ;

namespace norva::updatesign::stubcloud {

namespace fs = std::filesystem;
using json::OrderedJson;
using namespace std::chrono_literals;

// A file that cannot be opened reads as empty; the constructor's port check and Requests both
// build on that.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

Time Now() { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

StubCloud::StubCloud() {
  const std::string d = dir_.path().string();
  WriteFile(dir_.path() / "ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  const std::string make =
      "cd " + d +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2"
      " -subj /CN=norva-test-ca"
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr"
      " -subj /CN=localhost"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
      " -extfile ext.cnf) > '" + d + "/openssl.log' 2>&1";
  // The parentheses gather the output of all three openssl steps into one log, and the && chain
  // makes a failure in any of them show in the exit status.
  EXPECT_EQ(std::system(("(" + make).c_str()), 0) << ReadFile(dir_.path() / "openssl.log");
  SetBehaviour(OrderedJson{{"pending", {{"status", 204}}}});
  const std::string script = norva::testing::SourceDir() + "/testing/updatesign/stub_cloud.py";
  std::vector<std::string> args = {"/usr/bin/python3", script, d + "/server.pem", d + "/server.key",
                                   d + "/behaviour.json", d + "/port", d + "/requests.log"};
  // These pointers refer into args, which must stay unchanged until the spawn; the list has to end
  // in a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  EXPECT_EQ(posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  // Waits at most 200 times 25 ms, about 5 seconds, for the port file to appear.
  for (int i = 0; i < 200 && !fs::exists(dir_.path() / "port"); ++i) std::this_thread::sleep_for(25ms);
  port_ = ReadFile(dir_.path() / "port");
  EXPECT_FALSE(port_.empty()) << "the stub cloud did not start";
  WriteFile(dir_.path() / "config.json", "{}");
  db_.SeedSite();
  for (const char* node : {kNode, kOtherNode}) {
    db_.Exec(
        "INSERT INTO devices (id, restaurant_id, device_code, name, type, active, registered_at, created_at, "
        "updated_at) VALUES (?, ?, ?, 'edge node', 'edge', 1, '2026-12-01T09:00:00Z', '2026-12-01T09:00:00Z', "
        "'2026-12-01T09:00:00Z')",
        {std::string(node), std::string(kRestaurant), std::string(node)});
  }
  Pair("paired", "https://127.0.0.1:" + port_ + "/", kNode);
  setenv("POS_CONFIG_PATH", (dir_.path() / "config.json").c_str(), 1);
  // Asks SQLite for the file behind the open database, so that code reading the variable opens the
  // same one.
  db_path_ = testkit::Text(*db_.db(), "SELECT file FROM pragma_database_list WHERE name = 'main'");
  setenv("POS_SQLITE_PATH", db_path_.c_str(), 1);
  setenv("POS_CLOUD_CA_FILE", (dir_.path() / "ca.pem").c_str(), 1);
}

StubCloud::~StubCloud() {
  // A pid of zero or below would make kill signal a whole group of processes. Waiting reaps the
  // child, and it is gone before the members, the folder among them, are destroyed.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  unsetenv("POS_CONFIG_PATH");
  unsetenv("POS_SQLITE_PATH");
  unsetenv("POS_CLOUD_CA_FILE");
}

// Replaces any earlier pairing, so it can be called again in mid-test. The status goes to the
// provisioning row only, while the identity row, when written, always says paired. With "none"
// there is no identity row, yet the provisioning row still says paired.
void StubCloud::Pair(const std::string& status, const std::string& cloud_url, const std::string& node) const {
  db_.Exec("DELETE FROM edge_node_identity");
  db_.Exec("DELETE FROM edge_provisioning_state");
  if (status != "none") {
    db_.Exec(
        "INSERT INTO edge_node_identity (id, node_device_id, restaurant_id, status, pairing_code_hash, paired_at, "
        "created_at, updated_at) VALUES ('local', ?, ?, 'paired', 'h', '2026-12-01T09:00:00Z', "
        "'2026-12-01T09:00:00Z', '2026-12-01T09:00:00Z')",
        {node, std::string(kRestaurant)});
  }
  db_.Exec(
      "INSERT INTO edge_provisioning_state (id, node_device_id, cloud_url, restaurant_id, status, credentials_type, "
      "credentials_token, created_at, updated_at) VALUES ('local', ?, ?, ?, ?, 'bearer', 'node-token', "
      "'2026-12-01T09:00:00Z', '2026-12-01T09:00:00Z')",
      {node, cloud_url, std::string(kRestaurant), status == "none" ? std::string("paired") : status});
}

void StubCloud::SetBehaviour(const OrderedJson& b) const {
  // Written aside and then renamed within the same folder, so a reader finds either the old
  // behaviour or the new one, not half a file.
  WriteFile(dir_.path() / "behaviour.json.tmp", json::Dump(b, false));
  fs::rename(dir_.path() / "behaviour.json.tmp", dir_.path() / "behaviour.json");
}

// Reads the whole log again on each call, one JSON document per line, so the result covers every
// request logged so far, in order.
std::vector<OrderedJson> StubCloud::Requests() const {
  std::vector<OrderedJson> out;
  std::istringstream lines(ReadFile(dir_.path() / "requests.log"));
  for (std::string line; std::getline(lines, line);) out.push_back(OrderedJson::parse(line));
  return out;
}

Signed SignFor(const fs::path& artifact, Time issued, Duration valid_for) {
  const auto& trust = BuildTrust();
  std::ifstream in(artifact, std::ios::binary);
  const FileDigest digest = Sha256OfStream(in);
  ManifestSpec spec;
  // The digest and size must be set before MakeRelease, which builds the signed release from this
  // spec.
  spec.ArtifactSHA256 = digest.Sha256Hex;
  spec.ArtifactSize = digest.Size;
  Signed s;
  s.release = MakeRelease(trust, spec);
  // The command frame is made from the release frame as well, so both parts of the result belong
  // to the same release.
  s.frame = SignedCommandFrame(trust, CommandFor(s.release, kDeployment, kNode, issued, valid_for), s.release.Frame);
  s.object_path = "/" + ReleaseBucket(trust) + "/releases/" + spec.ReleaseID + "/edge-host-update/windows-amd64.bin";
  return s;
}

OrderedJson Link(const Signed& s, const std::string& url, Time expires) {
  // Digest and size come from the release's own spec, so the link agrees with what was signed. The
  // extra last key makes a reader that refuses unknown fields fail on this reply.
  return OrderedJson{{"command_id", kCommandID},
                     {"download_url", url},
                     {"expires_at", FormatRFC3339(expires)},
                     {"artifact_sha256", s.release.Spec.ArtifactSHA256},
                     {"artifact_size_bytes", s.release.Spec.ArtifactSize},
                     {"ignored", true}};
}

}  // namespace norva::updatesign::stubcloud
