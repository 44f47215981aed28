#pragma once
// The adapter service: what the back-end's requests reach once the transport has decoded them. It
// discovers USB printers and print queues, keeps queues for devices, and sends print jobs at most
// once successfully per job id, turning every failure into a link error code. Never fails a request
// as a whole: every operation returns a status and a code. Called one request at a time.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adapter/adapter/deviceio.h"
#include "adapter/store/store.h"
#include "adapter/transport/client.h"
#include "common/platform/base/time.h"

namespace norva::adapter {

using Clock = std::function<Time()>;

class Service;
using Option = std::function<void(Service&)>;

// Sets the PDF folder to the trimmed folder when that is not empty.
Option WithPDFOutputDir(const std::string& folder);
// Replaces the clock.
Option WithClock(Clock clock);

class Service final : public transport::Handler {
 public:
  std::vector<protocol::DiscoveredDevice> Discover(const Context& ctx, bool scan_usb, bool scan_network,
                                                   bool scan_queues, const std::vector<std::int64_t>& ports,
                                                   const std::vector<std::string>& targets,
                                                   std::int64_t timeout_ms) override;
  transport::Outcome EnsureQueue(const Context& ctx, const std::string& binding_ref, const std::string& queue_name,
                                 const std::string& driver_name) override;
  transport::Outcome DeleteQueue(const Context& ctx, const std::string& binding_ref,
                                 const std::string& queue_name) override;
  transport::Outcome UpdateQueue(const Context& ctx, const std::string& binding_ref, const std::string& queue_name,
                                 const std::string& new_queue_name, const std::string& driver_name) override;
  transport::PrintOutcome SendPrint(const Context& ctx, const std::string& msg_id, const std::string& transport,
                                    const std::string& address, std::int64_t port, const std::string& binding_ref,
                                    const std::string& queue_name, const std::string& payload_base64,
                                    std::int64_t timeout_ms, const std::string& job_id, bool copy_marked) override;

 private:
  friend std::unique_ptr<Service> NewService(store::Store& store, DeviceIO* io, std::vector<Option> options);
  friend Option WithPDFOutputDir(const std::string& folder);
  friend Option WithClock(Clock clock);
  Service(store::Store& store, DeviceIO* io) : store_(store), io_(io) {}

  void discoverUSB(const Context& ctx, const std::string& seen, std::vector<protocol::DiscoveredDevice>& out);
  void discoverQueues(const Context& ctx, const std::string& seen, std::vector<protocol::DiscoveredDevice>& out);
  // How a device write ended: the link code ("" for success) and, for a failure, whether part of it
  // may have reached the device.
  struct DeviceWrite {
    std::string code;
    bool began = false;
    static DeviceWrite Of(const Status& s);
  };
  // The queue a "windows_queue" send goes to: the queue name, else the name in a "winq:" reference.
  static std::string queueNameFor(const std::string& queue_name, const std::string& binding_ref);
  DeviceWrite writeWindowsQueue(const Context& ctx, const std::string& job_id, std::string_view data, Timeout timeout,
                                const std::string& queue, const std::string& binding_ref);
  transport::PrintOutcome recordSendFailure(const Context& ctx, const std::string& job_id, const std::string& msg_id,
                                            const std::string& binding_ref, std::string_view code, bool write_begun);

  store::Store& store_;
  DeviceIO* io_;
  Clock now_;
  std::string pdfOutputDir_ = "data/pdf";
};

// A service over the store and the device layer (io may be null: no device layer), with the system
// clock and "data/pdf" unless the options say otherwise.
std::unique_ptr<Service> NewService(store::Store& store, DeviceIO* io, std::vector<Option> options = {});

// The link code of a device-layer or store error: "" for none, then access_denied, printer_offline
// (also the store's no-row error), queue_paused, and io_error for everything else.
std::string mapIOError(const std::optional<Error>& err);

// "<YYYYMMDD>-<hhmmss>-<job id's ASCII letters, digits, '-' and '_', or job>.pdf" of the UTC time.
std::string pdfFileName(Time t, std::string_view job_id);

bool isMicrosoftPrintToPDF(std::string_view queue, std::string_view driver);
bool isBullZipPDFQueue(std::string_view queue, std::string_view driver);

// Standard base64 with padding, nothing trimmed; nothing for any other text.
std::optional<std::string> DecodeBase64(std::string_view text);

// The mark a reprinted receipt carries, printed by the adapter above a job it sends again after a
// write that was interrupted.
inline constexpr std::string_view kCopyMarker = "COPY";
// The ESC/POS bytes of the document with the copy marker on a centred line of its own above it (the
// printer initialised first, the document's own bytes unchanged after it).
std::string WithCopyMarker(std::string_view escpos);

}  // namespace norva::adapter
