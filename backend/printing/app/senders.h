#pragma once
// The print senders: they deliver the ESC/POS bytes of one document to one printer. The raw sender
// writes them straight to a network printer over TCP; the adapter sender asks the printer adapter to
// print on a "usb" printer through its physical binding and hands every other printer to the raw
// sender. Every delivery problem comes back as a print failure (print_failure.h) with a failure code
// and a reason code; the only other error is the store error of the adapter sender's dispatch stamp.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "backend/printing/adapterhost/print_client.h"
#include "backend/printing/app/repository.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/netresolve/host_lookup.h"
#include "common/platform/receipt/escpos/escpos.h"

namespace norva::printing::app {

using receipt::escpos::PrinterConfig;

class Sender {
 public:
  virtual ~Sender() = default;
  // No error: the printer (or the adapter) took the document.
  virtual Status Send(const Context& ctx, const PrinterConfig& config, std::string_view bytes) = 0;
};

// The longest a raw send waits for its connection (the lookup of a host name included) and for its
// write when its configuration names no limit of its own. Neither ever reaches past the context's
// deadline: each keeps within half of what is left of it after kSendReserve, so that a send that runs
// out still leaves time to record its outcome inside the worker's step.
inline constexpr std::chrono::milliseconds kRawConnectLimit{3000};
inline constexpr std::chrono::milliseconds kRawWriteLimit{5000};
inline constexpr std::chrono::milliseconds kSendReserve{500};

// The reason code of a connect that failed because the printer's host name could not be looked up
// (the name server did not answer in time, could not be reached, or does not know the name): the
// failure code stays the connect's, "PRINT_TCP_TIMEOUT" or "PRINT_TCP_CONNECT_FAILED".
inline constexpr char kReasonHostLookupFailed[] = "HOST_LOOKUP_FAILED";

// The failure of a raw writer error: a timed-out operation "PRINT_TCP_TIMEOUT" / "TCP_TIMEOUT", a
// refused or failed connect "PRINT_TCP_CONNECT_FAILED" / "TCP_CONNECT_FAILED", either of them
// "HOST_LOOKUP_FAILED" when the lookup of the host name failed, a failed write
// "PRINT_TCP_WRITE_FAILED" / "TCP_WRITE_FAILED", anything else (a blank address, for one)
// "PRINT_ROUTING_INVALID" / "PRINTER_NOT_FOUND". A timed-out or failed write that the connection had
// taken bytes of may have printed (PrintFailure::MayHavePrinted).
Error ClassifyTransportError(const Error& err);

// A printer named by a host name is looked up through the lookup (the process's own when none is
// given), which keeps its last good addresses for a while: a name server that never answers costs
// one send the lookup limit (receipt::escpos::kHostLookupLimit), inside its connect limit; the sends
// after it go to the kept addresses at once, or, with none kept, fail at once for a short while.
class RawSender final : public Sender {
 public:
  RawSender() = default;
  explicit RawSender(std::shared_ptr<netresolve::HostLookup> lookup) : lookup_(std::move(lookup)) {}
  Status Send(const Context& ctx, const PrinterConfig& config, std::string_view bytes) override;

 private:
  std::shared_ptr<netresolve::HostLookup> lookup_;
};

// The delivery limit the adapter is given when the configuration names no write limit, and how much
// longer than that the link waits for the adapter's answer (at most a quarter of what the context has
// left after kSendReserve): a printer that takes longer than the limit fails that send with the
// adapter's own code, and the link stays up.
inline constexpr std::chrono::milliseconds kAdapterDeliveryLimit{5000};
inline constexpr std::chrono::milliseconds kAdapterAnswerAllowance{2000};

// A "usb" printer's document goes to the adapter with its binding; the adapter adds a copy mark of its
// own to a job it once began to write unless the configuration says the document carries one
// (CopyMarked). A target the adapter printed shows when it was handed over (dispatched_at); a failure
// says whether part of the document may be on paper: a request that broke off, or the adapter's
// answer that a write of the job began and never finished.
class AdapterSender final : public Sender {
 public:
  // repo and client may be null (no binding store; no adapter link configured); now: the service
  // clock.
  AdapterSender(std::shared_ptr<AdapterSenderRepository> repo, std::shared_ptr<adapterhost::PrintClient> client,
                std::shared_ptr<Sender> raw, std::function<Time()> now);
  Status Send(const Context& ctx, const PrinterConfig& config, std::string_view bytes) override;

 private:
  std::shared_ptr<AdapterSenderRepository> repo_;
  std::shared_ptr<adapterhost::PrintClient> client_;
  std::shared_ptr<Sender> raw_;
  std::function<Time()> now_;
};

// The sender the composition installs: the adapter sender over a raw sender.
std::shared_ptr<Sender> NewDefaultSender(std::shared_ptr<AdapterSenderRepository> repo,
                                         std::shared_ptr<adapterhost::PrintClient> client, std::function<Time()> now);

}  // namespace norva::printing::app
