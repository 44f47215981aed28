/*
 * Finds USB printers by matching device nodes with sysfs, writes bytes straight to them, and
 * manages and feeds print queues by running the CUPS tools. Ensuring, updating and deleting a
 * queue first look the name up in the lpstat listing and then act on the spelling CUPS reported.
 * Tool failures are turned into adapter errors from their output text, while a cancelled or
 * expired context passes through unchanged. Writes and rendering run under a deadline on their own
 * copies of the input, and direct USB writes share a set of busy paths that admits one write per
 * path.
 */
#include "adapter/adapter/linux_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "adapter/adapter/errors.h"
#include "adapter/adapter/render.h"
#include "adapter/adapter/tool.h"
#include "adapter/adapter/windows_rules.h"
#include "adapter/adapter/worker.h"
#include "common/platform/base/strings.h"

namespace norva::adapter {

namespace linux_io {

namespace fs = std::filesystem;

// ensureQueue compares against this name and leaves out -m when it matches, so lpadmin is given no
// model.
constexpr std::string_view kDefaultDriver = "Generic / Text Only";

// A missing node and a device that has gone away both count as offline; an errno not listed here
// is an I/O error.
Error MapErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO: return Error(ErrPrinterOffline);
    case EACCES:
    case EPERM: return Error(ErrAccessDenied);
    default: return Error(ErrIOError);
  }
}

// A missing file reads as empty, so callers handle an absent sysfs attribute and a blank one
// alike. The cut at 256 bytes comes before the trim.
std::string ReadSmallFile(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return "";
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() > 256) text.resize(256);
  return std::string(TrimSpace(text));
}

bool IsHex4(std::string_view s) {
  return s.size() == 4 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Percent-encodes everything but unreserved URI characters.
std::string URIEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High four bits first, then the low four: a space (0x20) becomes %20. Multi-byte UTF-8
      // characters are escaped byte by byte.
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// The USB device folder of a usbmisc entry: the folder holding idVendor, which the entry's "device"
// link reaches (the interface, whose parent is the device), or the "device" folder itself.
std::optional<fs::path> USBDeviceDir(const fs::path& entry) {
  std::error_code ec;
  // Resolving the link first matters: the parent of the unresolved path would be the usbmisc
  // entry, not the USB device above the interface.
  fs::path device = fs::canonical(entry / "device", ec);
  if (ec) return std::nullopt;
  for (const fs::path& dir : {device.parent_path(), device}) {
    if (fs::exists(dir / "idVendor", ec)) return dir;
  }
  return std::nullopt;
}

// "device for NAME: URI" lines of lpstat -v.
std::vector<DiscoveredQueue> ParseLpstatDevices(std::string_view output) {
  std::vector<DiscoveredQueue> out;
  constexpr std::string_view kPrefix = "device for ";
  for (std::string_view line : Split(output, '\n')) {
    line = TrimSpace(line);
    if (!line.starts_with(kPrefix)) continue;
    line.remove_prefix(kPrefix.size());
    const auto colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    out.push_back({std::string(line.substr(0, colon)), "", std::string(TrimSpace(line.substr(colon + 2)))});
  }
  return out;
}

// The value of printer-make-and-model in lpoptions -p output (key=value, quoted values allowed).
std::string ParseMakeAndModel(std::string_view output) {
  constexpr std::string_view kKey = "printer-make-and-model=";
  std::size_t at = 0;
  while ((at = output.find(kKey, at)) != std::string_view::npos) {
    // The key counts only at the start of a field; a match inside a longer key is stepped over and
    // the search goes on.
    if (at == 0 || output[at - 1] == ' ' || output[at - 1] == '\n') break;
    at += kKey.size();
  }
  if (at == std::string_view::npos) return "";
  std::size_t i = at + kKey.size();
  std::string value;
  char quote = 0;
  for (; i < output.size(); ++i) {
    const char c = output[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
        continue;
      }
      value += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '\\' && i + 1 < output.size()) {
      value += output[++i];
    } else if (c == ' ' || c == '\n') {
      break;
    } else {
      value += c;
    }
  }
  return value;
}

// The device must be there and writable by the adapter; it is not opened (opening a printer may wait
// for the printer).
Status ProbeDevice(const std::string& path) {
  // lstat judges a link itself rather than its target, so a link is refused here as it is by
  // O_NOFOLLOW in WriteDevice.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(MapErrno(errno));
  if (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) return Fail(ErrPrinterOffline);
  if (::access(path.c_str(), W_OK) != 0) return Fail(MapErrno(errno));
  return Ok();
}

