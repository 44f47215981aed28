/*
 * Exercises the remote update control end to end against a local stub cloud, checking both the
 * answer written and the requests the stub recorded. Most tests go through Control, which runs the
 * action in process at a chosen time; the last one starts the built program to cover its exit
 * status and a kill in mid-download. Control passes no address or credentials, so a StubCloud has
 * to be set up before it is called. SetBehaviour chooses the stub's next answers, and Requests
 * accumulates over a test, so the expected counts are running totals.
 */
#include "backend/edgeruntime/remote_update_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/platform/json/codec.h"
#include "testing/updatesign/build_trust.h"
#include "testing/updatesign/stub_cloud.h"
#include "testing/updatesign/updatesign.h"
#include "testing/build_paths.h"

namespace norva::edgeruntime::remote_update_control_test {

using namespace std::chrono_literals;
using json::OrderedJson;
namespace fs = std::filesystem;

using updatesign::stubcloud::kDeployment;
using updatesign::stubcloud::kNode;
using updatesign::stubcloud::kRestaurant;
using updatesign::stubcloud::Link;
using updatesign::stubcloud::Now;
using updatesign::stubcloud::ReadFile;
using updatesign::stubcloud::SignFor;
using updatesign::stubcloud::Signed;
using updatesign::stubcloud::StubCloud;
using updatesign::stubcloud::WriteFile;

// Feeds the request as JSON text and returns the raw output, so callers can compare exact bytes.
// The checks on the failure path run for every refused request: a bare EXPECT_FALSE(Control(...))
// also proves that nothing was written and that the error text is the single public one.
Result<std::string> Control(const OrderedJson& request, Time now = Now(), std::string_view node = kNode) {
  std::istringstream in(json::Dump(request, false));
  std::ostringstream out;
  Status s = RemoteUpdateControlAt(Context::Background(), in, out, now, kDeployment, node, "edge-host-update");
  if (!s) {
    EXPECT_EQ(out.str(), "") << "nothing is written on failure";
    EXPECT_EQ(s.error().message(), "EDGE_UPDATE_CONTROL_UNAVAILABLE");
    return Fail(s.error());
  }
  return out.str();
}

TEST(RemoteUpdateControl, PollAnswers) {
  NORVA_SKIP_UNLESS_TEST_TRUST();
  StubCloud cloud;
  auto none = Control({{"action", "poll"}});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, "{\"pending\":false}\n");
  const auto requests = cloud.Requests();
  // ASSERT rather than EXPECT, because the lines below index requests[0].
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], std::string("/api/v1/edge-update/") + kNode + "/pending");
  EXPECT_EQ(requests[0]["headers"]["Authorization"], "Bearer node-token");
  EXPECT_EQ(requests[0]["headers"]["X-Edge-Restaurant-ID"], kRestaurant);
  EXPECT_EQ(requests[0]["headers"]["Content-Type"], "application/json");

  WriteFile(cloud.File("artifact.bin"), updatesign::TestArtifact());
  const Signed s = SignFor(cloud.File("artifact.bin"));
  WriteFile(cloud.File("frame.json"), s.frame);
  cloud.SetBehaviour({{"pending", {{"status", 200}, {"frame_file", cloud.File("frame.json").string()}}}});
  auto pending = Control({{"action", "poll"}});
  ASSERT_TRUE(pending) << pending.error().message();
  OrderedJson v = OrderedJson::parse(*pending);
  EXPECT_EQ(v["pending"], true);
  EXPECT_EQ(v["verified"]["command"]["node_device_id"], kNode);
  // OrderedJson keeps the keys in the order of the text, so this pins "pending" as the first key
  // of the answer.
  EXPECT_EQ(v.begin().key(), "pending");

  // An expired frame, and a redirect that is not followed.
  const Signed expired = SignFor(cloud.File("artifact.bin"), Now() - 2h, 10min);
  // The behaviour set earlier still names this file, so replacing its content is enough to change
  // what the poll receives. The frame was signed as of two hours ago for ten minutes, so it ran
  // out 110 minutes before the poll.
  WriteFile(cloud.File("frame.json"), expired.frame);
  EXPECT_FALSE(Control({{"action", "poll"}}));
  cloud.SetBehaviour({{"pending", {{"status", 302}}}});
  EXPECT_FALSE(Control({{"action", "poll"}}));
  // One request for each of the four polls so far: nothing pending, valid frame, expired frame,
  // redirect.
  EXPECT_EQ(cloud.Requests().size(), 4u) << "the redirect's target was not asked";
}

