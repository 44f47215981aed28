/*
 * Serves discovery, queue changes and print jobs by joining two parts: the DeviceIO, which talks
 * to printers and queues, and the store, which remembers devices and print attempts. Discovery
 * fills the device records that the queue calls and SendPrint later look up by binding ref.
 * SendPrint notes in the store that a write has begun before it sends bytes, so a repeated job is
 * either answered as already sent or printed with a copy marker. Device errors are turned into
 * short codes by mapIOError, and most store write failures are ignored because the device has
 * already acted.
 */
#include "adapter/adapter/service.h"

#include <chrono>
#include <filesystem>

#include "adapter/adapter/errors.h"
#include "adapter/adapter/escpos_text.h"
#include "adapter/adapter/logline.h"
#include "common/platform/base/strings.h"
#include "common/platform/privatefs/privatefs.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::adapter {

namespace service {

constexpr std::string_view kPrefix = "Norva.Edge.Adapter.Windows ";

std::string Msg(std::string_view text) { return std::string(kPrefix) + std::string(text); }

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

}  // namespace service

// The marker goes in front of the job, so it is on paper even if this write is cut short as well.
// The job's own bytes follow unchanged.
std::string WithCopyMarker(std::string_view escpos) {
  // ESC @ (initialise), ESC a 1 (centre), the marker and a line feed, ESC a 0 (left again).
  std::string out = "\x1b@\x1b" "a\x01";
  out += kCopyMarker;
  // The literal is split because a is a hex digit and would otherwise be read as part of the
  // escape.
  out += "\n\x1b" "a";
  // Appended as a character: a string literal holding just a zero byte would add nothing.
  out += '\0';
  out += escpos;
  return out;
}

Option WithPDFOutputDir(const std::string& folder) {
  // The folder is captured by value, since the option runs later, inside NewService. A blank
  // folder leaves the setting as it was.
  return [folder](Service& s) {
    if (auto f = TrimSpace(folder); !f.empty()) s.pdfOutputDir_ = std::string(f);
  };
}

Option WithClock(Clock clock) {
  return [clock](Service& s) { s.now_ = clock; };
}

std::unique_ptr<Service> NewService(store::Store& store, DeviceIO* io, std::vector<Option> options) {
  std::unique_ptr<Service> s(new Service(store, io));
  // Set before the options run, so that WithClock can replace it.
  s->now_ = [] { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); };
  for (auto& option : options) option(*s);
  return s;
}

// The first matching kind wins. A record missing from the store counts as an offline printer, and
// errors without a branch of their own, such as a passed deadline, become io_error. No error gives
// an empty code, which DeviceWrite uses to mean success.
std::string mapIOError(const std::optional<Error>& err) {
  if (!err) return "";
  if (Is(*err, ErrAccessDenied)) return "access_denied";
  if (Is(*err, ErrPrinterOffline) || Is(*err, sqldb::kErrNoRows)) return "printer_offline";
  if (Is(*err, ErrQueuePaused)) return "queue_paused";
  return "io_error";
}

// Builds a name such as 20261216-094107-ab7.pdf for the job id a/b.7 at 09:41:07. Slashes, dots
// and other characters outside the kept set are dropped, so the id cannot lead out of the output
// folder; if nothing is left, the name ends in job.
std::string pdfFileName(Time t, std::string_view job_id) {
  std::string kept;
  for (char c : job_id) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') kept += c;
  }
  if (kept.empty()) kept = "job";
  // Time is cut down to the start of its UTC day, and the rest gives the time of day. The name
  // therefore does not depend on the local time zone.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(std::chrono::floor<std::chrono::seconds>(t - day));
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}-{}.pdf", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), kept);
}

// The whole name has to match, apart from case and outer spaces. The queue is tested as well as
// the driver because the driver may be unknown, as in writeWindowsQueue when the store has no
// record.
bool isMicrosoftPrintToPDF(std::string_view queue, std::string_view driver) {
  return ToLowerASCII(TrimSpace(queue)) == "microsoft print to pdf" ||
         ToLowerASCII(TrimSpace(driver)) == "microsoft print to pdf";
}

