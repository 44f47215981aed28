#include "backend/printing/app/senders.h"

#include <openssl/evp.h>

#include <algorithm>
#include <string>

#include "backend/printing/app/print_failure.h"
#include "backend/printing/domain/printer.h"
#include "common/platform/base/strings.h"
#include "common/platform/receipt/escpos/raw.h"

namespace norva::printing::app {

namespace senders {

using std::chrono::milliseconds;

constexpr char kReasonAdapterUnavailable[] = "ADAPTER_UNAVAILABLE";
constexpr char kReasonAdapterDeliveryFailed[] = "ADAPTER_DELIVERY_FAILED";
constexpr std::string_view kQueuePrefix = "winq:";

// The limit to use: the configured one when it is 1 or more, else the default; then at most half of
// what the context has left after the reserve (at least 1 ms).
int LimitMs(int configured, milliseconds fallback, const Context& ctx) {
  milliseconds limit = configured >= 1 ? milliseconds(configured) : fallback;
  if (auto deadline = ctx.Deadline()) {
    const auto left = std::chrono::duration_cast<milliseconds>(*deadline - Context::Clock::now()) - kSendReserve;
    limit = std::min(limit, std::max(milliseconds(1), left / 2));
  }
  return static_cast<int>(limit.count());
}

// The adapter's delivery limit, and how long the link waits for its answer: the limit and an
// allowance for the adapter to record the outcome and answer, so that a device that is slower than
// the limit comes back as the adapter's own failure instead of a link that broke off. Both keep
// within what the context has left after kSendReserve.
struct AdapterLimits {
  milliseconds delivery;
  milliseconds answer;
};

AdapterLimits AdapterLimitsFor(int configured, const Context& ctx) {
  milliseconds delivery = configured >= 1 ? milliseconds(configured) : kAdapterDeliveryLimit;
  milliseconds allowance = kAdapterAnswerAllowance;
  if (auto deadline = ctx.Deadline()) {
    const auto left = std::chrono::duration_cast<milliseconds>(*deadline - Context::Clock::now()) - kSendReserve;
    allowance = std::min(allowance, std::max(milliseconds(1), left / 4));
    delivery = std::min(delivery, std::max(milliseconds(1), left - allowance));
  }
  return {delivery, delivery + allowance};
}

std::string StdBase64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  return out;
}

}  // namespace senders

Error ClassifyTransportError(const Error& err) {
  namespace escpos = receipt::escpos;
  // A write that failed after the connection took some of the bytes may have put them on paper.
  const escpos::WriteProgress* progress = As<escpos::WriteProgress>(err);
  const bool may_have_printed = progress != nullptr && progress->Written > 0;
  // Nothing was written when the name could not be looked up.
  const bool lookup_failed = netresolve::IsLookupError(err);
  if (Is(err, escpos::kErrPrinterOperationTimedOut)) {
    if (lookup_failed) return NewPrintFailure("PRINT_TCP_TIMEOUT", kReasonHostLookupFailed);
    return NewPrintFailure("PRINT_TCP_TIMEOUT", "TCP_TIMEOUT", may_have_printed);
  }
  if (Is(err, escpos::kErrTCPConnectFailed)) {
    return NewPrintFailure("PRINT_TCP_CONNECT_FAILED", lookup_failed ? kReasonHostLookupFailed : "TCP_CONNECT_FAILED");
  }
  if (Is(err, escpos::kErrPrinterWriteFailed)) {
    return NewPrintFailure("PRINT_TCP_WRITE_FAILED", "TCP_WRITE_FAILED", may_have_printed);
  }
  return NewPrintFailure(kPrintRoutingInvalid, kReasonPrinterNotFound);
}

Status RawSender::Send(const Context& ctx, const PrinterConfig& config, std::string_view bytes) {
  PrinterConfig bounded = config;
  bounded.ConnectTimeoutMs = senders::LimitMs(config.ConnectTimeoutMs, kRawConnectLimit, ctx);
  bounded.WriteTimeoutMs = senders::LimitMs(config.WriteTimeoutMs, kRawWriteLimit, ctx);
  Status written =
      receipt::escpos::WriteRaw(ctx, bytes, bounded, lookup_ ? *lookup_ : netresolve::DefaultHostLookup());
  if (!written) return Fail(ClassifyTransportError(written.error()));
  return Ok();
}

