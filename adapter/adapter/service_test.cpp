/*
 * Exercises the adapter service through its public operations, with a real database behind the
 * store and a fake in place of the device layer. A test sets the result the fake is to give, calls
 * the service, then checks three things: the outcome returned, what the fake was asked to do, and
 * the rows left in the store. Print sends depend on rows left by earlier sends of the same job id,
 * so the order of steps inside a test matters, and unrelated cases use separate job ids or clear
 * the state. The clock is fixed, which makes time stamps and PDF file names exact.
 */
#include "adapter/adapter/service.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "adapter/adapter/errors.h"
#include "adapter/testing/fake_deviceio_fixture.h"
#include "adapter/testing/store_fixture.h"

namespace norva::adapter::service_test {

using adapter::testing::FakeDeviceIO;
using adapter::testing::StoreFixture;

// The quarter second shows which outputs keep fractions: a discovered device's SeenAt ends in
// "02.25Z", while a PDF file name stops at whole seconds, "20260301-081502".
const Time kNow = Time(std::chrono::seconds(1772352902)) + std::chrono::milliseconds(250);  // 2026-03-01T08:15:02.25Z

// "Hi\n" in base64.
constexpr std::string_view kHi = "SGkK";

// Gives each test its own store, fake and service. The service keeps a reference to the store and
// a raw pointer to the fake, so it is declared last: members are destroyed in reverse order, and
// the service goes before what it points to.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() { Reset(&io_); }
  // Replaces only the service and keeps the store, so stored rows carry over. A null io gives a
  // service without a device layer. PDF output goes below the fixture's own folder instead of the
  // default "data/pdf".
  void Reset(DeviceIO* io) {
    service_ = NewService(f_.Store(), io, {WithClock([] { return kNow; }), WithPDFOutputDir(f_.Dir().File("pdf"))});
  }
  // Stores a USB device that already has a queue, so sends can find it by reference. A failed
  // ASSERT here leaves only this helper; the calling test runs on.
  void AddUSB(const std::string& ref, const std::string& path = "/dev/usb/lp0") {
    store::DiscoveredDevice d{ref, "usb", "USB", "M", "L", "queue_ready", "t", path, "Q", "", "usb://x"};
    ASSERT_TRUE(f_.Store().UpsertDiscoveredDevice(Context::Background(), d).has_value());
  }
  // Stores a queue under its "winq:" reference together with its driver. The driver matters when a
  // send is routed by a queue whose name alone says nothing about PDF.
  void AddQueue(const std::string& name, const std::string& driver) {
    store::DiscoveredDevice d{"winq:" + name, "windows_queue", "Windows", driver, name, "queue_ready", "t", "", name, driver, ""};
    ASSERT_TRUE(f_.Store().UpsertDiscoveredDevice(Context::Background(), d).has_value());
  }
  // Fills in an empty address and port 0. The payload is passed on as given, so it must already be
  // base64.
  transport::PrintOutcome Send(const std::string& msg, const std::string& transport, const std::string& ref,
                               const std::string& queue, std::string_view payload, std::int64_t timeout_ms,
                               const std::string& job, bool copy_marked = false) {
    return service_->SendPrint(Context::Background(), msg, transport, "", 0, ref, queue, std::string(payload), timeout_ms, job,
                               copy_marked);
  }
  // Counts rows over all jobs, so a test that makes several sends compares the count before and
  // after each one.
  std::int64_t Audits() { return f_.Count("SELECT count(*) FROM print_send_audit"); }

  StoreFixture f_;
  FakeDeviceIO io_;
  std::unique_ptr<Service> service_;
};