// Looser than the test above: the word may stand anywhere in either name.
bool isBullZipPDFQueue(std::string_view queue, std::string_view driver) {
  return ToLowerASCII(TrimSpace(queue)).find("bullzip") != std::string::npos ||
         ToLowerASCII(TrimSpace(driver)).find("bullzip") != std::string::npos;
}

// Strict decoder that gives no value for malformed text and an empty string for empty text. Each
// group of four digits packs into 24 bits: QQ== has digits 16 and 16, which make 0x410000 and so
// the single byte A.
std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding counts only in the third and fourth place of the last group. An = anywhere else
      // goes on to the digit checks below.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // a digit after padding
      v[k] = Base64DigitValue(c);
      if (v[k] < 0) return std::nullopt;
    }
    const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    // Bits below the last byte must be zero, as strict decoders require.
    if (pad == 2 && (n & 0xFFFF) != 0) return std::nullopt;
    // Example for two padding signs: QR== gives 0x411000, whose low 16 bits are not zero, so it is
    // refused. With one sign the low 8 bits are tested. This way two different texts cannot decode
    // to the same bytes.
    if (pad == 1 && (n & 0xFF) != 0) return std::nullopt;
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

// The unnamed parameters are ignored. A scan that fails is logged and adds no devices; the caller
// gets whatever the other scan found and no error.
std::vector<protocol::DiscoveredDevice> Service::Discover(const Context& ctx, bool scan_usb, bool, bool scan_queues,
                                                          const std::vector<std::int64_t>&,
                                                          const std::vector<std::string>&, std::int64_t) {
  using service::Msg;
  std::vector<protocol::DiscoveredDevice> out;
  if ((!scan_usb && !scan_queues) || io_ == nullptr) {
    logline::Info(Msg("discovery skipped"), {{"operation", "adapter.discover"}, {"action", "discover_usb"},
                                             {"result", "skipped"}, {"scan_usb", scan_usb},
                                             {"scan_queues", scan_queues}, {"device_io_ready", io_ != nullptr}});
    return out;
  }
  // Taken once, so that devices from both scans carry the same time.
  const std::string seen = FormatRFC3339(now_());
  // USB goes first because it may create queues, which the queue scan after it can then find.
  if (scan_usb) discoverUSB(ctx, seen, out);
  if (scan_queues) discoverQueues(ctx, seen, out);
  logline::Info(Msg("discovery completed"), {{"operation", "adapter.discover"}, {"action", "discover_usb"},
                                             {"result", "success"}, {"scan_usb", scan_usb},
                                             {"scan_queues", scan_queues}, {"device_count", out.size()}});
  return out;
}

void Service::discoverUSB(const Context& ctx, const std::string& seen, std::vector<protocol::DiscoveredDevice>& out) {
  using service::Msg;
  auto found = io_->DiscoverUSB(ctx);
  if (!found) {
    logline::Warn(Msg("discovery failed"), {{"operation", "adapter.discover"}, {"action", "discover_usb"},
                                            {"result", "failed"}, {"error_code", mapIOError(found.error())}});
    return;
  }
  for (const DiscoveredUSBDevice& d : *found) {
    store::DiscoveredDevice rec;
    rec.BindingRef = service::Trim(d.BindingRef);
    rec.Transport = "usb";
    rec.DisplayVendor = d.DisplayVendor;
    rec.DisplayModel = d.DisplayModel;
    rec.DisplayLabel = d.DisplayLabel;
    // Other states, unknown ones included, are reduced to unconfigured, which makes the code below
    // try to set up a queue.
    rec.QueueState = d.QueueState == "queue_ready" ? "queue_ready" : "unconfigured";
    rec.SeenAt = seen;
    rec.RawDevicePath = d.RawDevicePath;
    rec.PortName = service::Trim(d.PortName);
    // The ref is the key in the store, and SendPrint writes to the device path. A device lacking
    // either could not be used later.
    if (rec.BindingRef.empty() || rec.RawDevicePath.empty()) continue;
    // The scan result brings no queue name, so it is taken over from the stored record; otherwise
    // the upsert below would pass on an empty name for a device that has a queue.
    if (auto stored = store_.GetDiscoveredDevice(ctx, rec.BindingRef)) {
      rec.QueueName = stored->QueueName;
      // A queue once recorded as ready is trusted to exist, which spares a call to EnsureQueue on
      // every scan.
      if (stored->QueueState == "queue_ready") rec.QueueState = "queue_ready";
    }
    if (rec.QueueState != "queue_ready") {
      // Default options leave the choice of the queue name to the device layer.
      auto name = io_->EnsureQueue(ctx, rec, QueueOptions{});
      if (name) {
        rec.QueueState = "queue_ready";
        rec.QueueName = *name;
      } else {
        // The failure does not drop the device: it is still stored and reported, as unconfigured,
        // and the next scan tries again.
        logline::Warn(Msg("auto queue ensure failed"),
                      {{"operation", "adapter.discover"}, {"action", "queue.ensure"}, {"result", "failed"},
                       {"error_code", mapIOError(name.error())}, {"binding_ref", rec.BindingRef}});
      }
    }
    (void)store_.UpsertDiscoveredDevice(ctx, rec);  // a store failure leaves the answer as it is
    // Positional, in the order of the protocol type. The device path and port name stay in the
    // store and are not sent to the caller.
    out.push_back({rec.BindingRef, rec.Transport, rec.DisplayVendor, rec.DisplayModel, rec.DisplayLabel,
                   rec.QueueName, rec.QueueState, rec.SeenAt});
  }
}

