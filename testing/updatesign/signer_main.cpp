// norva-update-test-signer: signed release and command frames for a test update trust.
//
//   norva-update-test-signer [--trust DIR] [--artifact-file FILE] release [--keyless]
//
// release --keyless signs the manifest with a keyless bundle instead (a fresh signing certificate of
// the trust's certificate authority and a transparency-log entry).
//   norva-update-test-signer [--trust DIR] [--artifact-file FILE] command <deployment> <node>
//       [--issued-at RFC3339] [--valid-for DURATION]
//
// release prints a release frame for "edge-host-update" (windows, amd64) signed with a key-hint
// bundle; command prints a command frame for that release, by default issued now and valid for ten
// minutes. --artifact-file makes the artifact's digest and size those of the file.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/updatesign/updatesign.h"

namespace norva::updatesign::signer_main {

int Usage() {
  std::fprintf(stderr,
               "usage: norva-update-test-signer [--trust DIR] [--artifact-file FILE] release [--keyless]\n"
               "       norva-update-test-signer [--trust DIR] [--artifact-file FILE] command <deployment> <node>"
               " [--issued-at RFC3339] [--valid-for DURATION]\n");
  return 2;
}

}  // namespace norva::updatesign::signer_main

int main(int argc, char** argv) {
  using namespace norva;
  using namespace norva::updatesign;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string trust_dir = BuildTrustDir();
  std::string artifact_file;
  std::size_t i = 0;
  while (i + 1 < args.size() && args[i].starts_with("--")) {
    if (args[i] == "--trust") {
      trust_dir = args[i + 1];
    } else if (args[i] == "--artifact-file") {
      artifact_file = args[i + 1];
    } else {
      return signer_main::Usage();
    }
    i += 2;
  }
  if (i >= args.size()) return signer_main::Usage();
  auto trust = LoadTrust(trust_dir);
  if (!trust) {
    std::fprintf(stderr, "norva-update-test-signer: %s\n", std::string(trust.error().message()).c_str());
    return 1;
  }
  ManifestSpec spec;
  if (!artifact_file.empty()) {
    std::ifstream in(artifact_file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "norva-update-test-signer: cannot read %s\n", artifact_file.c_str());
      return 1;
    }
    const FileDigest digest = Sha256OfStream(in);
    spec.ArtifactSHA256 = digest.Sha256Hex;
    spec.ArtifactSize = digest.Size;
  }
  const std::string mode = args[i++];
  if (mode == "release") {
    bool keyless = false;
    if (i < args.size()) {
      if (args[i] != "--keyless" || i + 1 != args.size()) return signer_main::Usage();
      keyless = true;
    }
    std::cout << MakeRelease(**trust, spec, keyless).Frame << "\n";
    return 0;
  }
  const Release release = MakeRelease(**trust, spec);
  if (mode != "command" || i + 2 > args.size()) return signer_main::Usage();
  const std::string deployment = args[i++];
  const std::string node = args[i++];
  Time issued = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  Duration valid_for = std::chrono::minutes(10);
  while (i < args.size()) {
    if (i + 1 >= args.size()) return signer_main::Usage();
    if (args[i] == "--issued-at") {
      auto t = ParseRFC3339(args[i + 1]);
      if (!t) return signer_main::Usage();
      issued = *t;
    } else if (args[i] == "--valid-for") {
      auto d = ParseDuration(args[i + 1]);
      if (!d) return signer_main::Usage();
      valid_for = *d;
    } else {
      return signer_main::Usage();
    }
    i += 2;
  }
  const CommandSpec command = CommandFor(release, deployment, node, issued, valid_for);
  std::cout << SignedCommandFrame(**trust, command, release.Frame) << "\n";
  return 0;
}
