/*
 * Runs LinuxIO, RunTool and the error mapping without a real printer or print server. FakeDevices
 * supplies a device folder, a sysfs tree and a CUPS folder: FIFOs take the place of printer nodes,
 * while small text files set what the CUPS programs see and log how they were called. The USB
 * tests write through LinuxIO and collect the bytes at the other end of the FIFO with ReadFIFO.
 * The queue tests share the LinuxQueues fixture: they seed files such as queues or stopped, call
 * LinuxIO, then compare the logged arguments and the data received.
 */
#include "adapter/adapter/linux_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "adapter/adapter/errors.h"
#include "adapter/adapter/tool.h"
#include "adapter/adapter/windows_rules.h"
#include "adapter/testing/fake_devices_fixture.h"
#include "testing/refusal.h"

namespace norva::adapter::linux_io_test {

using namespace std::chrono_literals;
using adapter::testing::FakeDevices;

// Reads a FIFO to its end on a thread of its own.
std::future<std::string> ReadFIFO(const std::string& path) {
  // The path is captured by value because the thread may outlive the caller's string. The future
  // of std::async waits for its thread when destroyed, so a reader whose FIFO no writer opens
  // would hang the test there.
  return std::async(std::launch::async, [path] {
    // This open blocks until somebody opens the FIFO for writing.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string got;
    char buf[65536];
    // read returns 0 once the last writer has closed its end, so the result is what was written up
    // to that point. An error, a failed open included, ends the loop as well.
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return got;
  });
}

// Six entries go into the device folder and two come back, lp0 and lp1, in that order. The other
// four each fail a different condition, so dropping one check in the discovery makes the size
// assertion fail.
TEST(LinuxUSB, DiscoversCharacterDevicesAndFIFOsWithTheirUSBIdentity) {
  FakeDevices m;
  const std::string lp0 = m.AddPrinter("lp0", "0416", "5011", "1-1");
  // The ids are given in upper case on purpose: the binding ref expected below has them in lower
  // case, and uses the serial in place of the port 1-2.
  m.AddPrinter("lp1", "04B8", "0E15", "1-2", "EPSON", "TM-T20II", "X5E1234");
  ::mkfifo((m.Dev() + "/lp7").c_str(), 0600);                                  // no sysfs entry
  norva::testing::WriteFile(m.Dev() + "/lp8", "");                             // a plain file
  std::filesystem::create_symlink(lp0, m.Dev() + "/lp9");                      // a link
  ::mkfifo((m.Dev() + "/other0").c_str(), 0600);                               // not lp*
  LinuxIO io(m.Options());
  auto found = io.DiscoverUSB(Context::Background());
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 2u);
  const DiscoveredUSBDevice& a = (*found)[0];
  // With no serial to go by, the port 1-1 is what tells this printer from another of the same make
  // and model.
  EXPECT_EQ(a.BindingRef, usbBindingRef("0416", "5011", "1-1"));
  EXPECT_TRUE(a.BindingRef.starts_with("usb:0416:5011:"));
  EXPECT_EQ(a.DisplayVendor, "USB");
  EXPECT_EQ(a.DisplayModel, "VID_0416 PID_5011");
  // The label is vendor, model and the transport in brackets. Lacking names, the vendor falls back
  // to USB and the model to the two ids.
  EXPECT_EQ(a.DisplayLabel, "USB VID_0416 PID_5011 (USB)");
  EXPECT_EQ(a.QueueState, "unconfigured");
  EXPECT_EQ(a.RawDevicePath, lp0);
  // The port name has fallbacks of its own, Unknown and Printer, and gets a serial part only when
  // there is a serial, as for the second device.
  EXPECT_EQ(a.PortName, "usb://Unknown/Printer");
  const DiscoveredUSBDevice& b = (*found)[1];
  EXPECT_EQ(b.BindingRef, usbBindingRef("04b8", "0e15", "X5E1234"));
  EXPECT_EQ(b.DisplayLabel, "EPSON TM-T20II (USB)");
  EXPECT_EQ(b.PortName, "usb://EPSON/TM-T20II?serial=X5E1234");