// Lists the queues the system already has. They need no setup, so each goes to the store as
// queue_ready.
void Service::discoverQueues(const Context& ctx, const std::string& seen,
                             std::vector<protocol::DiscoveredDevice>& out) {
  auto found = io_->DiscoverQueues(ctx);
  if (!found) {
    logline::Warn(service::Msg("queue discovery failed"),
                  {{"operation", "adapter.discover"}, {"action", "discover_queues"}, {"result", "failed"},
                   {"error_code", mapIOError(found.error())}});
    return;
  }
  for (const DiscoveredQueue& q : *found) {
    const std::string name = service::Trim(q.QueueName);
    if (name.empty()) continue;
    const std::string driver = service::Trim(q.DriverName);
    std::string label = name;
    // The queue Office with the driver Laser 400 is labelled Office (Laser 400). A driver named
    // like its queue, apart from case, is not repeated.
    if (!driver.empty() && ToLowerASCII(driver) != ToLowerASCII(name)) label = name + " (" + driver + ")";
    // The part after winq: is the queue name, and queueNameFor relies on that form to get it back.
    // Device path and port name stay empty, as such a device is reached through its queue.
    store::DiscoveredDevice rec{"winq:" + name, "windows_queue", "Windows", driver, label, "queue_ready", seen, "",
                                name, driver, ""};
    (void)store_.UpsertDiscoveredDevice(ctx, rec);  // a store failure leaves the answer as it is
    out.push_back({rec.BindingRef, rec.Transport, rec.DisplayVendor, rec.DisplayModel, rec.DisplayLabel,
                   rec.QueueName, rec.QueueState, rec.SeenAt});
  }
}