// Each case has its own job id, because a job already sent would be answered from its stored
// state. A refused transport or a blank job id leaves no audit row, while failures found later
// leave one. "SGk" fails because padded base64 comes in groups of four characters, and would have
// to be "SGk=". The last case has neither a queue name nor a "winq:" reference, so there is no
// queue to write to.
TEST_F(ServiceTest, SendPrintRefusalsAndFailures) {
  AddUSB("usb:a");
  struct Case {
    std::string name;
    std::string transport;
    std::string ref;
    std::string payload;
    std::string job;
    // What the fake returns if the send gets as far as a write. Cases that are refused earlier
    // have Ok() here, so their code can only come from the service's own checks.
    Status write;
    std::string code;      // "" : sent
    std::int64_t audits;   // rows recorded for this case
  } cases[] = {
      {"upper-case transport", "USB", "usb:a", std::string(kHi), "j1", Ok(), "unsupported_format", 0},
      {"tcp transport", "tcp", "usb:a", std::string(kHi), "j2", Ok(), "unsupported_format", 0},
      {"blank job id", "usb", "usb:a", std::string(kHi), "   ", Ok(), "unknown", 0},
      {"bad base64", "usb", "usb:a", "SGk", "j3", Ok(), "unsupported_format", 1},
      {"base64 with white space", "usb", "usb:a", " SGkK", "j4", Ok(), "unsupported_format", 1},
      {"unknown binding", "usb", "usb:zz", std::string(kHi), "j5", Ok(), "printer_offline", 1},
      {"binding in other case", "usb", "USB:A", std::string(kHi), "j6", Ok(), "printer_offline", 1},
      {"access denied", "usb", "usb:a", std::string(kHi), "j7", Fail(ErrAccessDenied), "access_denied", 1},
      {"deadline", "usb", "usb:a", std::string(kHi), "j8", Fail(kErrDeadlineExceeded), "io_error", 1},
      {"device gone", "usb", "usb:a", std::string(kHi), "j9", Fail(Wrap(ErrPrinterOffline, "ENOENT")), "printer_offline", 1},
      {"paused", "usb", "usb:a", std::string(kHi), "j10", Fail(ErrQueuePaused), "queue_paused", 1},
      {"spaces around usb", " usb ", "usb:a", std::string(kHi), "j11", Ok(), "", 1},
      {"queue without name", "windows_queue", "usb:a", std::string(kHi), "j12", Ok(), "unknown", 1},
  };
  for (const auto& c : cases) {
    io_.write = c.write;
    const std::int64_t before = Audits();
    auto out = Send("m-" + c.job, c.transport, c.ref, "", c.payload, 1000, c.job);
    EXPECT_EQ(out.Status, c.code.empty() ? "sent" : "failed") << c.name;
    EXPECT_EQ(out.ErrorCode, c.code) << c.name;
    EXPECT_EQ(out.SafeDetail, "");
    EXPECT_EQ(Audits() - before, c.audits) << c.name;
  }
  // A refused transport leaves no send state either, so the job id remains unused for a later
  // send.
  EXPECT_EQ(f_.Count("SELECT count(*) FROM print_send_state WHERE job_id IN ('j1','j2')"), 0);
}

TEST_F(ServiceTest, NoDeviceLayerFailsSendsAsUnknown) {
  // The device is stored and the payload is valid, so the missing device layer is the only reason
  // left for the failure. The send is still audited.
  Reset(nullptr);
  AddUSB("usb:a");
  auto out = Send("m", "usb", "usb:a", "", kHi, 0, "j");
  EXPECT_EQ(out.ErrorCode, "unknown");
  EXPECT_EQ(Audits(), 1);
  EXPECT_EQ(service_->EnsureQueue(Context::Background(), "usb:a", "", "").ErrorCode, "unknown");
  // Discovery has no error code to return, so without a device layer it gives an empty list.
  EXPECT_TRUE(service_->Discover(Context::Background(), true, false, true, {}, {}, 0).empty());
}

