/*
 * Stands in for the device layer through plain public fields: a test fills in the answers, hands
 * the object to the code it tests, then reads back what arrived. Each method appends one entry to
 * calls, stores some of its arguments in the last_ fields where it has them, and returns a copy of
 * the matching answer, so an answer holds for repeated calls until the test changes it. Nothing is
 * locked, so the test must not read the fields while another thread may still be calling.
 */
#pragma once
// A device layer for service tests: it records every call and answers what the test set.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "adapter/adapter/deviceio.h"

namespace norva::adapter::testing {

class FakeDeviceIO final : public DeviceIO {
 public:
  // Answers, set by the test.
  Result<std::vector<DiscoveredUSBDevice>> usb = std::vector<DiscoveredUSBDevice>{};
  Result<std::vector<DiscoveredQueue>> queues = std::vector<DiscoveredQueue>{};
  Result<std::string> ensure = std::string("Q-ensured");
  Result<std::string> update = std::string("Q-updated");
  Result<bool> deleted = true;
  // One answer shared by the two render calls and the two raw writes; a failure set here makes all
  // four fail.
  Status write = Ok();
  // Runs as a raw write begins, before the answer above (for a test that stops the process there).
  std::function<void()> on_write;

  // What was asked.
  std::vector<std::string> calls;
  // Set by both raw writes and left alone by the other calls, so it can be older than the last
  // entry in calls.
  std::string last_data;
  std::vector<std::string> last_lines;
  std::string last_output_path;
  Timeout last_timeout{0};
  QueueOptions last_options;

  Result<bool> DeleteQueue(const Context&, const std::string& q) override {
    calls.push_back("DeleteQueue " + q);
    return deleted;
  }
  Result<std::vector<DiscoveredQueue>> DiscoverQueues(const Context&) override {
    calls.push_back("DiscoverQueues");
    return queues;
  }
  Result<std::vector<DiscoveredUSBDevice>> DiscoverUSB(const Context&) override {
    calls.push_back("DiscoverUSB");
    return usb;
  }
  Result<std::string> EnsureQueue(const Context&, const store::DiscoveredDevice& d, const QueueOptions& o) override {
    calls.push_back("EnsureQueue " + d.BindingRef);
    last_options = o;
    return ensure;
  }
  Status RenderQueueGDI(const Context&, const std::string& q, const std::string& doc,
                        const std::vector<std::string>& lines, Timeout t) override {
    calls.push_back("RenderQueueGDI " + q + " " + doc);
    last_lines = lines;
    last_timeout = t;
    return write;
  }
  Status RenderQueuePDF(const Context&, const std::string& q, const std::string& doc,
                        const std::vector<std::string>& lines, const std::string& out, Timeout t) override {
    calls.push_back("RenderQueuePDF " + q + " " + doc);
    last_lines = lines;
    last_output_path = out;
    last_timeout = t;
    return write;
  }
  Result<std::string> UpdateQueue(const Context&, const store::DiscoveredDevice& d, const QueueOptions& o) override {
    calls.push_back("UpdateQueue " + d.BindingRef);
    last_options = o;
    return update;
  }
  Status WriteQueueRaw(const Context&, const std::string& q, const std::string& doc, std::string_view data,
                       Timeout t) override {
    calls.push_back("WriteQueueRaw " + q + " " + doc);
    last_data = std::string(data);
    last_timeout = t;
    return write;
  }
  Status WriteRawUSB(const Context&, const std::string& path, std::string_view data, Timeout t) override {
    calls.push_back("WriteRawUSB " + path);
    // The call is already in calls, but last_data and last_timeout keep their earlier values while
    // this runs; if it throws, they stay that way.
    if (on_write) on_write();
    last_data = std::string(data);
    last_timeout = t;
    return write;
  }
};

}  // namespace norva::adapter::testing