Status WriteDevice(const std::string& path, std::string_view data) {
  // c_str() would end at an embedded zero byte and open a different, shorter path.
  if (path.find('\0') != std::string::npos) return Fail(ErrIOError);
  // O_NOFOLLOW: a link planted in the device folder is never written through.
  int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  // No PartialWrite is attached when opening fails, so WriteMayHaveBegun reports that nothing was
  // sent.
  if (fd < 0) return Fail(MapErrno(errno));
  std::size_t written = 0;
  Status result = Ok();
  while (written < data.size()) {
    // A device may accept fewer bytes than offered, so the loop goes on from the count so far.
    // EINTR means this call moved nothing and is repeated from the same offset.
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The count tells the caller whether a retry could print something twice: Written 0 means no
      // byte was accepted, 300 means part of the job may be on paper.
      result = Fail(MapErrno(errno).WithPayload(PartialWrite{written}));
      break;
    }
    // Without this exit a device that accepts nothing would keep the loop running forever.
    if (n == 0) {
      result = Fail(Error(ErrIOError).WithPayload(PartialWrite{written}));
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return result;
}

}  // namespace linux_io

Error mapDeviceErrno(int err) { return linux_io::MapErrno(err); }

Status ValidateCUPSBinDir(const std::string& dir) {
  if (dir.empty()) return Ok();
  if (dir.front() != '/') return Fail(Errorf("WINDOWS_PRINTERS_CUPS_BIN_DIR must be an absolute folder: {}", dir));
  return Ok();
}

// The first matching group wins, so output naming both a refused permission and a disabled queue
// is access denied. The text is lowered first, so the needles must be written in lower case.
Error mapCUPSError(std::string_view output) {
  const std::string text = ToLowerASCII(output);
  auto has = [&](std::string_view needle) { return text.find(needle) != std::string::npos; };
  if (has("forbidden") || has("not authorized") || has("access denied") || has("permission denied")) {
    return Error(ErrAccessDenied);
  }
  if (has("paused") || has("disabled") || has("not accepting")) return Error(ErrQueuePaused);
  if (has("not found") || has("does not exist") || has("unknown printer") || has("no such") ||
      has("invalid destination")) {
    return Error(ErrPrinterOffline);
  }
  return Error(ErrIOError);
}

std::string cupsQueueName(std::string_view name) {
  std::string out = sanitizeQueueName(name);
  std::replace(out.begin(), out.end(), ' ', '_');
  return out;
}

LinuxIO::LinuxIO(LinuxIOOptions options) : options_(std::move(options)) {}

std::string LinuxIO::tool(std::string_view name) const {
  if (!options_.cups_bin_dir.empty()) return options_.cups_bin_dir + "/" + std::string(name);
  return (name == "lpadmin" ? "/usr/sbin/" : "/usr/bin/") + std::string(name);
}

Result<std::string> LinuxIO::cups(const Context& ctx, std::string_view name, const std::vector<std::string>& args,
                                  std::string_view stdin_data) {
  auto run = RunTool(ctx, tool(name), args, stdin_data);
  if (!run) {
    // Kept unwrapped so that callers, WriteMayHaveBegun among them, can still recognise the end of
    // the context.
    if (Is(run.error(), kErrCanceled) || Is(run.error(), kErrDeadlineExceeded)) return Fail(run.error());
    return Fail(Wrap(ErrIOError, run.error()));
  }
  if (run->ExitCode != 0) return Fail(mapCUPSError(run->Output));
  return std::move(run->Output);
}

