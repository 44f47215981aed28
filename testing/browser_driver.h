#pragma once
// For page tests: one headless Chromium driven over the DevTools protocol by the Node script
// testing/browser/driver.js. The test starts the driver (which starts the browser), sends it
// commands and stops it by its process id; the browser ends with the driver.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/base/result.h"
#include "common/platform/json/codec.h"

namespace norva::testkit {

class BrowserDriver {
 public:
  // Why no browser can be driven on this machine (no Chromium, no Node.js, the driver's module not
  // installed), or empty when one can.
  static std::string Unavailable();
  // Starts the driver and waits until its browser has a page open.
  static Result<std::unique_ptr<BrowserDriver>> Start();

  ~BrowserDriver();
  BrowserDriver(const BrowserDriver&) = delete;
  BrowserDriver& operator=(const BrowserDriver&) = delete;

  // Loads the address and waits for its load event.
  Status Goto(const std::string& url);
  // The JSON value of a page expression (a promise is awaited).
  Result<json::Json> Eval(const std::string& expr);
  // Polls the expression until it is truthy (true), or an error after the timeout.
  Result<json::Json> Wait(const std::string& expr, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Runs the script in every document loaded from now on, before the page's own scripts.
  Status OnNewDocument(const std::string& source);
  Status ClearNewDocument();
  // Script exceptions and security-policy reports of the page since the last call.
  Result<std::vector<std::string>> Problems();
  // The page's network from now on: offline, or with the latency added to every request; Network({})
  // gives it back as it is.
  struct NetworkConditions {
    bool Offline = false;
    std::chrono::milliseconds Latency{0};
  };
  Status Network(NetworkConditions conditions);
  // Writes a PNG of the page as shown (a phone-sized screen) to the path.
  Status Screenshot(const std::string& path);
  // The types of the dialogs the page opened since the last call ("beforeunload" when it asked before
  // it was closed or left); the driver accepts every dialog at once.
  Result<std::vector<std::string>> Dialogs();
  // Closes the tab as a person does (the page may ask first; the driver accepts) and goes on in a new
  // tab of the same browser: cookies and local storage kept, session storage fresh, the scripts for
  // new documents still run.
  Status ReopenTab();
  // Clears every cookie of the browser, as a person clearing the browser's cookies does: the pages
  // stay as they are, local and session storage kept.
  Status ClearCookies();

  // Stops the driver by its process id (SIGTERM, then SIGKILL after a grace period) and reaps it.
  void Stop();
  pid_t pid() const { return pid_; }

 private:
  BrowserDriver() = default;
  Result<json::Json> Call(const json::Json& command, std::chrono::milliseconds timeout);
  Result<std::string> ReadLine(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int to_driver_ = -1;
  int from_driver_ = -1;
  std::string buffer_;
  std::string log_path_;
};

}  // namespace norva::testkit