TEST_F(ServiceTest, ASentJobIsNeverPrintedTwice) {
  AddUSB("usb:a");
  // The job id is sent with spaces and looked up below as "job": it is trimmed before it becomes
  // the key, otherwise the second send would count as a new job and print again.
  ASSERT_EQ(Send("m-1", "usb", "usb:a", "", kHi, 0, " job ").Status, "sent");
  EXPECT_EQ(io_.last_data, "Hi\n");
  EXPECT_EQ(io_.last_timeout, Timeout(5000)) << "0 ms means 5 s";
  // Cleared so that the check below sees only what the second send does.
  io_.calls.clear();
  auto again = Send("m-2", "usb", "usb:a", "", kHi, -3, "job");
  EXPECT_EQ(again.Status, "sent");
  EXPECT_TRUE(io_.calls.empty()) << "nothing reaches the device";
  auto state = f_.Store().GetPrintSendState(Context::Background(), "job");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->Attempts, 2);
  EXPECT_EQ(state->FirstMsgID, "m-1");
  EXPECT_EQ(state->LastMsgID, "m-2");
  // The repeat is audited as sent too, although nothing was printed: the audit has a row per
  // request, not per printout.
  EXPECT_EQ(f_.Count("SELECT count(*) FROM print_send_audit WHERE job_id = 'job' AND status = 'sent'"), 2);
}

TEST_F(ServiceTest, AFailedJobIsAttemptedAgain) {
  AddUSB("usb:a");
  // A plain I/O error with no partial-write payload: the outcome is recorded as failed and the job
  // stays open for another attempt.
  io_.write = Fail(ErrIOError);
  ASSERT_EQ(Send("m-1", "usb", "usb:a", "", kHi, 0, "job").ErrorCode, "io_error");
  io_.write = Ok();
  ASSERT_EQ(Send("m-2", "usb", "usb:a", "", kHi, 0, "job").Status, "sent");
  EXPECT_EQ(io_.calls.size(), 2u);
  auto state = f_.Store().GetPrintSendState(Context::Background(), "job");
  EXPECT_EQ(state->Status, "sent");
  EXPECT_EQ(state->Attempts, 2);
}

// The adapter stops while the device takes a job's bytes, so no outcome is recorded: the send was
// written as begun before the write, and the next send of that job prints with the copy marker
// above it. An outcome that was recorded (printed or failed) leaves no mark on later sends.
TEST_F(ServiceTest, AJobWhoseWriteWasInterruptedIsSentAgainWithTheCopyMarker) {
  AddUSB("usb:a");
  // The process stops while the device takes the bytes: nothing after the write runs.
  struct Stopped {};
  // Starts at -1 so that a hook that never ran cannot be mistaken for one that found no row.
  std::int64_t begun_at_write = -1;
  io_.on_write = [&] {
    begun_at_write = f_.Count("SELECT count(*) FROM print_send_begun WHERE job_id = 'job' AND msg_id = 'm-1'");
    throw Stopped{};
  };
  EXPECT_THROW(Send("m-1", "usb", "usb:a", "", kHi, 0, "job"), Stopped);
  // Without this the next send would throw as well.
  io_.on_write = nullptr;
  EXPECT_EQ(begun_at_write, 1) << "written as begun before the device got a byte";
  EXPECT_EQ(f_.Count("SELECT count(*) FROM print_send_state WHERE job_id = 'job'"), 0) << "no outcome recorded";

  ASSERT_EQ(Send("m-2", "usb", "usb:a", "", kHi, 0, "job").Status, "sent");
  // The expected bytes are ESC @ (initialise), ESC a 1 (centre), the marker line, ESC a 0 (left
  // again), then the document. The literals are split because a hex escape takes in every hex
  // digit after it, so "\x1ba" and "\x01C" would be read as other values. The zero byte is added
  // as a separate string because a C string would end there.
  EXPECT_EQ(io_.last_data, std::string("\x1b@\x1b" "a\x01" "COPY\n\x1b" "a") + std::string(1, '\0') + "Hi\n");
  EXPECT_EQ(io_.last_data, WithCopyMarker("Hi\n"));
  EXPECT_EQ(f_.Count("SELECT count(*) FROM print_send_begun"), 0) << "the outcome clears the begun send";
  // Attempts is 1, not 2: the interrupted send never reached the point where its outcome is
  // counted.
  EXPECT_EQ(f_.Count("SELECT attempts FROM print_send_state WHERE job_id = 'job'"), 1);

  io_.write = Fail(ErrIOError);
  ASSERT_EQ(Send("m-3", "usb", "usb:a", "", kHi, 0, "other").ErrorCode, "io_error");
  io_.write = Ok();
  ASSERT_EQ(Send("m-4", "usb", "usb:a", "", kHi, 0, "other").Status, "sent");
  EXPECT_EQ(io_.last_data, "Hi\n") << "a failure that was recorded is no possible duplicate";
}