TEST(RemoteUpdateControl, NodeAndCloudURLAreCheckedBeforeAnyRequest) {
  NORVA_SKIP_UNLESS_TEST_TRUST();
  StubCloud cloud;
  // Kept without a trailing slash so that each case can append its own ending.
  const std::string https = "https://127.0.0.1:" + cloud.port();
  struct Case {
    const char* name;
    std::string identity_status, cloud_url, stored_node, command_line_node;
  } cases[] = {
      {"provisioning not paired", "pending_admin_approval", https + "/", kNode, kNode},
      {"no node identity", "none", https + "/", kNode, kNode},
      {"another node on the command line", "paired", https + "/", kNode, "01890a5d-ac96-7a4b-8cce-b30200000e02"},
      {"cloud url over http", "paired", "http://127.0.0.1:" + cloud.port() + "/", kNode, kNode},
      {"cloud url with a path", "paired", https + "/api", kNode, kNode},
      {"cloud url with a query", "paired", https + "/?x=1", kNode, kNode},
      {"cloud url with user info", "paired", "https://u@127.0.0.1:" + cloud.port() + "/", kNode, kNode},
  };
  for (const Case& c : cases) {
    // Replaces the stored pairing for each case. The stored node is the same in all of them; the
    // mismatch case differs only in the node passed to Control.
    cloud.Pair(c.identity_status, c.cloud_url, c.stored_node);
    EXPECT_FALSE(Control({{"action", "poll"}}, Now(), c.command_line_node)) << c.name;
  }
  cloud.Pair("paired", https, kNode);  // no path at all is fine
  EXPECT_TRUE(Control({{"action", "poll"}}));
  // The total of one belongs to the accepted poll just above, which shows that the seven refused
  // cases sent nothing.
  EXPECT_EQ(cloud.Requests().size(), 1u);
  EXPECT_FALSE(Control({{"action", "poll"}, {"extra", 1}})) << "a key the request does not define";
  EXPECT_FALSE(Control({{"action", "restart"}}));
  // Still one: an unknown key and an unknown action are both refused before the network is used.
  EXPECT_EQ(cloud.Requests().size(), 1u);
}