// Sets up a queue for a device that discovery has already stored, then writes the ready state and
// the name back, so that later scans do not set it up again.
transport::Outcome Service::EnsureQueue(const Context& ctx, const std::string& binding_ref,
                                        const std::string& queue_name, const std::string& driver_name) {
  using service::Msg;
  const std::string ref = service::Trim(binding_ref);
  // Logs and builds the answer in one place, so that the code in the log and the one returned
  // cannot differ.
  auto fail = [&](std::string code) {
    logline::Warn(Msg("queue ensure failed"), {{"operation", "adapter.queue"}, {"action", "queue.ensure"},
                                               {"result", "failed"}, {"error_code", code}, {"binding_ref", ref}});
    return transport::Outcome{"failed", std::move(code)};
  };
  auto device = store_.GetDiscoveredDevice(ctx, binding_ref);
  // Covers a store error as well as an unknown device, and is tested before the device layer is.
  if (!device) return fail("printer_offline");
  if (io_ == nullptr) return fail("unknown");
  logline::Info(Msg("queue ensure started"),
                {{"operation", "adapter.queue"}, {"action", "queue.ensure"}, {"result", "started"},
                 {"binding_ref", ref}, {"stored_queue_state", device->QueueState},
                 {"queue_name_provided", !service::Blank(queue_name)},
                 {"driver_name_provided", !service::Blank(driver_name)}});
  auto name = io_->EnsureQueue(ctx, *device, QueueOptions{queue_name, "", driver_name});
  if (!name) return fail(mapIOError(name.error()));
  device->QueueState = "queue_ready";
  // An empty name from the device layer means no news, so the stored one is kept.
  if (!name->empty()) device->QueueName = *name;
  (void)store_.UpsertDiscoveredDevice(ctx, *device);  // the queue exists whatever the store says
  logline::Info(Msg("queue ensure completed"), {{"operation", "adapter.queue"}, {"action", "queue.ensure"},
                                                {"result", "success"}, {"binding_ref", ref},
                                                {"queue_state", device->QueueState}, {"queue_name", device->QueueName}});
  return {"ready", ""};
}

// Deletes by binding ref, by queue name or by both. A given name wins over the stored one, but a
// ref that is not in the store ends the call even when a name is given. With a name alone no
// device record is changed.
transport::Outcome Service::DeleteQueue(const Context& ctx, const std::string& binding_ref,
                                        const std::string& queue_name_in) {
  using service::Msg;
  const std::string ref = service::Trim(binding_ref);
  logline::Info(Msg("queue delete started"), {{"operation", "adapter.queue"}, {"action", "queue.delete"},
                                              {"result", "started"}, {"binding_ref", ref},
                                              {"queue_name_provided", !service::Blank(queue_name_in)}});
  std::string queue_name = service::Trim(queue_name_in);
  std::optional<store::DiscoveredDevice> device;
  if (!ref.empty()) {
    auto found = store_.GetDiscoveredDevice(ctx, ref);
    if (!found) {
      logline::Warn(Msg("queue delete not found"), {{"operation", "adapter.queue"}, {"action", "queue.delete"},
                                                    {"result", "not_found"}, {"binding_ref", ref}});
      return {"not_found", ""};
    }
    device = *found;
    if (queue_name.empty()) queue_name = service::Trim(device->QueueName);
  }
  if (queue_name.empty() || io_ == nullptr) {
    // Without a device layer nothing can be deleted; it answers as a device that cannot be reached.
    logline::Warn(Msg("queue delete failed"), {{"operation", "adapter.queue"}, {"action", "queue.delete"},
                                               {"result", "failed"}, {"error_code", "printer_offline"},
                                               {"binding_ref", ref}});
    return {"failed", "printer_offline"};
  }
  auto deleted = io_->DeleteQueue(ctx, queue_name);
  if (!deleted) {
    const std::string code = mapIOError(deleted.error());
    logline::Warn(Msg("queue delete failed"), {{"operation", "adapter.queue"}, {"action", "queue.delete"},
                                               {"result", "failed"}, {"error_code", code}, {"binding_ref", ref},
                                               {"queue_name", queue_name}});
    return {"failed", code};
  }
  // Also done when the device layer found no such queue, since either way there is none now. As
  // the state is unconfigured again, the next USB scan will try to create a queue for this device.
  if (device) {
    device->QueueState = "unconfigured";
    device->QueueName.clear();
    (void)store_.UpsertDiscoveredDevice(ctx, *device);  // the queue is gone whatever the store says
  }
  // Both outcomes leave the queue absent. The answer just tells whether this call removed it.
  if (*deleted) {
    logline::Info(Msg("queue delete completed"), {{"operation", "adapter.queue"}, {"action", "queue.delete"},
                                                  {"result", "success"}, {"binding_ref", ref},
                                                  {"queue_name", queue_name}});
    return {"deleted", ""};
  }
  logline::Info(Msg("queue delete not found"), {{"operation", "adapter.queue"}, {"action", "queue.delete"},
                                                {"result", "not_found"}, {"binding_ref", ref},
                                                {"queue_name", queue_name}});
  return {"not_found", ""};
}

