/*
 * Discovery fills plain records with what it finds, and the abstract class turns names and paths
 * like theirs back into printing. A USB record's RawDevicePath is the kind of path WriteRawUSB
 * takes, and its PortName is the address a queue can be attached to. A queue is addressed by name
 * when it is written, rendered to or deleted.
 */
#pragma once
// The device layer the adapter service calls for every contact with printers: USB discovery and raw
// writes, print queues, and rendering of text pages. Errors are the adapter errors (errors.h) or the
// context's end. LinuxIO is this platform's implementation; tests use fakes.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/store/store.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::adapter {

using Timeout = std::chrono::milliseconds;

struct DiscoveredUSBDevice {
  // LinuxIO builds this from vendor id, product id and an instance, so two printers of one model
  // get different references.
  std::string BindingRef;
  std::string DisplayVendor;
  std::string DisplayModel;
  std::string DisplayLabel;
  // LinuxIO sets "unconfigured" during discovery without looking at the queues.
  std::string QueueState;
  std::string RawDevicePath;
  std::string PortName;
};

struct DiscoveredQueue {
  std::string QueueName;
  // Empty when LinuxIO cannot read the queue's options, so an empty driver does not mean a missing
  // queue.
  std::string DriverName;
  std::string PortName;
};

struct QueueOptions {
  std::string QueueName;
  // LinuxIO reads this in UpdateQueue alone; empty keeps the current name.
  std::string NewQueueName;
  std::string DriverName;
};

class DeviceIO {
 public:
  virtual ~DeviceIO() = default;
  // In LinuxIO false means that no such queue was found, which is not an error.
  virtual Result<bool> DeleteQueue(const Context& ctx, const std::string& queue_name) = 0;
  virtual Result<std::vector<DiscoveredQueue>> DiscoverQueues(const Context& ctx) = 0;
  virtual Result<std::vector<DiscoveredUSBDevice>> DiscoverUSB(const Context& ctx) = 0;
  virtual Result<std::string> EnsureQueue(const Context& ctx, const store::DiscoveredDevice& device,
                                          const QueueOptions& options) = 0;
  virtual Status RenderQueueGDI(const Context& ctx, const std::string& queue_name, const std::string& document_name,
                                const std::vector<std::string>& lines, Timeout timeout) = 0;
  virtual Status RenderQueuePDF(const Context& ctx, const std::string& queue_name, const std::string& document_name,
                                const std::vector<std::string>& lines, const std::string& output_path,
                                Timeout timeout) = 0;
  virtual Result<std::string> UpdateQueue(const Context& ctx, const store::DiscoveredDevice& device,
                                          const QueueOptions& options) = 0;
  virtual Status WriteQueueRaw(const Context& ctx, const std::string& queue_name, const std::string& document_name,
                               std::string_view data, Timeout timeout) = 0;
  virtual Status WriteRawUSB(const Context& ctx, const std::string& device_path, std::string_view data,
                             Timeout timeout) = 0;
};

}  // namespace norva::adapter