// Whether part of a job may be on paper decides its later sends: a write that failed after some bytes
// went, or that outlasted its time-out, leaves the job begun, and every later send of it carries
// exactly one copy mark, however many attempts fail in between, until one prints whole. A write
// refused before its first byte leaves nothing behind. A document the back-end marked itself gets no
// second mark.
TEST_F(ServiceTest, AWriteThatMayHavePrintedMarksEveryLaterSendOnce) {
  AddUSB("usb:a");
  const std::string marked = WithCopyMarker("Hi\n");
  // One send within a job's history. The steps of a case share a job id, so each starts from what
  // the step before left in the store.
  struct Step {
    Status write;
    bool copy_marked;
    std::string code;   // "" : sent
    bool write_begun;   // what the answer says
    std::string data;   // what reached the device
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // All three errors but the refusal map to io_error, so the code alone cannot tell whether paper
  // may have come out. Here the payload tells it: 1024 bytes went to the device.
  const Error partial = Error(ErrIOError).WithPayload(PartialWrite{1024});
  const Error refused = Wrap(ErrPrinterOffline, "ENOENT");
  // Carries no partial-write payload, so by itself it would not mark the job. It is used after a
  // partial write, where the answer must still say begun because the earlier bytes may be on
  // paper.
  const Error busy = Wrap(ErrIOError, "an earlier write is still running");
  // In the second case the first send goes out plain and fails after 1 KiB, so the next three
  // carry the mark, built afresh from the document each time and never stacked. In the last two
  // cases copy_marked is true, so the payload goes out as received even when an earlier write had
  // begun.
  const Case cases[] = {
      {"refused before a byte went, then printed",
       {{Fail(refused), false, "printer_offline", false, "Hi\n"}, {Ok(), false, "", false, "Hi\n"}}},
      {"failed after 1 KiB, refused, outlasted its time-out, then printed",
       {{Fail(partial), false, "io_error", true, "Hi\n"},
        {Fail(busy), false, "io_error", true, marked},
        {Fail(kErrDeadlineExceeded), false, "io_error", true, marked},
        {Ok(), false, "", false, marked}}},
      {"outlasted its time-out, then printed as the back-end's copy",
       {{Fail(kErrDeadlineExceeded), false, "io_error", true, "Hi\n"}, {Ok(), true, "", false, "Hi\n"}}},
      {"the back-end's copy fails after 1 KiB, then prints",
       {{Fail(partial), true, "io_error", true, "Hi\n"}, {Ok(), true, "", false, "Hi\n"}}},
  };
  int job = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id per case keeps one case's begun write from marking the next case's document.
    const std::string id = "job-" + std::to_string(++job);
    int n = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(n);
      io_.write = step.write;
      auto out = Send(id + "-m" + std::to_string(++n), "usb", "usb:a", "", kHi, 1000, id, step.copy_marked);
      EXPECT_EQ(out.ErrorCode, step.code);
      EXPECT_EQ(out.WriteBegun, step.write_begun);
      EXPECT_EQ(io_.last_data, step.data);
    }
    // Each case ends in a successful send, which has to clear the begun row; a row left behind
    // would put the marker on a later send.
    EXPECT_EQ(f_.Count("SELECT count(*) FROM print_send_begun WHERE job_id = ?", {id}), 0) << "printed whole";
  }
}