// Renames a device's queue or changes its driver, with the same checks and codes as EnsureQueue.
transport::Outcome Service::UpdateQueue(const Context& ctx, const std::string& binding_ref,
                                        const std::string& queue_name, const std::string& new_queue_name,
                                        const std::string& driver_name) {
  using service::Msg;
  const std::string ref = service::Trim(binding_ref);
  auto fail = [&](std::string code) {
    logline::Warn(Msg("queue update failed"), {{"operation", "adapter.queue"}, {"action", "queue.update"},
                                               {"result", "failed"}, {"error_code", code}, {"binding_ref", ref}});
    return transport::Outcome{"failed", std::move(code)};
  };
  auto device = store_.GetDiscoveredDevice(ctx, binding_ref);
  if (!device) return fail("printer_offline");
  // Without a device layer no queue can change; it answers as for ensure.
  if (io_ == nullptr) return fail("unknown");
  logline::Info(Msg("queue update started"),
                {{"operation", "adapter.queue"}, {"action", "queue.update"}, {"result", "started"},
                 {"binding_ref", ref}, {"queue_name_provided", !service::Blank(queue_name)},
                 {"new_queue_name_provided", !service::Blank(new_queue_name)},
                 {"driver_name_provided", !service::Blank(driver_name)}});
  // The options are positional: current name, new name, driver.
  auto name = io_->UpdateQueue(ctx, *device, QueueOptions{queue_name, new_queue_name, driver_name});
  if (!name) return fail(mapIOError(name.error()));
  // The new name has to reach the record, because DeleteQueue falls back to it when the caller
  // gives none.
  if (!name->empty()) device->QueueName = *name;
  device->QueueState = "queue_ready";
  (void)store_.UpsertDiscoveredDevice(ctx, *device);  // the queue changed whatever the store says
  logline::Info(Msg("queue update completed"), {{"operation", "adapter.queue"}, {"action", "queue.update"},
                                                {"result", "success"}, {"binding_ref", ref},
                                                {"queue_name", device->QueueName}});
  return {"updated", ""};
}

// Common exit for failures once the job id is known: notes the attempt, logs it and builds the
// answer. write_begun tells the caller whether part of the job may be on paper, from this attempt
// or an earlier one.
transport::PrintOutcome Service::recordSendFailure(const Context& ctx, const std::string& job_id,
                                                   const std::string& msg_id, const std::string& binding_ref,
                                                   std::string_view code, bool write_begun) {
  (void)store_.RecordPrintSendAttempt(ctx, job_id, msg_id, binding_ref, "failed", code, now_());  // answer stands
  logline::Warn(service::Msg("print send failed"),
                {{"operation", "adapter.print"}, {"action", "print.send"}, {"result", "failed"},
                 {"error_code", code}, {"binding_ref", service::Trim(binding_ref)}, {"job_id_present", true}});
  return {"failed", std::string(code), "", write_begun};
}

