#pragma once
// LinuxIO, the device layer of this platform: USB printers are the character devices named lp* of
// the usblp driver (or FIFOs, for tests) with their USB identity from sysfs; print queues are CUPS
// queues driven through the CUPS tools; text pages are rendered to PDF with cairo.

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "adapter/adapter/deviceio.h"

namespace norva::adapter {

struct LinuxIOOptions {
  std::string usb_dev_dir = "/dev/usb";
  std::string usb_sysfs_dir = "/sys/class/usbmisc";
  // The folder of lp, lpstat, lpoptions and lpadmin; empty: /usr/bin, and /usr/sbin for lpadmin.
  std::string cups_bin_dir;
};

// Refuses a CUPS folder that is not an absolute path: helper programs are never looked up on the
// search path or relative to the working folder.
Status ValidateCUPSBinDir(const std::string& dir);

// An errno of opening or writing a device to an adapter error.
Error mapDeviceErrno(int err);

// A CUPS failure's output to an adapter error.
Error mapCUPSError(std::string_view output);

// A queue name as CUPS takes it: sanitizeQueueName, then spaces as "_".
std::string cupsQueueName(std::string_view name);

class LinuxIO final : public DeviceIO {
 public:
  explicit LinuxIO(LinuxIOOptions options);

  Result<bool> DeleteQueue(const Context& ctx, const std::string& queue_name) override;
  Result<std::vector<DiscoveredQueue>> DiscoverQueues(const Context& ctx) override;
  Result<std::vector<DiscoveredUSBDevice>> DiscoverUSB(const Context& ctx) override;
  Result<std::string> EnsureQueue(const Context& ctx, const store::DiscoveredDevice& device,
                                  const QueueOptions& options) override;
  Status RenderQueueGDI(const Context& ctx, const std::string& queue_name, const std::string& document_name,
                        const std::vector<std::string>& lines, Timeout timeout) override;
  Status RenderQueuePDF(const Context& ctx, const std::string& queue_name, const std::string& document_name,
                        const std::vector<std::string>& lines, const std::string& output_path,
                        Timeout timeout) override;
  Result<std::string> UpdateQueue(const Context& ctx, const store::DiscoveredDevice& device,
                                  const QueueOptions& options) override;
  Status WriteQueueRaw(const Context& ctx, const std::string& queue_name, const std::string& document_name,
                       std::string_view data, Timeout timeout) override;
  Status WriteRawUSB(const Context& ctx, const std::string& device_path, std::string_view data,
                     Timeout timeout) override;

  // Device paths whose last write is still running after its caller gave up.
  struct BusyDevices {
    std::mutex mu;
    std::set<std::string> paths;
  };

 private:
  std::string tool(std::string_view name) const;
  // lpstat -v: queue names with their device URIs.
  Result<std::vector<DiscoveredQueue>> listQueues(const Context& ctx);
  Result<std::optional<DiscoveredQueue>> findQueue(const Context& ctx, std::string_view name);
  // The body of EnsureQueue, also used by UpdateQueue.
  Result<std::string> ensureQueue(const Context& ctx, const store::DiscoveredDevice& device,
                                  const QueueOptions& options);
  // Runs a CUPS tool; a failed run is its mapped error.
  Result<std::string> cups(const Context& ctx, std::string_view name, const std::vector<std::string>& args,
                           std::string_view stdin_data = {});
  // A stopped queue takes no job: ErrQueuePaused.
  Status checkNotPaused(const Context& ctx, const std::string& queue);

  LinuxIOOptions options_;
  std::shared_ptr<BusyDevices> busy_ = std::make_shared<BusyDevices>();
};

}  // namespace norva::adapter
