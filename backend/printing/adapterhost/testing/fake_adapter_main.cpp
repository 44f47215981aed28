// The stand-in adapter as a program, for the back-end's spawn and listen modes in end-to-end tests.
// It dials the pipe in WINDOWS_PRINTERS_PIPE_NAME (spawn mode), else the TCP address in
// FAKE_ADAPTER_ADDR with the token FAKE_ADAPTER_TOKEN, serves one session and exits. When
// FAKE_ADAPTER_RECORD names a file, it appends "start <pid>", the link entries of its environment
// ("env NAME=value", "absent NAME") and each request ("request <type> <payload>") to it.
// FAKE_ADAPTER_DEVICES lists discovered devices as "binding_ref|label" pairs separated by ';'.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "backend/printing/adapterhost/testing/fake_adapter_fixture.h"

namespace norva::adapterhost::testing::fake_adapter_main {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

void Record(const std::string& path, const std::string& line) {
  if (path.empty()) return;
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
}

int Main() {
  const std::string record = Env("FAKE_ADAPTER_RECORD");
  Record(record, "start " + std::to_string(::getpid()));
  for (const char* name : {"WINDOWS_PRINTERS_PIPE_NAME", "WINDOWS_PRINTERS_INSTANCE_ID",
                           "WINDOWS_PRINTERS_ONE_SHOT_TOKEN", "WINDOWS_PRINTERS_CORE_VERSION",
                           "POS_ADAPTER_LISTEN_TOKEN", "POS_ADAPTER_PIPE_TOKEN", "FAKE_ADAPTER_MARK"}) {
    if (std::getenv(name) != nullptr) {
      Record(record, std::string("env ") + name + "=" + Env(name));
    } else {
      Record(record, std::string("absent ") + name);
    }
  }
  FakeAdapterScript script;
  if (!Env("WINDOWS_PRINTERS_INSTANCE_ID").empty()) script.InstanceID = Env("WINDOWS_PRINTERS_INSTANCE_ID");
  script.Token = Env("FAKE_ADAPTER_TOKEN");
  std::string devices = Env("FAKE_ADAPTER_DEVICES");
  while (!devices.empty()) {
    const auto semi = devices.find(';');
    const std::string item = devices.substr(0, semi);
    devices = semi == std::string::npos ? "" : devices.substr(semi + 1);
    const auto bar = item.find('|');
    adapterlink::DiscoveredDevice d;
    d.BindingRef = item.substr(0, bar);
    d.DisplayLabel = bar == std::string::npos ? "" : item.substr(bar + 1);
    d.Transport = d.BindingRef.starts_with("winq:") ? "windows_queue" : "usb";
    d.QueueState = "ready";
    d.SeenAt = "2026-01-01T00:00:00Z";
    script.Devices.push_back(d);
  }
  std::string address = Env("WINDOWS_PRINTERS_PIPE_NAME");
  if (address.empty()) address = Env("FAKE_ADAPTER_ADDR");
  auto adapter = FakeAdapter::Dial(address, script);
  if (!adapter) {
    Record(record, "dial failed " + adapter.error().message());
    return 2;
  }
  std::size_t recorded = 0;
  while (!(*adapter)->WaitEnded(std::chrono::milliseconds(20))) {
    auto got = (*adapter)->Received();
    for (; recorded < got.size(); ++recorded) Record(record, "request " + got[recorded].Type + " " + got[recorded].Body);
  }
  auto got = (*adapter)->Received();
  for (; recorded < got.size(); ++recorded) Record(record, "request " + got[recorded].Type + " " + got[recorded].Body);
  return 0;
}

}  // namespace norva::adapterhost::testing::fake_adapter_main

int main() { return norva::adapterhost::testing::fake_adapter_main::Main(); }
