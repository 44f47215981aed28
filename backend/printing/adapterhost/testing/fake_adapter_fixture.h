#pragma once
// A stand-in printer adapter that speaks the link protocol from the adapter's side: it dials the
// back-end (TCP or a pipe), sends its hello, then answers pings, discovery, queue and print requests
// from a script until the shutdown, a broken connection or Close. The script can make it stall on a
// message type, answer late, answer with another id, send an oversized frame or exit.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/platform/linkio/conn.h"
#include "common/adapterlink/envelope.h"
#include "common/platform/base/result.h"

namespace norva::adapterhost::testing {

enum class Misbehaviour {
  kNone,
  kStall,      // read the request, never answer
  kHeld,       // answer once the test lets the reply go (ReleaseHeld)
  kWrongID,    // answer with another id
  kOversized,  // answer with a frame header over the limit
  kExit,       // close the connection without answering
};

struct FakeAdapterScript {
  std::string Kind = "windows-printers";
  std::string AdapterVersion = "0.4.0-windows-queue";
  std::string InstanceID = "fake-adapter-1";
  std::vector<std::string> Capabilities = {"usb_discovery", "raw_print", "queue_management", "queue_discovery",
                                           "queue_print"};
  std::string Token;
  std::int64_t HelloVersion = 1;
  std::vector<adapterlink::DiscoveredDevice> Devices;
  adapterlink::QueueEnsureResultPayload Ensure{"ready", ""};
  adapterlink::QueueUpdateResultPayload Update{"updated", ""};
  adapterlink::PrintResultPayload Print{"sent", "", ""};
  // Requests of a type answered "error" with the code (empty code: an "error" without one).
  std::map<std::string, std::string> ErrorFor;
  // How requests of a type are mishandled.
  std::map<std::string, Misbehaviour> Misbehave;
  // How the first requests of a type are handled, one after the other (the first one as the first
  // entry, and so on), whatever the time; after the last entry, as Misbehave says. A test that needs
  // a run of missed and answered pings in an order gets it without changing the script in between.
  std::map<std::string, std::vector<Misbehaviour>> InTurn;
  // Whether Received keeps the requests' payloads (a benchmark sending megabytes keeps none).
  bool KeepBodies = true;
};

class FakeAdapter {
 public:
  // Dials "host:port" or a pipe name ("\\.\pipe\..."), sends the hello and starts serving.
  static Result<std::unique_ptr<FakeAdapter>> Dial(const std::string& address, FakeAdapterScript script);
  // Serves an already connected stream.
  FakeAdapter(std::unique_ptr<linkio::Conn> conn, FakeAdapterScript script);
  ~FakeAdapter();

  // Waits for the hello's answer (the acknowledgement or whatever came), nothing when the connection
  // ended first.
  std::optional<adapterlink::Message> WaitForAck(std::chrono::milliseconds bound = std::chrono::seconds(60));
  // Waits until a request of the type has arrived (count of them at least n); false after the bound.
  bool WaitForRequest(std::string_view type, std::size_t n = 1, std::chrono::milliseconds bound = std::chrono::seconds(60));
  std::vector<adapterlink::Message> Received();
  std::vector<adapterlink::Message> Received(std::string_view type);
  // Replaces the script for the requests still to come.
  void SetScript(FakeAdapterScript script);
  // Lets the replies held back (kHeld) go, each as soon as its request has come.
  void ReleaseHeld();
  // Ends the connection at once, as a killed adapter would.
  void Close();
  // Waits until the serving thread ended (the connection is gone); false after the bound.
  bool WaitEnded(std::chrono::milliseconds bound = std::chrono::seconds(60));

 private:
  void serve();
  // The n-th request of its type (from 0).
  Status answer(const adapterlink::Message& m, const FakeAdapterScript& script, std::size_t n);

  std::shared_ptr<linkio::Conn> conn_;
  std::mutex mu_;
  std::condition_variable cv_;
  FakeAdapterScript script_;
  std::optional<adapterlink::Message> ack_;
  std::vector<adapterlink::Message> received_;
  bool ended_ = false;
  bool released_ = false;
  bool closing_ = false;
  std::thread thread_;
};

// Reads one frame from the adapter's side (for tests that drive the stream by hand).
Result<adapterlink::Message> ReadFrame(linkio::Conn& conn);
Status WriteFrame(linkio::Conn& conn, std::int64_t version, std::string_view id, std::string_view type,
                  std::string_view body);

}  // namespace norva::adapterhost::testing
