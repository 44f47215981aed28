#pragma once
// A machine for LinuxIO tests: a USB device folder with FIFOs standing for printers, a sysfs folder
// describing them, and a copy of the fake CUPS tools (tests/adapter/fake-cups) whose state files sit
// beside them.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "adapter/adapter/linux_io.h"
#include "testing/temp_dir.h"
#include "testing/build_paths.h"

namespace norva::adapter::testing {

class FakeDevices {
 public:
  FakeDevices() {
    namespace fs = std::filesystem;
    fs::create_directories(Dev());
    fs::create_directories(Sysfs());
    fs::copy(fs::path(norva::testing::SourceDir()) / "tests/adapter/fake-cups", Cups(), fs::copy_options::recursive);
  }
  std::string Dev() const { return dir_.File("dev-usb"); }
  std::string Sysfs() const { return dir_.File("sysfs"); }
  std::string Cups() const { return dir_.File("cups"); }
  std::string CupsFile(const std::string& name) const { return Cups() + "/" + name; }

  // A printer: a FIFO named name with a sysfs entry whose device link reaches a USB device folder.
  std::string AddPrinter(const std::string& name, const std::string& vid, const std::string& pid,
                         const std::string& usb_port, const std::string& maker = "", const std::string& product = "",
                         const std::string& serial = "") {
    namespace fs = std::filesystem;
    const std::string path = Dev() + "/" + name;
    ::mkfifo(path.c_str(), 0600);
    const fs::path usb = fs::path(dir_.File("usbdevs")) / usb_port;
    fs::create_directories(usb / (usb_port + ":1.0"));
    norva::testing::WriteFile(usb / "idVendor", vid + "\n");
    norva::testing::WriteFile(usb / "idProduct", pid + "\n");
    if (!maker.empty()) norva::testing::WriteFile(usb / "manufacturer", maker + "\n");
    if (!product.empty()) norva::testing::WriteFile(usb / "product", product + "\n");
    if (!serial.empty()) norva::testing::WriteFile(usb / "serial", serial + "\n");
    fs::create_directories(fs::path(Sysfs()) / name);
    fs::create_directory_symlink(usb / (usb_port + ":1.0"), fs::path(Sysfs()) / name / "device");
    return path;
  }

  LinuxIOOptions Options() const { return {Dev(), Sysfs(), Cups()}; }

 private:
  norva::testing::TempDir dir_;
};

}  // namespace norva::adapter::testing