Result<std::vector<DiscoveredUSBDevice>> LinuxIO::DiscoverUSB(const Context& ctx) {
  namespace fs = std::filesystem;
  // Names are gathered and sorted before use because a directory lists its entries in no fixed
  // order. The order is by text, so lp10 comes before lp2.
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(options_.usb_dev_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("lp")) names.push_back(name);
  }
  // No device folder means no USB printer is plugged in.
  std::sort(names.begin(), names.end());
  std::vector<DiscoveredUSBDevice> out;
  for (const std::string& name : names) {
    // Ending the context fails the whole call; a partial list is not returned.
    if (ctx.Done()) return Fail(*ctx.Err());
    const std::string path = (fs::path(options_.usb_dev_dir) / name).string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode))) continue;
    auto dir = linux_io::USBDeviceDir(fs::path(options_.usb_sysfs_dir) / name);
    if (!dir) continue;
    const std::string vid = ToLowerASCII(linux_io::ReadSmallFile(*dir / "idVendor"));
    const std::string pid = ToLowerASCII(linux_io::ReadSmallFile(*dir / "idProduct"));
    // Entries without two valid ids are skipped, because the binding reference is built from them.
    if (!linux_io::IsHex4(vid) || !linux_io::IsHex4(pid)) continue;
    const std::string maker = linux_io::ReadSmallFile(*dir / "manufacturer");
    const std::string product = linux_io::ReadSmallFile(*dir / "product");
    const std::string serial = linux_io::ReadSmallFile(*dir / "serial");
    // The instance is what tells two printers of one model apart: the serial number when the printer
    // has one, else the USB port the printer sits on.
    const std::string instance = serial.empty() ? dir->filename().string() : serial;
    DiscoveredUSBDevice d;
    // For a printer without a serial number the instance is a port folder name such as 1-2, so its
    // reference changes when it is plugged in elsewhere.
    d.BindingRef = usbBindingRef(vid, pid, instance);
    d.DisplayVendor = maker.empty() ? "USB" : maker;
    d.DisplayModel = product.empty() ? "VID_" + ToUpperASCII(vid) + " PID_" + ToUpperASCII(pid) : product;
    d.DisplayLabel = std::string(TrimSpace(d.DisplayVendor + " " + d.DisplayModel + " (USB)"));
    d.QueueState = "unconfigured";
    d.RawDevicePath = path;
    d.PortName = "usb://" + linux_io::URIEscape(maker.empty() ? "Unknown" : maker) + "/" +
                 linux_io::URIEscape(product.empty() ? "Printer" : product) +
                 (serial.empty() ? "" : "?serial=" + linux_io::URIEscape(serial));
    out.push_back(std::move(d));
  }
  return out;
}

Status LinuxIO::WriteRawUSB(const Context& ctx, const std::string& device_path, std::string_view data,
                            Timeout timeout) {
  if (TrimSpace(device_path).empty()) return Fail(ErrPrinterOffline);
  if (data.empty()) return Ok();
  // The task holds its own reference to the shared set, so it can clear its entry even if this
  // object is gone by then.
  auto busy = busy_;
  {
    std::lock_guard lock(busy->mu);
    // A write abandoned at its deadline may still be running; a second one would interleave with it.
    if (busy->paths.contains(device_path)) return Fail(Wrap(ErrIOError, "an earlier write is still running"));
    // Marked under the same lock as the check, so two callers cannot both find the path free.
    busy->paths.insert(device_path);
  }
  // data only points into the caller's buffer, which may be gone while an abandoned write is still
  // running.
  std::string bytes(data);
  return RunWithDeadline(ctx, timeout, [busy, device_path, bytes = std::move(bytes)](const Context&) {
    // The path is released only after the write returns, however long ago the caller gave up. The
    // task's context is not used, so ending it does not interrupt a blocked write.
    Status s = linux_io::WriteDevice(device_path, bytes);
    std::lock_guard lock(busy->mu);
    busy->paths.erase(device_path);
    return s;
  });
}

Result<std::vector<DiscoveredQueue>> LinuxIO::listQueues(const Context& ctx) {
  // Runs the tool directly instead of through cups(), because an exit code with "no destinations
  // added" means an empty list here, while cups() would return an error for it.
  auto run = RunTool(ctx, tool("lpstat"), {"-v"});
  if (!run) {
    if (Is(run.error(), kErrCanceled) || Is(run.error(), kErrDeadlineExceeded)) return Fail(run.error());
    return Fail(Wrap(ErrIOError, run.error()));
  }
  if (run->ExitCode != 0) {
    if (ContainsFold(run->Output, "no destinations added")) return std::vector<DiscoveredQueue>{};
    return Fail(mapCUPSError(run->Output));
  }
  return linux_io::ParseLpstatDevices(run->Output);
}

// An empty optional means the listing succeeded without a match; a failed listing is an error, so
// callers do not mistake it for a missing queue.
Result<std::optional<DiscoveredQueue>> LinuxIO::findQueue(const Context& ctx, std::string_view name) {
  NORVA_TRY(auto queues, listQueues(ctx));
  for (auto& q : queues) {
    // CUPS queue names ignore letter case.
    if (ToLowerASCII(q.QueueName) == ToLowerASCII(name)) return std::optional<DiscoveredQueue>(std::move(q));
  }
  return std::optional<DiscoveredQueue>();
}