TEST(RemoteUpdateControl, DownloadChecksLinkAndBytes) {
  NORVA_SKIP_UNLESS_TEST_TRUST();
  StubCloud cloud;
  WriteFile(cloud.File("artifact.bin"), std::string(100000, 'a') + "the end");
  const Signed s = SignFor(cloud.File("artifact.bin"));
  WriteFile(cloud.File("frame.json"), s.frame);
  cloud.SetBehaviour({{"pending", {{"status", 200}, {"frame_file", cloud.File("frame.json").string()}}}});
  auto polled = Control({{"action", "poll"}});
  ASSERT_TRUE(polled);
  // The download request takes the frame exactly as the poll returned it, so it is carried over as
  // text and not rebuilt.
  const std::string frame_b64 = OrderedJson::parse(*polled)["frame"];

  // One instant serves both the link expiries and the clock given to Control. That makes the limit
  // exact: 305 s ahead is accepted and 306 s is refused, with no drift while the cases run.
  const Time now = Now();
  const std::string good_url = cloud.LinkBase() + s.object_path + "?X-Amz-Date=1&X-Amz-Signature=abc";
  // ok defaults to false, so only the last case expects a file. In the separately encoded case,
  // substr(20) drops the 20 characters of "/norva-test-releases" and puts the same name back with
  // "%2D" for "-": equal once decoded, yet refused because the spelling differs.
  struct Case {
    const char* name;
    std::string url;
    Time expires;
    int extra = 0, shorter = 0;
    bool ok = false;
  } cases[] = {
      {"link expiring in 306 s", good_url, now + 306s},
      {"link already expired", good_url, now - 1s},
      {"another host", "https://127.0.0.1:" + cloud.port() + s.object_path + "?X-Amz-Signature=abc", now + 300s},
      {"another object path", cloud.LinkBase() + s.object_path + "x?X-Amz-Signature=abc", now + 300s},
      {"no X-Amz-Signature", cloud.LinkBase() + s.object_path + "?X-Amz-Date=1", now + 300s},
      {"an empty first X-Amz-Signature",
       cloud.LinkBase() + s.object_path + "?X-Amz-Signature=&X-Amz-Signature=abc", now + 300s},
      {"a separately encoded path", cloud.LinkBase() + "/norva%2Dtest-releases" + s.object_path.substr(20) + "?X-Amz-Signature=a",
       now + 300s},
      {"body one byte long", good_url, now + 300s, 1, 0},
      {"body one byte short", good_url, now + 300s, 0, 1},
      {"the good link", good_url, now + 305s, 0, 0, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Every case gets a fresh destination, since an existing file is itself a reason for refusal
    // and would hide the one under test.
    const fs::path destination = cloud.File("out" + std::to_string(n++) + ".bin");
    cloud.SetBehaviour({{"link", {{"body", Link(s, c.url, c.expires)}}},
                        {"artifact",
                         {{"file", cloud.File("artifact.bin").string()}, {"path", s.object_path}, {"extra", c.extra},
                          {"short", c.shorter}}}});
    auto r = Control({{"action", "download"}, {"frame", frame_b64}, {"destination", destination.string()}}, now);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // A refused download must leave no destination, even when the fault shows only in the body, as
    // with one byte too many or too few.
    EXPECT_EQ(fs::exists(destination), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*r, "{\"downloaded\":true}\n");
      EXPECT_EQ(ReadFile(destination), ReadFile(cloud.File("artifact.bin")));
    }
    for (const auto& entry : fs::directory_iterator(cloud.File(""))) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("download-")) << c.name << ": a partial file was left";
    }
  }

  // A destination that exists: refused, and left as it was.
  WriteFile(cloud.File("taken.bin"), "mine");
  // Link and artifact are both good here, so the existing destination is the only reason left to
  // refuse.
  cloud.SetBehaviour({{"link", {{"body", Link(s, good_url, now + 300s)}}},
                      {"artifact", {{"file", cloud.File("artifact.bin").string()}, {"path", s.object_path}}}});
  EXPECT_FALSE(Control({{"action", "download"}, {"frame", frame_b64}, {"destination", cloud.File("taken.bin").string()}}, now));
  EXPECT_EQ(ReadFile(cloud.File("taken.bin")), "mine");
  // The artifact request carries none of the cloud's headers.
  const auto requests = cloud.Requests();
  // back() is the latest request recorded, so this check depends on an artifact fetch being the
  // last thing sent. The link carries its own signature in the query, and the node's bearer token
  // must not reach the storage host.
  EXPECT_FALSE(requests.back()["headers"].contains("Authorization"));
}

