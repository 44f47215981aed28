// norva-update-test-trust <folder>: writes a new test update trust into the folder.

#include <cstdio>
#include <string>

#include "testing/updatesign/updatesign.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: norva-update-test-trust <folder>\n");
    return 2;
  }
  norva::Status s = norva::updatesign::GenerateTrust(argv[1]);
  if (!s) {
    std::fprintf(stderr, "norva-update-test-trust: %s\n", std::string(s.error().message()).c_str());
    return 1;
  }
  return 0;
}