Result<std::vector<DiscoveredQueue>> LinuxIO::DiscoverQueues(const Context& ctx) {
  if (ctx.Done()) return Fail(*ctx.Err());
  NORVA_TRY(auto queues, listQueues(ctx));
  for (auto& q : queues) {
    auto options = cups(ctx, "lpoptions", {"-p", q.QueueName});
    // A queue whose options cannot be read stays in the list with an empty driver.
    if (options) q.DriverName = linux_io::ParseMakeAndModel(*options);
  }
  return queues;
}

// Returns the name of a usable queue. A windows_queue device must already have one; for other
// devices the queue is created when missing, or pointed at the device's current port.
Result<std::string> LinuxIO::ensureQueue(const Context& ctx, const store::DiscoveredDevice& device,
                                         const QueueOptions& options) {
  if (ctx.Done()) return Fail(*ctx.Err());
  if (device.Transport == "windows_queue") {
    std::string name(TrimSpace(options.QueueName));
    if (name.empty()) name = std::string(TrimSpace(device.QueueName));
    if (name.empty()) return Fail(ErrPrinterOffline);
    NORVA_TRY(auto found, findQueue(ctx, name));
    if (!found) return Fail(ErrPrinterOffline);
    return found->QueueName;
  }
  if (TrimSpace(device.RawDevicePath).empty()) return Fail(ErrPrinterOffline);
  std::string name = cupsQueueName(queueNameForDevice(options.QueueName, device));
  // If the chosen name comes out empty, a name is derived from the binding reference alone.
  if (name.empty()) name = cupsQueueName(queueNameForDevice("", store::DiscoveredDevice{device.BindingRef}));
  std::string driver(TrimSpace(options.DriverName));
  if (driver.empty()) driver = std::string(linux_io::kDefaultDriver);
  const std::string port(TrimSpace(device.PortName));
  NORVA_TRY(auto found, findQueue(ctx, name));
  if (!found) {
    // Only creation needs the printer to be present; an existing queue is returned even while its
    // printer is unplugged.
    NORVA_TRY_VOID(linux_io::ProbeDevice(std::string(TrimSpace(device.RawDevicePath))));
    if (port.empty()) return Fail(ErrPrinterOffline);
    // -E must follow -p: there it enables the queue and lets it accept jobs, while before -p it
    // asks for an encrypted connection.
    std::vector<std::string> args{"-p", name, "-v", port, "-E"};
    // Queues are raw unless a driver other than the plain text one is asked for.
    if (driver != linux_io::kDefaultDriver) args.insert(args.end(), {"-m", driver});
    NORVA_TRY_VOID(cups(ctx, "lpadmin", args));
    return name;
  }
  // The driver of an existing queue is left alone here; UpdateQueue is where it changes.
  if (!port.empty() && found->PortName != port) NORVA_TRY_VOID(cups(ctx, "lpadmin", {"-p", found->QueueName, "-v", port}));
  return found->QueueName;
}

Result<std::string> LinuxIO::EnsureQueue(const Context& ctx, const store::DiscoveredDevice& device,
                                         const QueueOptions& options) {
  return ensureQueue(ctx, device, options);
}

Result<std::string> LinuxIO::UpdateQueue(const Context& ctx, const store::DiscoveredDevice& device,
                                         const QueueOptions& options) {
  std::string current = cupsQueueName(queueNameForDevice(options.QueueName, device));
  const std::string target_given = cupsQueueName(options.NewQueueName);
  // From here on current is the name CUPS knows, which may differ in letter case from the one
  // asked for.
  NORVA_TRY(current, ensureQueue(ctx, device, QueueOptions{current, "", options.DriverName}));
  const std::string target = target_given.empty() ? current : target_given;
  if (target != current) {
    // CUPS cannot rename a queue: a queue of the new name on the same device takes its place.
    NORVA_TRY(auto found, findQueue(ctx, current));
    if (!found) return Fail(ErrPrinterOffline);
    // The new queue is made before the old one is removed, so a failure here leaves the old queue
    // in place. If the removal fails, both remain and the error is returned.
    NORVA_TRY_VOID(cups(ctx, "lpadmin", {"-p", target, "-v", found->PortName, "-E"}));
    NORVA_TRY_VOID(cups(ctx, "lpadmin", {"-x", current}));
    current = target;
  }
  // Needed even after ensureQueue received the driver, because it applies one only to a queue it
  // creates, and a queue made under the new name above was given none.
  if (!TrimSpace(options.DriverName).empty()) NORVA_TRY_VOID(cups(ctx, "lpadmin", {"-p", current, "-m", options.DriverName}));
  return current;
}