TEST(RemoteUpdateControl, Receipt) {
  NORVA_SKIP_UNLESS_TEST_TRUST();
  StubCloud cloud;
  const std::string command = "01890a5d-ac96-7a4b-8cce-b3020000c0de";
  const std::string target = "01890a5d-ac96-7a4b-8cce-b302099a8057";
  auto ok = Control({{"action", "receipt"}, {"command_id", command}, {"target_release_id", target}, {"status", "succeeded"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "{\"acknowledged\":true}\n");
  auto requests = cloud.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], std::string("/api/v1/edge-update/") + kNode + "/" + command + "/receipt");
  // Compared as text, so key order and the lack of spaces count. The command id travels in the
  // path and is absent from the body.
  EXPECT_EQ(requests[0]["body"], "{\"target_release_id\":\"" + target + "\",\"status\":\"succeeded\"}");

  struct Case {
    const char* name;
    std::string command, target, status;
  } cases[] = {
      {"an upper-case command id", "01890A5D-AC96-7A4B-8CCE-B3020000C0DE", target, "succeeded"},
      {"a version 4 target", command, "01890a5d-ac96-4a4b-8cce-b302099a8057", "succeeded"},
      {"another status", command, target, "failed"},
  };
  // Each case spoils one field and keeps the other two valid, so a refusal points at that field.
  for (const Case& c : cases) {
    EXPECT_FALSE(Control({{"action", "receipt"}, {"command_id", c.command}, {"target_release_id", c.target},
                          {"status", c.status}}))
        << c.name;
  }
  EXPECT_EQ(cloud.Requests().size(), 1u) << "refused receipts send nothing";
  cloud.SetBehaviour({{"receipt", {{"status", 200}}}});
  EXPECT_FALSE(Control({{"action", "receipt"}, {"command_id", command}, {"target_release_id", target}, {"status", "cancelled"}}));
}

TEST(RemoteUpdateControl, IdentifierShape) {
  EXPECT_TRUE(updateIdentifier("01890a5d-ac96-7a4b-8cce-b302099a8057"));
  // Each refusal breaks one rule: "c" at character 20, "6" at character 15, a length of 35, and
  // "x" in place of the first "-".
  EXPECT_FALSE(updateIdentifier("01890a5d-ac96-7a4b-ccce-b302099a8057"));
  EXPECT_FALSE(updateIdentifier("01890a5d-ac96-6a4b-8cce-b302099a8057"));
  EXPECT_FALSE(updateIdentifier("01890a5d-ac96-7a4b-8cce-b302099a805"));
  EXPECT_FALSE(updateIdentifier("01890a5dxac96-7a4b-8cce-b302099a8057"));
}