  // A missing device folder counts as a machine without printers: success with an empty list, not
  // an error.
  LinuxIO none({m.Dev() + "/missing", m.Sysfs(), m.Cups()});
  auto empty = none.DiscoverUSB(Context::Background());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(LinuxUSB, WritesReachTheDeviceOnce) {
  FakeDevices m;
  const std::string lp0 = m.AddPrinter("lp0", "0416", "5011", "1-1");
  LinuxIO io(m.Options());
  // The reader needs its own thread, since a FIFO passes data only while both ends are open and
  // this thread is about to write.
  auto reader = ReadFIFO(lp0);
  ASSERT_TRUE(io.WriteRawUSB(Context::Background(), lp0, "\x1b@receipt\n", 5000ms).has_value());
  EXPECT_EQ(reader.get(), "\x1b@receipt\n");
  // The blank path is refused even though there is nothing to write, so the path is checked ahead
  // of the empty-data shortcut in the next call.
  EXPECT_TRUE(Is(testkit::RefusalOf(io.WriteRawUSB(Context::Background(), "  ", "", 100ms)), ErrPrinterOffline));
  EXPECT_TRUE(io.WriteRawUSB(Context::Background(), lp0, "", 100ms).has_value()) << "empty data never opens";
  EXPECT_TRUE(
      Is(testkit::RefusalOf(io.WriteRawUSB(Context::Background(), m.Dev() + "/lp5", "x", 1000ms)), ErrPrinterOffline));
  // The link leads to a working printer, so the refusal is about the link itself. It comes back as
  // ErrIOError, the kind mapDeviceErrno gives for ELOOP, not as an offline printer.
  std::filesystem::create_symlink(lp0, m.Dev() + "/lp9");
  Status via_link = io.WriteRawUSB(Context::Background(), m.Dev() + "/lp9", "x", 1000ms);
  ASSERT_FALSE(via_link.has_value()) << "a link is never written through";
  EXPECT_TRUE(Is(via_link.error(), ErrIOError)) << via_link.error().message();
}

// Follows one device through three writes: the first outlasts its deadline but keeps the device,
// the second is turned away, and the third goes through once the first has ended.
TEST(LinuxUSB, AnAbandonedWriteKeepsTheDeviceUntilItEnds) {
  FakeDevices m;
  const std::string lp0 = m.AddPrinter("lp0", "0416", "5011", "1-1");
  LinuxIO io(m.Options());
  const auto started = std::chrono::steady_clock::now();
  // Nobody reads the FIFO yet, so this write cannot finish within its 200 ms.
  Status first = io.WriteRawUSB(Context::Background(), lp0, "first job", 200ms);
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(Is(first.error(), kErrDeadlineExceeded));
  // The bound is far above 200 ms to leave room for a slow machine, yet low enough to catch a call
  // that waits for the printer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "the caller returns at the deadline";
  // The first write still waits for the printer: a second job must not interleave with it.
  Status second = io.WriteRawUSB(Context::Background(), lp0, "second job", 5000ms);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(Is(second.error(), ErrIOError));
  // The second call had 5000 ms to spend, so a deadline error here would mean that it had queued
  // up behind the first.
  EXPECT_FALSE(Is(second.error(), kErrDeadlineExceeded)) << "refused at once, not after waiting";
  // The printer comes back: it gets the first job alone, and the device is free again.
  EXPECT_EQ(ReadFIFO(lp0).get(), "first job");
  Status third = Fail(ErrIOError);
  // The worker lets go of the device some time after its bytes were read. A hundred rounds with a
  // 20 ms pause give it about two seconds.
  for (int i = 0; i < 100; ++i) {
    // Each round needs a new reader, because a reader ends with the first writer that closes.
    auto reader = ReadFIFO(lp0);
    third = io.WriteRawUSB(Context::Background(), lp0, "third job", 5000ms);
    if (third) {
      EXPECT_EQ(reader.get(), "third job");
      break;
    }
    // The first write's worker may not have finished yet; a reader that got nothing is ended by a
    // writer opened and closed again. That open succeeds only once the reader's thread has the FIFO
    // open (it may not have got there yet), so it is tried until then: a writer that came too early
    // would leave the reader waiting in its open for good.
    while (reader.wait_for(0s) != std::future_status::ready) {
      // With O_NONBLOCK, opening a FIFO for writing fails with ENXIO while no reader has it open,
      // where a plain open would block this thread.
      const int fd = ::open(lp0.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    (void)reader.get();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(third.has_value());
}

// Errors that mean the device is gone map to offline and the two permission errors to access
// denied. The last three rows show that other errors, a link or a busy device among them, become
// ErrIOError.
TEST(LinuxUSB, DeviceErrorsMapToAdapterErrors) {
  struct Case {
    int err;
    const ErrorKind* kind;
  } cases[] = {{ENOENT, &ErrPrinterOffline}, {ENODEV, &ErrPrinterOffline}, {ENXIO, &ErrPrinterOffline},
               {EACCES, &ErrAccessDenied},   {EPERM, &ErrAccessDenied},    {EIO, &ErrIOError},
               {ELOOP, &ErrIOError},         {EBUSY, &ErrIOError}};
  for (const auto& c : cases) EXPECT_TRUE(Is(mapDeviceErrno(c.err), *c.kind)) << c.err;
}

TEST(HelperPrograms, AreNeverLookedUpAndGetAFixedEnvironment) {
  // A relative folder would be resolved against the working folder, so whoever starts the adapter
  // elsewhere would run other programs. Both relative spellings are refused, with and without the
  // leading dot.
  EXPECT_FALSE(ValidateCUPSBinDir("bin/cups").has_value());
  EXPECT_FALSE(ValidateCUPSBinDir("./cups").has_value());
  EXPECT_TRUE(ValidateCUPSBinDir("/opt/cups/bin").has_value());
  EXPECT_TRUE(ValidateCUPSBinDir("").has_value());
  {
    // A program of that name in the working folder is not run either.
    norva::testing::TempDir dir;
    norva::testing::WriteFile(dir.path() / "lp", "#!/bin/sh\necho ran\n");
    // Without the execute bit the script could not run in any case, and the two failures below
    // would prove nothing.
    std::filesystem::permissions(dir.path() / "lp", std::filesystem::perms::owner_all);
    // The working folder belongs to the whole process. It is put back before the expectations and
    // before the temporary folder goes away, so later tests do not start in a removed folder.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto relative = RunTool(Context::Background(), "lp", {});
    auto dotted = RunTool(Context::Background(), "./lp", {});
    std::filesystem::current_path(cwd);
    EXPECT_FALSE(relative.has_value()) << "a bare name is never looked up";
    EXPECT_FALSE(dotted.has_value()) << "nor taken from the working folder";
  }

  ::setenv("NORVA_ADAPTER_SECRET", "s3cret", 1);
  // The variable is set in this process just for the run, to show that a child does not inherit
  // it.
  auto env = RunTool(Context::Background(), "/usr/bin/env", {});
  ::unsetenv("NORVA_ADAPTER_SECRET");
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->ExitCode, 0);
  // env prints its whole environment, so comparing the full output also catches a variable that
  // was added or left in by mistake.
  EXPECT_EQ(env->Output, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLANG=C\nLC_ALL=C\n");

  // Arguments are passed as they are, never through a shell.
  auto echo = RunTool(Context::Background(), "/bin/echo", {"$(id)", "a;b", "`x`"});
  ASSERT_TRUE(echo.has_value());
  // A shell would have run the parts in $( ) and backquotes and split the second argument at the
  // semicolon.
  EXPECT_EQ(echo->Output, "$(id) a;b `x`\n");

  // One MiB is more than a pipe holds by default. The input must therefore be fed while the output
  // is drained, or cat would block on its full output while RunTool still waits to write.
  auto cat = RunTool(Context::Background(), "/bin/cat", {}, std::string(1 << 20, 'z'));
  ASSERT_TRUE(cat.has_value());
  EXPECT_EQ(cat->Output.size(), 1u << 20);

  // The program would run for 30 seconds. The 200 ms deadline has to end the call, and the error
  // must say so instead of reporting an exit code.
  auto [ctx, cancel] = Context::Background().WithTimeout(200ms);
  auto slept = RunTool(ctx, "/bin/sleep", {"30"});
  ASSERT_FALSE(slept.has_value());
  EXPECT_TRUE(Is(slept.error(), kErrDeadlineExceeded));
  cancel();
}

// Gives each queue test a fresh fake CUPS folder and a LinuxIO that works on it, with helpers to
// seed the input files and read back the logs.
class LinuxQueues : public ::testing::Test {
 protected:
  LinuxQueues() : io_(m_.Options()) {}
  // Replaces the whole list, one queue per line as name, space, device URI.
  void Queues(const std::string& lines) { norva::testing::WriteFile(m_.CupsFile("queues"), lines); }
  // A file that does not exist reads as empty, so a log compares equal to "" when no program has
  // written it.
  std::string File(const std::string& name) {
    std::error_code ec;
    if (!std::filesystem::exists(m_.CupsFile(name), ec)) return "";
    return norva::testing::ReadFile(m_.CupsFile(name));
  }
  store::DiscoveredDevice USBDevice(const std::string& path) {
    // The values are positional: the path lands in RawDevicePath, the two after it are the queue
    // and driver names, and the last is PortName. A field added in the middle of the record would
    // shift them.
    return {"usb:0416:5011:ed6b42e3e5f15d90", "usb", "USB", "M", "L", "unconfigured", "t", path, "", "", "usb://Unknown/Printer"};
  }
  // Must stay above io_: members are built in order of declaration, and io_ takes its options from
  // m_.
  FakeDevices m_;
  LinuxIO io_;
};

TEST_F(LinuxQueues, DiscoversQueuesWithTheirDrivers) {
  Queues("Office ipp://10.0.0.5/ipp\nMicrosoft_Print_to_PDF cups-pdf:/\nBar usb://EPSON/TM\n");
  // The drivers file has name and driver separated by a bar. The PDF queue is left out, which is
  // why it gets the fallback driver name below.
  norva::testing::WriteFile(m_.CupsFile("drivers"), "Office|HP LaserJet 400\nBar|Generic Text-Only Printer\n");
  auto queues = io_.DiscoverQueues(Context::Background());
  ASSERT_TRUE(queues.has_value());
  ASSERT_EQ(queues->size(), 3u);
  EXPECT_EQ((*queues)[0].QueueName, "Office");
  EXPECT_EQ((*queues)[0].DriverName, "HP LaserJet 400");
  EXPECT_EQ((*queues)[0].PortName, "ipp://10.0.0.5/ipp");
  EXPECT_EQ((*queues)[1].DriverName, "Local Raw Printer");
  EXPECT_EQ((*queues)[2].DriverName, "Generic Text-Only Printer");
  Queues("");
  auto none = io_.DiscoverQueues(Context::Background());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(LinuxQueues, EnsureCreatesARawQueueOnTheUSBPortOnce) {
  const std::string lp0 = m_.AddPrinter("lp0", "0416", "5011", "1-1");
  auto name = io_.EnsureQueue(Context::Background(), USBDevice(lp0), {});
  ASSERT_TRUE(name.has_value()) << name.error().message();
  // With no name asked for, the queue is named after the vendor and product ids.
  EXPECT_EQ(*name, "USB_0416-5011");
  EXPECT_EQ(File("lpadmin.log"), "-p|USB_0416-5011|-v|usb://Unknown/Printer|-E\n");
  // It exists now: nothing is created again, and a queue on another port is moved to this one.
  ASSERT_TRUE(io_.EnsureQueue(Context::Background(), USBDevice(lp0), {}).has_value());
  EXPECT_EQ(File("lpadmin.log"), "-p|USB_0416-5011|-v|usb://Unknown/Printer|-E\n");
  store::DiscoveredDevice moved = USBDevice(lp0);
  // Same printer and so the same queue name, but another port. The log then gains a second call,
  // without -E, because the queue already exists.
  moved.PortName = "usb://Unknown/Printer?serial=2";
  ASSERT_TRUE(io_.EnsureQueue(Context::Background(), moved, {}).has_value());
  EXPECT_EQ(File("lpadmin.log"), "-p|USB_0416-5011|-v|usb://Unknown/Printer|-E\n"
                                 "-p|USB_0416-5011|-v|usb://Unknown/Printer?serial=2\n");
  // A given name is made a CUPS name; a driver other than plain text is asked for by model.
  auto given = io_.EnsureQueue(Context::Background(), USBDevice(lp0), {"  Bar  Printer (№1) ", "", "Epson TM"});
  ASSERT_TRUE(given.has_value());
  // Outer spaces go, the run of two spaces becomes one underscore, and the number sign, which is
  // not ASCII, is dropped.
  EXPECT_EQ(*given, "Bar_Printer_(1)");
  EXPECT_TRUE(File("lpadmin.log").ends_with("-p|Bar_Printer_(1)|-v|usb://Unknown/Printer|-E|-m|Epson TM\n"));
}

TEST_F(LinuxQueues, EnsureFailures) {
  const std::string lp0 = m_.AddPrinter("lp0", "0416", "5011", "1-1");
  EXPECT_TRUE(Is(testkit::RefusalOf(io_.EnsureQueue(Context::Background(), USBDevice(m_.Dev() + "/lp4"), {})),
                 ErrPrinterOffline))
      << "a printer that is not there gets no queue";
  // The empty log shows that the check for the device comes before lpadmin is run.
  EXPECT_EQ(File("lpadmin.log"), "");
  // The file holds what the failing lpadmin prints. The error kind is taken from that text:
  // Forbidden becomes access denied, a lost server an I/O error.
  norva::testing::WriteFile(m_.CupsFile("lpadmin.fail"), "lpadmin: Forbidden\n");
  EXPECT_TRUE(Is(testkit::RefusalOf(io_.EnsureQueue(Context::Background(), USBDevice(lp0), {})), ErrAccessDenied));
  norva::testing::WriteFile(m_.CupsFile("lpadmin.fail"), "lpadmin: Unable to connect to server\n");
  EXPECT_TRUE(Is(testkit::RefusalOf(io_.EnsureQueue(Context::Background(), USBDevice(lp0), {})), ErrIOError));
  // This record stands for an existing queue, not a USB printer. As no queue of that name is
  // there, ensuring it fails and none is created.
  store::DiscoveredDevice queue{"winq:Gone", "windows_queue", "Windows", "", "Gone", "queue_ready", "t", "", "Gone", "", ""};
  EXPECT_TRUE(Is(testkit::RefusalOf(io_.EnsureQueue(Context::Background(), queue, {})), ErrPrinterOffline));
}

TEST_F(LinuxQueues, UpdateRenamesAndDeleteRemoves) {
  const std::string lp0 = m_.AddPrinter("lp0", "0416", "5011", "1-1");
  store::DiscoveredDevice d = USBDevice(lp0);
  ASSERT_TRUE(io_.EnsureQueue(Context::Background(), d, {}).has_value());
  // The options name no current queue, so the one to rename is taken from the record.
  d.QueueName = "USB_0416-5011";
  auto renamed = io_.UpdateQueue(Context::Background(), d, {"", "Kitchen", ""});
  ASSERT_TRUE(renamed.has_value()) << renamed.error().message();
  EXPECT_EQ(*renamed, "Kitchen");
  // The renamed queue keeps its port, and the old name is gone from the list.
  EXPECT_EQ(File("queues"), "Kitchen usb://Unknown/Printer\n");
  d.QueueName = "Kitchen";
  const std::string before = File("lpadmin.log");
  ASSERT_TRUE(io_.UpdateQueue(Context::Background(), d, {"", "Kitchen", ""}).has_value());
  EXPECT_EQ(File("lpadmin.log"), before) << "the same name renames nothing";

  auto deleted = io_.DeleteQueue(Context::Background(), "Kitchen");
  ASSERT_TRUE(deleted.has_value());
  EXPECT_TRUE(*deleted);
  // Deleting a queue that is not there succeeds with false, so a repeated delete is harmless. A
  // blank name, in contrast, is an error.
  auto again = io_.DeleteQueue(Context::Background(), "Kitchen");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  EXPECT_TRUE(Is(testkit::RefusalOf(io_.DeleteQueue(Context::Background(), " ")), ErrPrinterOffline));
}

TEST_F(LinuxQueues, RawJobsGoToLpOnStandardInput) {
  Queues("Office ipp://x\nStopped ipp://y\n");
  norva::testing::WriteFile(m_.CupsFile("stopped"), "Stopped\n");
  // The length is given because the data holds a zero byte: built from the literal alone, the
  // string would stop after six bytes.
  const std::string bytes = std::string("\x1b@\x1bt\x11\x80\x00tail", 10);
  ASSERT_TRUE(io_.WriteQueueRaw(Context::Background(), "Office", "norva-pos job-1", bytes, 5000ms).has_value());
  // The raw option keeps CUPS from converting the printer commands, and the next check compares
  // the bytes received, the zero included.
  EXPECT_EQ(File("lp.log"), "-d|Office|-o|raw|-t|norva-pos job-1\n");
  EXPECT_EQ(File("lp.out.1"), bytes);
  // Stopped is in the queue list and Nope is not, so a paused queue and an unknown one must be
  // told apart.
  EXPECT_TRUE(
      Is(testkit::RefusalOf(io_.WriteQueueRaw(Context::Background(), "Stopped", "d", "x", 5000ms)), ErrQueuePaused));
  EXPECT_TRUE(
      Is(testkit::RefusalOf(io_.WriteQueueRaw(Context::Background(), "Nope", "d", "x", 5000ms)), ErrPrinterOffline));
  EXPECT_TRUE(
      Is(testkit::RefusalOf(io_.WriteQueueRaw(Context::Background(), " ", "d", "x", 5000ms)), ErrPrinterOffline));
  EXPECT_TRUE(
      Is(testkit::RefusalOf(io_.WriteQueueRaw(Context::Background(), "-E", "d", "x", 5000ms)), ErrPrinterOffline))
      << "a name that reads as an option is never passed on";
  EXPECT_TRUE(io_.WriteQueueRaw(Context::Background(), "Nope", "d", "", 5000ms).has_value()) << "empty data";
  // The log still holds the Office job alone: neither the refused jobs nor the empty one added an
  // entry.
  EXPECT_EQ(File("lp.log"), "-d|Office|-o|raw|-t|norva-pos job-1\n");
}

// The kind is chosen by the wording of the program's message. Two different wordings for a missing
// destination both have to mean offline.
TEST(CUPSErrors, MapToAdapterErrors) {
  struct Case {
    std::string output;
    const ErrorKind* kind;
  } cases[] = {
      {"lpadmin: Forbidden", &ErrAccessDenied},
      {"lp: Destination \"X\" is not accepting jobs.", &ErrQueuePaused},
      {"lpstat: Invalid destination name in list \"X\".", &ErrPrinterOffline},
      {"lp: The printer or class does not exist.", &ErrPrinterOffline},
      {"lp: Unable to connect to server", &ErrIOError},
  };
  for (const auto& c : cases) EXPECT_TRUE(Is(mapCUPSError(c.output), *c.kind)) << c.output;
  EXPECT_EQ(cupsQueueName(" Bar  Printer (№1) "), "Bar_Printer_(1)");
}

}  // namespace norva::adapter::linux_io_test