Result<bool> LinuxIO::DeleteQueue(const Context& ctx, const std::string& queue_name) {
  const std::string name(TrimSpace(queue_name));
  if (name.empty()) return Fail(ErrPrinterOffline);
  NORVA_TRY(auto found, findQueue(ctx, name));
  if (!found) return false;
  // Uses the spelling found in the listing, not the caller's.
  NORVA_TRY_VOID(cups(ctx, "lpadmin", {"-x", found->QueueName}));
  return true;
}

Status LinuxIO::checkNotPaused(const Context& ctx, const std::string& queue) {
  // lpstat takes "-p" without a value when the next argument looks like an option.
  if (queue.starts_with('-')) return Fail(ErrPrinterOffline);
  NORVA_TRY(std::string state, cups(ctx, "lpstat", {"-p", queue}));
  // lpstat reports a stopped queue as "printer NAME disabled since ...". The search covers the
  // whole output, whatever the letter case.
  if (ContainsFold(state, "disabled")) return Fail(ErrQueuePaused);
  return Ok();
}

Status LinuxIO::WriteQueueRaw(const Context& ctx, const std::string& queue_name, const std::string& document_name,
                              std::string_view data, Timeout timeout) {
  const std::string queue(TrimSpace(queue_name));
  if (queue.empty()) return Fail(ErrPrinterOffline);
  if (data.empty()) return Ok();
  std::string bytes(data);
  // Unlike the task in WriteRawUSB, this one calls methods through this, so the object must live
  // until the task has ended.
  return RunWithDeadline(ctx, timeout, [this, queue, document_name, bytes = std::move(bytes)](const Context& task) -> Status {
    // Checked first because lp accepts a job for a stopped queue and leaves it waiting, which
    // would look like success.
    NORVA_TRY_VOID(checkNotPaused(task, queue));
    // No file is named, so lp reads the bytes from standard input; "-o raw" sends them on without
    // filtering.
    NORVA_TRY_VOID(cups(task, "lp", {"-d", queue, "-o", "raw", "-t", document_name}, bytes));
    return Ok();
  });
}

// The queue name must not be blank but is not otherwise used: the pages go to output_path and no
// CUPS tool runs.
Status LinuxIO::RenderQueuePDF(const Context& ctx, const std::string& queue_name, const std::string&,
                               const std::vector<std::string>& lines, const std::string& output_path,
                               Timeout timeout) {
  if (TrimSpace(queue_name).empty() || TrimSpace(output_path).empty()) return Fail(ErrPrinterOffline);
  return RunWithDeadline(ctx, timeout, [lines, output_path](const Context&) { return renderTextPDF(output_path, lines); });
}

Status LinuxIO::RenderQueueGDI(const Context& ctx, const std::string& queue_name, const std::string& document_name,
                               const std::vector<std::string>& lines, Timeout timeout) {
  const std::string queue(TrimSpace(queue_name));
  if (queue.empty()) return Fail(ErrPrinterOffline);
  return RunWithDeadline(ctx, timeout, [this, queue, document_name, lines](const Context& task) -> Status {
    NORVA_TRY_VOID(checkNotPaused(task, queue));
    // The pages go to a private file of this process (mkstemps: 0600) and from there to the queue.
    std::string path = (std::filesystem::temp_directory_path() / "norva-render-XXXXXX.pdf").string();
    // 4 is the length of ".pdf", which must stay after the X characters. The call writes the
    // chosen name into path itself, hence data() and not c_str().
    int fd = ::mkstemps(path.data(), 4);
    if (fd < 0) return Fail(ErrIOError);
    ::close(fd);
    Status s = renderTextPDF(path, lines);
    if (s) {
      // No "-o raw" here, as CUPS has to convert the PDF for the printer. lp hands the file's
      // contents to the scheduler before it returns, so the file can be removed right after, on
      // success and failure alike.
      auto printed = cups(task, "lp", {"-d", queue, "-t", document_name, path});
      if (!printed) s = Fail(printed.error());
    }
    ::unlink(path.c_str());
    return s;
  });
}

}  // namespace norva::adapter