// Prints a job at most once where that can be known. The order matters: checks that need no store,
// then the lookup for a job already sent, then decoding and finding the target, then the begun
// mark, the write and its result. A job that failed midway may be sent again under the same id,
// and then prints with a copy marker unless the caller says the document carries one.
transport::PrintOutcome Service::SendPrint(const Context& ctx, const std::string& msg_id,
                                           const std::string& transport_in, const std::string&, std::int64_t,
                                           const std::string& binding_ref, const std::string& queue_name,
                                           const std::string& payload_base64, std::int64_t timeout_ms,
                                           const std::string& job_id_in, bool copy_marked) {
  using service::Msg;
  const std::string ref = service::Trim(binding_ref);
  const std::string transport = service::Trim(transport_in);
  if (transport != "usb" && transport != "windows_queue") {
    logline::Warn(Msg("print send rejected"), {{"operation", "adapter.print"}, {"action", "print.send"},
                                               {"result", "failed"}, {"error_code", "unsupported_format"},
                                               {"transport", transport}});
    return {"failed", "unsupported_format", ""};
  }
  const std::string job_id = service::Trim(job_id_in);
  // The id is the key for the sent and begun records. Without it a repeat could not be recognised,
  // so the job is refused and nothing is recorded.
  if (job_id.empty()) {
    logline::Warn(Msg("print send rejected"), {{"operation", "adapter.print"}, {"action", "print.send"},
                                               {"result", "failed"}, {"error_code", "unknown"},
                                               {"binding_ref", ref}, {"job_id_present", false}});
    return {"failed", "unknown", ""};
  }
  // Comes before the payload is looked at, so a repeat of a printed job is answered as sent
  // whatever it carries. If the state cannot be read, the job goes on as not yet sent.
  if (auto state = store_.GetPrintSendState(ctx, job_id); state && state->Status == "sent") {
    (void)store_.RecordPrintSendAttempt(ctx, job_id, msg_id, binding_ref, "sent", "", now_());  // already printed
    logline::Info(Msg("print send deduplicated"), {{"operation", "adapter.print"}, {"action", "print.send"},
                                                   {"result", "deduplicated"}, {"binding_ref", ref},
                                                   {"job_id_present", true}});
    return {"sent", "", ""};
  }
  // A write of the job that began earlier and never finished (the adapter stopped mid-write, or the
  // device failed or outlasted the time-out after taking some of it).
  auto begun_before = [&] {
    Result<bool> begun = store_.HasPrintSendBegun(ctx, job_id);
    // A store error reads as not begun.
    return begun && *begun;
  };
  std::optional<std::string> data = DecodeBase64(payload_base64);
  // Nothing is written on this path, yet an earlier attempt may have left part of the job on
  // paper. The answer reports that, here and in the refusals below.
  if (!data) return recordSendFailure(ctx, job_id, msg_id, binding_ref, "unsupported_format", begun_before());
  if (io_ == nullptr) return recordSendFailure(ctx, job_id, msg_id, binding_ref, "unknown", begun_before());
  // Zero and negative values mean the default of five seconds.
  const Timeout timeout = timeout_ms > 0 ? Timeout(timeout_ms) : Timeout(5000);
  std::string device_path;
  std::string queue;
  if (transport == "windows_queue") {
    queue = queueNameFor(queue_name, binding_ref);
    if (queue.empty()) return recordSendFailure(ctx, job_id, msg_id, binding_ref, "unknown", begun_before());
  } else {
    auto device = store_.GetDiscoveredDevice(ctx, binding_ref);
    if (!device) return recordSendFailure(ctx, job_id, msg_id, binding_ref, "printer_offline", begun_before());
    // The path is the one the last stored scan saw; the printer is not searched for again here.
    device_path = device->RawDevicePath;
  }
  // The send is written as begun before any byte goes to the device, and stays until the job has
  // printed whole. One begun earlier may have put part of the job on paper: this one carries the copy
  // marker, so whoever takes the paper can tell a possible duplicate, unless the back-end marked the
  // document itself. A failure to write the mark does not hold the print back.
  Result<bool> begun = store_.BeginPrintSend(ctx, job_id, msg_id, binding_ref, now_());
  // True when an earlier send of this job is still marked as begun. If the mark could not be
  // written, the job counts as a first send and gets no copy marker.
  const bool earlier = begun && *begun;
  if (earlier && !copy_marked) {
    data = WithCopyMarker(*data);
    logline::Warn(Msg("print send resumed after an interrupted write"),
                  {{"operation", "adapter.print"}, {"action", "print.send"}, {"result", "copy_marked"},
                   {"binding_ref", ref}, {"job_id_present", true}});
  }
  // Both ways of writing end in a DeviceWrite, so the handling below is the same for USB and
  // queues.
  const DeviceWrite written = transport == "windows_queue"
                                  ? writeWindowsQueue(ctx, job_id, *data, timeout, queue, binding_ref)
                                  : DeviceWrite::Of(io_->WriteRawUSB(ctx, device_path, *data, timeout));
  if (!written.code.empty()) {
    // A write refused before its first byte leaves nothing on paper: its own begun send goes again.
    if (!written.began && begun && !earlier) (void)store_.DropPrintSendBegun(ctx, job_id, msg_id);
    // Example: an earlier attempt printed half a receipt and this one was refused before its first
    // byte. The answer still says begun, and the earlier mark stays, so the next attempt is marked
    // as a copy too.
    return recordSendFailure(ctx, job_id, msg_id, binding_ref, written.code, earlier || written.began);
  }
  (void)store_.RecordPrintSendAttempt(ctx, job_id, msg_id, binding_ref, "sent", "", now_());  // printed already
  logline::Info(Msg("print send completed"), {{"operation", "adapter.print"}, {"action", "print.send"},
                                              {"result", "success"}, {"binding_ref", ref}, {"job_id_present", true},
                                              {"payload_bytes", data->size()},
                                              {"timeout_ms", static_cast<std::int64_t>(timeout.count())}});
  return {"sent", "", ""};
}