// The begun write is kept in the store: a restarted adapter still marks the job's next send.
TEST(ServiceRestart, ABegunWriteOutlivesTheAdapter) {
  // Uses no shared fixture, since the test closes the database and opens it again, with a separate
  // service on each side.
  StoreFixture f;
  FakeDeviceIO io;
  store::DiscoveredDevice d{"usb:a", "usb", "USB", "M", "L", "queue_ready", "t", "/dev/usb/lp0", "Q", "", ""};
  ASSERT_TRUE(f.Store().UpsertDiscoveredDevice(Context::Background(), d).has_value());
  io.write = Fail(Error(ErrIOError).WithPayload(PartialWrite{1024}));
  {
    // The inner scope destroys the first service before its database is closed, so nothing it held
    // in memory can reach the second one.
    auto first = NewService(f.Store(), &io, {WithClock([] { return kNow; })});
    EXPECT_TRUE(first->SendPrint(Context::Background(), "m-1", "usb", "", 0, "usb:a", "", std::string(kHi), 1000, "job",
                                 false)
                    .WriteBegun);
  }
  // The store closed and opened again, as a restarted adapter finds it.
  ASSERT_TRUE(f.Db()->Close().has_value());
  // Opens the same file again. The new store is declared before the second service, which refers
  // to it and so must be destroyed first.
  auto db = store::OpenDatabase(f.Path());
  ASSERT_TRUE(db.has_value());
  store::Store reopened(*db);
  io.write = Ok();
  auto second = NewService(reopened, &io, {WithClock([] { return kNow; })});
  EXPECT_EQ(second->SendPrint(Context::Background(), "m-2", "usb", "", 0, "usb:a", "", std::string(kHi), 1000, "job",
                              false)
                .Status,
            "sent");
  // The second service never saw the first send, so the marker can only come from the begun row
  // read from the file.
  EXPECT_EQ(io.last_data, WithCopyMarker("Hi\n"));
  (void)(*db)->Close();
}

// Which write is used depends on the queue name and the stored driver, compared without regard to
// case. "Tickets" is drawn through GDI only because its stored driver is BullZip, whereas "My
// bullzip" has no stored row and is matched by name. The name is trimmed but otherwise reaches the
// device layer as written, whether it came from the queue field or the reference.
TEST_F(ServiceTest, QueueRoutes) {
  AddQueue("Office", "HP Universal");
  AddQueue("Tickets", "BullZip PDF Printer");
  struct Case {
    std::string ref;
    std::string queue;
    std::string call;
  } cases[] = {
      {"winq: Office ", "", "WriteQueueRaw Office norva-pos job-1"},
      {"", " Office ", "WriteQueueRaw Office norva-pos job-1"},
      {"winq:Tickets", "", "RenderQueueGDI Tickets norva-pos job-1"},
      {"", "My bullzip", "RenderQueueGDI My bullzip norva-pos job-1"},
      {"", "MICROSOFT Print to PDF", "RenderQueuePDF MICROSOFT Print to PDF norva-pos job-1"},
  };
  for (const auto& c : cases) {
    io_.calls.clear();
    // The job's earlier send is forgotten, so that each route prints.
    ASSERT_TRUE(f_.Db()->ExecContext(Context::Background(), "DELETE FROM print_send_state").has_value());
    auto out = Send("m", "windows_queue", c.ref, c.queue, kHi, 700, "job-1");
    EXPECT_EQ(out.Status, "sent") << c.call;
    // Has to stop the test on a mismatch, as the next line reads the first element.
    ASSERT_EQ(io_.calls.size(), 1u) << c.call;
    EXPECT_EQ(io_.calls[0], c.call);
    EXPECT_EQ(io_.last_timeout, Timeout(700));
  }
}