AdapterSender::AdapterSender(std::shared_ptr<AdapterSenderRepository> repo,
                             std::shared_ptr<adapterhost::PrintClient> client, std::shared_ptr<Sender> raw,
                             std::function<Time()> now)
    : repo_(std::move(repo)), client_(std::move(client)), raw_(std::move(raw)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); };
}

Status AdapterSender::Send(const Context& ctx, const PrinterConfig& config, std::string_view bytes) {
  if (ToLowerASCII(TrimSpace(config.Type)) != kPrinterTypeUSB) return raw_->Send(ctx, config, bytes);

  const std::string_view printer_id = TrimSpace(config.PrinterID);
  if (!repo_ || printer_id.empty()) return Fail(NewPrintFailure(kPrintRoutingInvalid, kReasonPrinterNotFound));
  Result<PrinterPhysicalBinding> binding = repo_->GetPrinterPhysicalBinding(ctx, printer_id);
  if (!binding || TrimSpace(binding->BindingRef).empty() ||
      (binding->Transport != kTransportUSB && binding->Transport != kTransportWindowsQueue)) {
    return Fail(NewPrintFailure(kPrintRoutingInvalid, kReasonPrinterNotFound));
  }
  if (!client_) return Fail(NewPrintFailure(adapterhost::kAdapterAgentOffline, senders::kReasonAdapterUnavailable));

  const Time now = now_();
  const std::string_view target_id = TrimSpace(config.TargetID);
  const senders::AdapterLimits limits = senders::AdapterLimitsFor(config.WriteTimeoutMs, ctx);
  adapterhost::PrintSendPayload request;
  request.Transport = binding->Transport == kTransportWindowsQueue ? kTransportWindowsQueue : kTransportUSB;
  request.BindingRef = binding->BindingRef;
  if (binding->Transport == kTransportWindowsQueue) {
    std::string_view queue = binding->BindingRef;
    if (queue.size() >= senders::kQueuePrefix.size() && queue.substr(0, senders::kQueuePrefix.size()) == senders::kQueuePrefix) {
      queue.remove_prefix(senders::kQueuePrefix.size());
    }
    request.QueueName = std::string(TrimSpace(queue));
  }
  request.PayloadBase64 = senders::StdBase64(bytes);
  request.TimeoutMS = limits.delivery.count();
  request.JobID = !target_id.empty() ? std::string(target_id)
                                     : "direct:" + std::string(printer_id) + ":" +
                                           std::to_string(now.time_since_epoch().count());
  request.CopyMarked = config.CopyMarked;

  Result<adapterhost::PrintResultPayload> result = client_->SendPrint(ctx, request, limits.answer);
  if (!result) {
    const std::string code = adapterhost::AdapterErrorCode(result.error());
    if (As<adapterhost::AdapterError>(result.error()) && !code.empty()) {
      // Without a session nothing was sent, and an adapter that answered with an error refused the
      // request before printing; a request that broke off, or was answered out of turn, may be on
      // its way to the printer.
      const bool may_have_printed = code == adapterhost::kAdapterAgentLost || code == adapterhost::kAdapterUnknown;
      return Fail(NewPrintFailure(code, senders::kReasonAdapterUnavailable, may_have_printed));
    }
    // The link's local failures (encoding the request, setting its deadline) send nothing.
    return Fail(NewPrintFailure(adapterhost::kAdapterAgentLost, senders::kReasonAdapterUnavailable));
  }
  if (result->Status == adapterhost::kPrintResultSent) {
    // The adapter took the document: the target shows when it was handed over.
    if (!target_id.empty()) NORVA_TRY_VOID(repo_->SetPrintJobTargetDispatchedAt(ctx, target_id, now, now));
    return Ok();
  }
  // The adapter tells whether a write of the job began on the device and never finished.
  if (!result->ErrorCode.empty()) return Fail(NewPrintFailure(result->ErrorCode, "", result->WriteBegun));
  return Fail(NewPrintFailure(adapterhost::kAdapterUnknown, senders::kReasonAdapterDeliveryFailed, result->WriteBegun));
}

std::shared_ptr<Sender> NewDefaultSender(std::shared_ptr<AdapterSenderRepository> repo,
                                         std::shared_ptr<adapterhost::PrintClient> client, std::function<Time()> now) {
  return std::make_shared<AdapterSender>(std::move(repo), std::move(client), std::make_shared<RawSender>(),
                                         std::move(now));
}

}  // namespace norva::printing::app