// Finds a program beside the running test binary through Linux's /proc/self/exe, so the result
// does not depend on the working directory.
fs::path Bin(const char* name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

// The real program against the stub cloud, and a download killed midway.
TEST(RemoteUpdateControl, ProgramRunsAndAKilledDownload) {
  NORVA_SKIP_UNLESS_TEST_TRUST();
  if (!fs::exists(Bin("norva-edge-backend"))) GTEST_SKIP() << "norva-edge-backend is not built";
  StubCloud cloud;
  auto run = [&](const OrderedJson& request, const std::string& name) {
    WriteFile(cloud.File(name + ".in"), json::Dump(request, false));
    // Changing into the stub's folder first lets the redirections use bare file names.
    const std::string command = "cd " + cloud.File("").string() + " && " + Bin("norva-edge-backend").string() +
                                " --remote-update-control " + kDeployment + " " + kNode + " < " + name + ".in > " +
                                name + ".out 2> " + name + ".err";
    const int raw = std::system(command.c_str());
    // system() returns a wait status, not an exit code; -1 stands for a shell that did not exit
    // normally.
    return std::pair<int, std::string>{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadFile(cloud.File(name + ".out"))};
  };
  auto [status, out] = run({{"action", "poll"}}, "poll");
  EXPECT_EQ(status, 0) << ReadFile(cloud.File("poll.err"));
  EXPECT_EQ(out, "{\"pending\":false}\n");

  // A large artifact in a folder of the build tree, removed after the test.
  const fs::path big_dir = fs::path(norva::testing::BuildDir()) / "tmp" / ("update-download-" + std::to_string(::getpid()));
  // The process id in the folder name keeps parallel runs apart. The guard declared next also
  // removes the folder when an ASSERT returns early.
  fs::create_directories(big_dir);
  struct Remove {
    fs::path p;
    ~Remove() { fs::remove_all(p); }
  } remove{big_dir};
  {
    // The enclosing block closes the stream, so all bytes are flushed before SignFor reads the
    // file.
    std::ofstream big(big_dir / "artifact.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (int i = 0; i < 640; ++i) {
      // Changes the first byte of each 1 MiB block so that neighbouring blocks differ; the value
      // wraps after 256 blocks.
      block[0] = static_cast<char>(i);
      big.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const Signed s = SignFor(big_dir / "artifact.bin");
  WriteFile(cloud.File("frame.json"), s.frame);
  cloud.SetBehaviour({{"pending", {{"status", 200}, {"frame_file", cloud.File("frame.json").string()}}}});
  auto [poll_status, polled] = run({{"action", "poll"}}, "poll2");
  ASSERT_EQ(poll_status, 0) << ReadFile(cloud.File("poll2.err"));
  const OrderedJson answer = OrderedJson::parse(polled);
  EXPECT_EQ(answer["pending"], true);
  const std::string frame_b64 = answer["frame"];

  const std::string url = cloud.LinkBase() + s.object_path + "?X-Amz-Signature=abc";
  const fs::path destination = big_dir / "edge-host-update.bin";
  // Slowed down so that the kill meets the download midway.
  cloud.SetBehaviour({{"link", {{"body", Link(s, url, Now() + 300s)}}},
                      {"artifact",
                       {{"file", (big_dir / "artifact.bin").string()}, {"path", s.object_path}, {"delay_per_mib", 0.02}}}});
  const OrderedJson download = {{"action", "download"}, {"frame", frame_b64}, {"destination", destination.string()}};
  WriteFile(cloud.File("kill.in"), json::Dump(download, false));
  pid_t child = fork();
  // Executed directly and not through a shell, so that child is the program's own process id and
  // the kill reaches it.
  if (child == 0) {
    const std::string in = cloud.File("kill.in").string();
    freopen(in.c_str(), "r", stdin);
    freopen("/dev/null", "w", stdout);
    execl(Bin("norva-edge-backend").c_str(), "norva-edge-backend", "--remote-update-control", kDeployment, kNode,
          static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied from the
    // test process.
    _exit(127);
  }
  bool partial_seen = false;
  // Waits at most about 400 × 25 ms = 10 s, and stops once a partial file exceeds 8 MiB, which
  // shows that data is really being written.
  for (int i = 0; i < 400 && !partial_seen; ++i) {
    std::this_thread::sleep_for(25ms);
    for (const auto& entry : fs::directory_iterator(big_dir)) {
      if (entry.path().filename().string().starts_with("download-") && fs::file_size(entry.path()) > (8u << 20)) {
        partial_seen = true;
      }
    }
  }
  // SIGKILL cannot be caught, so the program gets no chance to clean up. waitpid then makes sure
  // it is gone before the destination is checked.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(partial_seen) << "the download did not get under way";
  // Bytes gather under a "download-" name, so an interrupted run never shows a file at the
  // destination.
  EXPECT_FALSE(fs::exists(destination));

  cloud.SetBehaviour({{"link", {{"body", Link(s, url, Now() + 300s)}}},
                      {"artifact", {{"file", (big_dir / "artifact.bin").string()}, {"path", s.object_path}}}});
  // Repeats the identical request in the folder where the killed run was writing; whatever it left
  // behind must not block a new download.
  auto [again, downloaded] = run(download, "download");
  EXPECT_EQ(again, 0) << ReadFile(cloud.File("download.err"));
  EXPECT_EQ(downloaded, "{\"downloaded\":true}\n");
  // 640 blocks of 1 MiB, 671088640 bytes, which still fits a 32-bit unsigned value.
  EXPECT_EQ(fs::file_size(destination), 640u << 20);

  auto [receipt_status, receipt] =
      run({{"action", "receipt"}, {"command_id", "01890a5d-ac96-7a4b-8cce-b3020000c0de"},
           {"target_release_id", s.release.Spec.ReleaseID}, {"status", "succeeded"}},
          "receipt");
  EXPECT_EQ(receipt_status, 0) << ReadFile(cloud.File("receipt.err"));
  EXPECT_EQ(receipt, "{\"acknowledged\":true}\n");
}

}  // namespace norva::edgeruntime::remote_update_control_test