// The job id's colons are dropped and its other characters kept, so "prn-7:1772352902" becomes
// "prn-71772352902" in the file name. The payload's trailing NUL and 0x1d bytes add no second line
// to the text handed over for rendering.
TEST_F(ServiceTest, PDFQueuesGetAFileInAPrivateFolder) {
  const std::string payload = "SGkKAB0=";  // "Hi\n\0\x1d"
  auto out = Send("m", "windows_queue", "", "microsoft print to pdf", payload, 0, "direct:prn-7:1772352902");
  ASSERT_EQ(out.Status, "sent");
  EXPECT_EQ(io_.last_output_path, f_.Dir().File("pdf") + "/20260301-081502-directprn-71772352902.pdf");
  EXPECT_EQ(io_.last_lines, std::vector<std::string>{"Hi"});
  struct stat st {};
  ASSERT_EQ(::stat(f_.Dir().File("pdf").c_str(), &st), 0);
  // The mask removes the file-type bits that st_mode also holds. 0700 leaves access to the owner
  // alone, which matters because the folder holds receipts.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Characters outside the kept set are dropped, not replaced: "../../etc/passwd" loses its dots and
// slashes and becomes "etcpasswd", so it cannot name another folder. An id with nothing left, such
// as one wholly in Cyrillic, falls back to "job".
TEST(PDFFileName, KeepsOnlySafeCharactersOfTheJobID) {
  struct Case {
    std::string job;
    std::string name;
  } cases[] = {
      {"0190a-b_c", "20260301-081502-0190a-b_c.pdf"},
      {"direct:p1:123", "20260301-081502-directp1123.pdf"},
      {"../../etc/passwd", "20260301-081502-etcpasswd.pdf"},
      {"касса", "20260301-081502-job.pdf"},
      {"", "20260301-081502-job.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(pdfFileName(kNow, c.job), c.name) << c.job;
}

TEST_F(ServiceTest, DiscoveryStoresAndReportsDevices) {
  // Only the first entry is reported, with its reference and port name trimmed. The second has
  // neither a device path nor a port name, and the third has no reference to store it under.
  io_.usb = std::vector<DiscoveredUSBDevice>{
      {" usb:1 ", "V", "M", "V M (USB)", "", "/dev/usb/lp0", " usb://p "},
      {"usb:2", "V", "M", "L", "", "", ""},
      {"", "V", "M", "L", "", "/dev/usb/lp2", ""},
  };
  // "Office" has a driver equal to its name once spaces and case are ignored, so its label is not
  // doubled, while "Bar" becomes "Bar (Generic)". The blank name is skipped.
  io_.queues = std::vector<DiscoveredQueue>{{" Office ", " office ", "ipp://x"}, {"Bar", "Generic", "usb://y"}, {"  ", "", ""}};
  // Network scanning is asked for with a port and a target, yet adds no device: the three results
  // are one USB printer and two queues.
  auto devices = service_->Discover(Context::Background(), true, true, true, {9100}, {"10.0.0.1"}, 10);
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].BindingRef, "usb:1");
  EXPECT_EQ(devices[0].QueueState, "queue_ready");
  // The name comes from the fake's answer to the automatic ensure, since the discovered device had
  // no queue of its own.
  EXPECT_EQ(devices[0].QueueName, "Q-ensured");
  EXPECT_EQ(devices[0].SeenAt, "2026-03-01T08:15:02.25Z");
  EXPECT_EQ(devices[1].BindingRef, "winq:Office");
  EXPECT_EQ(devices[1].DisplayLabel, "Office");
  EXPECT_EQ(devices[2].DisplayLabel, "Bar (Generic)");
  EXPECT_EQ(devices[2].DisplayVendor, "Windows");
  EXPECT_EQ(f_.Text("SELECT usb_port_name FROM discovered_devices WHERE binding_ref = 'usb:1'"), "usb://p");
  EXPECT_EQ(f_.Count("SELECT count(*) FROM discovered_devices"), 3);

  // A stored queue-ready device is not ensured again; USB only lists no queues.
  io_.calls.clear();
  devices = service_->Discover(Context::Background(), true, false, false, {}, {}, 0);
  EXPECT_EQ(devices.size(), 1u);
  EXPECT_EQ(io_.calls, std::vector<std::string>{"DiscoverUSB"});

  io_.calls.clear();
  EXPECT_TRUE(service_->Discover(Context::Background(), false, true, false, {}, {}, 0).empty());
  EXPECT_TRUE(io_.calls.empty());
}

// Errors during discovery stay local: the failed queue listing does not lose the USB printer, and
// the failed ensure still leaves it reported and stored, only without a queue.
TEST_F(ServiceTest, FailedAutomaticEnsureLeavesTheDeviceUnconfigured) {
  io_.usb = std::vector<DiscoveredUSBDevice>{{"usb:1", "V", "M", "L", "", "/dev/usb/lp0", "usb://p"}};
  io_.ensure = Fail(ErrAccessDenied);
  io_.queues = Fail(ErrIOError);
  auto devices = service_->Discover(Context::Background(), true, false, true, {}, {}, 0);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].QueueState, "unconfigured");
  EXPECT_EQ(devices[0].QueueName, "");
  EXPECT_EQ(f_.Text("SELECT queue_state FROM discovered_devices"), "unconfigured");
}