// Success gives an empty code, which is what SendPrint tests; it reads began only after a failure.
// For an error, WriteMayHaveBegun decides whether bytes may have reached the device.
Service::DeviceWrite Service::DeviceWrite::Of(const Status& s) {
  if (s) return {};
  return {mapIOError(s.error()), WriteMayHaveBegun(s.error())};
}

// A given name wins. Otherwise winq:Office yields Office, by skipping the five characters of the
// prefix. Another kind of ref yields an empty name, which SendPrint answers with the code unknown.
std::string Service::queueNameFor(const std::string& queue_name, const std::string& binding_ref) {
  std::string queue = service::Trim(queue_name);
  const std::string ref = service::Trim(binding_ref);
  if (queue.empty() && ref.starts_with("winq:")) queue = service::Trim(ref.substr(5));
  return queue;
}

// Picks one of three ways to print by the queue and driver names: a PDF file, drawn text, or raw
// bytes. The data already includes the copy marker when one is needed, so it shows up in all
// three.
Service::DeviceWrite Service::writeWindowsQueue(const Context& ctx, const std::string& job_id, std::string_view data,
                                                Timeout timeout, const std::string& queue,
                                                const std::string& binding_ref) {
  using service::Msg;
  const std::string ref = service::Trim(binding_ref);
  std::string driver;
  // A device missing from the store is no failure here: the driver stays empty and the queue name
  // alone decides.
  if (auto device = store_.GetDiscoveredDevice(ctx, ref)) driver = device->DriverName;
  const std::string document = "norva-pos " + job_id;
  if (isMicrosoftPrintToPDF(queue, driver)) {
    const std::vector<std::string> lines = decodeESCPOSLines(data);
    // The folder is made on demand and, with mode 0700, is open to its owner alone. Failing here
    // happens before any output, so the write counts as not begun.
    if (!privatefs::CreateMissingDirs(pdfOutputDir_, 0700)) return {"io_error", false};
    // The name holds the time to the second, so a later print of the same job gets a file of its
    // own.
    const std::string path = (std::filesystem::path(pdfOutputDir_) / pdfFileName(now_(), job_id)).string();
    if (Status s = io_->RenderQueuePDF(ctx, queue, document, lines, path, timeout); !s) return DeviceWrite::Of(s);
    logline::Info(Msg("pdf rendered"), {{"operation", "adapter.print"}, {"action", "print.pdf_render"},
                                        {"result", "success"}, {"queue_name", queue}, {"output_path", path}});
    return {};
  }
  if (isBullZipPDFQueue(queue, driver)) {
    // As for the PDF, the printer commands are first reduced to lines of text, because this queue
    // draws text instead of interpreting ESC/POS.
    const std::vector<std::string> lines = decodeESCPOSLines(data);
    if (Status s = io_->RenderQueueGDI(ctx, queue, document, lines, timeout); !s) return DeviceWrite::Of(s);
    logline::Info(Msg("gdi text rendered"), {{"operation", "adapter.print"}, {"action", "print.gdi_render"},
                                             {"result", "success"}, {"queue_name", queue}});
    return {};
  }
  // Other queues are taken to lead to a receipt printer, which gets the bytes as they are.
  return DeviceWrite::Of(io_->WriteQueueRaw(ctx, queue, document, data, timeout));
}

}  // namespace norva::adapter