// The steps build on each other: the stored queue name of usb:a goes from "Q" to "Q-ensured", then
// "Q-updated", and is empty after the delete.
TEST_F(ServiceTest, QueueManagement) {
  AddUSB("usb:a");
  EXPECT_EQ(service_->EnsureQueue(Context::Background(), "usb:none", "", "").ErrorCode, "printer_offline");
  EXPECT_EQ(service_->UpdateQueue(Context::Background(), "usb:none", "", "x", "").ErrorCode, "printer_offline");
  auto ensured = service_->EnsureQueue(Context::Background(), " usb:a ", "Given", "Drv");
  EXPECT_EQ(ensured.Status, "ready");
  EXPECT_EQ(io_.last_options.QueueName, "Given");
  EXPECT_EQ(io_.last_options.DriverName, "Drv");
  // The store takes the name the device layer reports, not the requested "Given", so later
  // operations use the queue that really resulted.
  EXPECT_EQ(f_.Text("SELECT queue_name FROM discovered_devices WHERE binding_ref = 'usb:a'"), "Q-ensured");
  auto updated = service_->UpdateQueue(Context::Background(), "usb:a", "", "New", "");
  EXPECT_EQ(updated.Status, "updated");
  EXPECT_EQ(f_.Text("SELECT queue_name FROM discovered_devices WHERE binding_ref = 'usb:a'"), "Q-updated");
  // The failed update must leave the stored name alone; the delete by reference below still finds
  // "Q-updated".
  io_.update = Fail(ErrQueuePaused);
  EXPECT_EQ(service_->UpdateQueue(Context::Background(), "usb:a", "", "New", "").ErrorCode, "queue_paused");

  // An unknown reference gives not_found without a device call, even with a queue name beside it.
  // With neither given, there is nothing to look up and the delete fails. A known reference with
  // no name deletes the queue stored for it.
  struct Case {
    std::string ref;
    std::string queue;
    std::string status;
    std::string code;
    std::string call;
  } deletes[] = {
      {"usb:none", "Given", "not_found", "", ""},
      {"", "", "failed", "printer_offline", ""},
      {"", " ByName ", "deleted", "", "DeleteQueue ByName"},
      {"usb:a", "", "deleted", "", "DeleteQueue Q-updated"},
  };
  for (const auto& c : deletes) {
    io_.calls.clear();
    auto out = service_->DeleteQueue(Context::Background(), c.ref, c.queue);
    EXPECT_EQ(out.Status, c.status) << c.ref << "/" << c.queue;
    EXPECT_EQ(out.ErrorCode, c.code);
    EXPECT_EQ(io_.calls.empty() ? "" : io_.calls[0], c.call);
  }
  // Joins both columns so one comparison covers them: nothing after the bar means the queue name
  // was cleared along with the state.
  EXPECT_EQ(f_.Text("SELECT queue_state || '|' || queue_name FROM discovered_devices WHERE binding_ref = 'usb:a'"),
            "unconfigured|");
  // The device layer reports that no such queue existed, which is answered as not_found and not as
  // a failure.
  io_.deleted = false;
  EXPECT_EQ(service_->DeleteQueue(Context::Background(), "", "Gone").Status, "not_found");
}

}  // namespace norva::adapter::service_test
