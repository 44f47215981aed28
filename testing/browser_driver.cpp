/*
 * Runs a Node process and talks to it over two pipes: each command goes out as one line of JSON on
 * its stdin, and one line of JSON comes back on its stdout. Start spawns the process and takes its
 * greeting line before handing the driver out. The page commands then go through Call, which
 * writes the line and lets ReadLine collect the answer. Answers are matched to commands by order
 * alone, so commands must run one at a time. Stop, also run by the destructor, ends the process
 * and closes both pipes.
 */
#include "testing/browser_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "testing/build_paths.h"

extern char** environ;

namespace norva::testkit {

namespace browser_driver {

// The first executable of that name on PATH, or empty.
std::string FindExecutable(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::string_view rest = path;
  while (!rest.empty()) {
    // Without a colon, find gives npos, so substr takes the whole rest as the last entry and the
    // loop ends after it.
    std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // An empty entry, which a shell reads as the current directory, is skipped.
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::string Chromium() {
  for (const char* name : {"chromium", "chromium-browser"}) {
    if (std::string found = FindExecutable(name); !found.empty()) return found;
  }
  return {};
}

std::string DriverDir() { return norva::testing::SourceDir() + "/testing/browser"; }

}  // namespace browser_driver

// The checks run in order and the first thing missing is the reason given. Start asks here first,
// so its later lookups expect the programs to be found.
std::string BrowserDriver::Unavailable() {
  if (browser_driver::Chromium().empty()) return "Chromium is not installed (Debian package \"chromium\"; scripts/install-deps.sh installs it)";
  if (browser_driver::FindExecutable("node").empty()) return "Node.js is not installed (scripts/install-deps.sh installs it)";
  if (!std::filesystem::exists(browser_driver::DriverDir() + "/node_modules/chrome-remote-interface/package.json"))
    return "the browser driver's module is not installed in testing/browser (scripts/install-deps.sh installs it)";
  return {};
}

// Both pipes are close-on-exec, so the child keeps just the two ends copied onto its stdin and
// stdout; a copied descriptor does not carry the flag. If the child kept the write end of its own
// stdin, it would not see end of file when Stop closes ours.
Result<std::unique_ptr<BrowserDriver>> BrowserDriver::Start() {
  if (std::string why = Unavailable(); !why.empty()) return Fail(Error::New(why));
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return Fail(Error::New("pipe failed"));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return Fail(Error::New("pipe failed"));
  }
  std::unique_ptr<BrowserDriver> d(new BrowserDriver());
  // The process id in the name keeps the logs of test programs running side by side apart.
  d->log_path_ = (std::filesystem::temp_directory_path() / ("norva-browser-driver-" + std::to_string(::getpid()) + ".log")).string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, d->log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string node = browser_driver::FindExecutable("node");
  std::string script = browser_driver::DriverDir() + "/driver.js";
  std::string chromium = browser_driver::Chromium();
  char* argv[] = {node.data(), script.data(), chromium.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, node.c_str(), &actions, nullptr, argv, environ);
  // The child's ends are closed here too. With out_pipe[1] still open in this process, read would
  // not report end of file after the driver exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // posix_spawn returns the error number instead of setting errno, so the message carries rc.
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return Fail(Error::New("cannot start node: " + std::to_string(rc)));
  }
  // From here d owns the process and the pipes: a failed return below destroys it, and Stop cleans
  // up.
  d->pid_ = pid;
  d->to_driver_ = in_pipe[1];
  d->from_driver_ = out_pipe[0];
  NORVA_TRY(auto hello, d->ReadLine(std::chrono::seconds(60)));
  // With exceptions off, bad text gives a discarded value, which must be ruled out before value()
  // is called on it.
  auto parsed = json::Json::parse(hello, nullptr, false);
  if (parsed.is_discarded() || !parsed.value("ok", false))
    return Fail(Error::New("the browser driver did not start: " + hello));
  return d;
}

BrowserDriver::~BrowserDriver() { Stop(); }

// Each field goes back to -1 once released, so a second call, such as the destructor's after an
// explicit Stop, does nothing.
void BrowserDriver::Stop() {
  if (to_driver_ >= 0) {
    ::close(to_driver_);
    to_driver_ = -1;
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // 100 tries with 50 ms between them give the driver about five seconds before SIGKILL.
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Once reaped, the id may be reused by the system; clearing it keeps the SIGKILL below
        // from reaching another process.
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  if (from_driver_ >= 0) {
    ::close(from_driver_);
    from_driver_ = -1;
  }
}

Result<std::string> BrowserDriver::ReadLine(std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so partial reads and interrupted polls do not lengthen the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Buffered text is looked at before the clock and the pipe. With "A\nB" in the buffer, "A" is
    // returned and "B" stays as the start of the next line.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Leaving at zero or below also keeps a negative timeout from poll, which would wait without
    // limit.
    if (left.count() <= 0) return Fail(Error::New("the browser driver did not answer in time (log: " + log_path_ + ")"));
    pollfd p{.fd = from_driver_, .events = POLLIN, .revents = 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return Fail(Error::New("poll failed"));
    // A timeout or a signal goes round again, and the deadline check decides.
    if (n <= 0) continue;
    char buf[65536];
    ssize_t got = ::read(from_driver_, buf, sizeof buf);
    if (got <= 0) return Fail(Error::New("the browser driver ended (log: " + log_path_ + ")"));
    buffer_.append(buf, static_cast<std::size_t>(got));
  }
}

Result<json::Json> BrowserDriver::Call(const json::Json& command, std::chrono::milliseconds timeout) {
  if (to_driver_ < 0) return Fail(Error::New("the browser driver is stopped"));
  // The newline marks the end of the command for the reader.
  std::string line = json::Dump(command) + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    // A pipe may take just part of the line; rest holds what is still to be written.
    ssize_t put = ::write(to_driver_, rest.data(), rest.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return Fail(Error::New("cannot write to the browser driver"));
    rest.remove_prefix(static_cast<std::size_t>(put));
  }
  NORVA_TRY(auto answer, ReadLine(timeout));
  auto parsed = json::Json::parse(answer, nullptr, false);
  if (parsed.is_discarded()) return Fail(Error::New("the browser driver answered no JSON: " + answer));
  if (!parsed.value("ok", false)) return Fail(Error::New(parsed.value("error", std::string("failed"))));
  // An answer without "value" becomes JSON null.
  return parsed.contains("value") ? parsed["value"] : json::Json();
}

Status BrowserDriver::Goto(const std::string& url) {
  NORVA_TRY_VOID(Call({{"op", "goto"}, {"url", url}}, std::chrono::seconds(20)));
  return Ok();
}

Result<json::Json> BrowserDriver::Eval(const std::string& expr) {
  return Call({{"op", "eval"}, {"expr", expr}}, std::chrono::seconds(20));
}

Result<json::Json> BrowserDriver::Wait(const std::string& expr, std::chrono::milliseconds timeout) {
  // The pipe wait is ten seconds longer than the page's: with the default 5 s it is 15 s, leaving
  // room for the driver to report the timeout itself.
  return Call({{"op", "wait"}, {"expr", expr}, {"timeout_ms", timeout.count()}}, timeout + std::chrono::seconds(10));
}

Status BrowserDriver::OnNewDocument(const std::string& source) {
  NORVA_TRY_VOID(Call({{"op", "on_new_document"}, {"source", source}}, std::chrono::seconds(10)));
  return Ok();
}

Status BrowserDriver::ClearNewDocument() {
  NORVA_TRY_VOID(Call({{"op", "clear_new_document"}}, std::chrono::seconds(10)));
  return Ok();
}

namespace browser_driver {

Result<std::vector<std::string>> Texts(const json::Json& value) {
  // Anything but an array is an error that quotes the answer; the elements are expected to be
  // strings.
  if (!value.is_array()) return Fail(Error::New("the browser driver answered no list: " + json::Dump(value)));
  std::vector<std::string> out;
  for (const auto& p : value) out.push_back(p.get<std::string>());
  return out;
}

}  // namespace browser_driver

Result<std::vector<std::string>> BrowserDriver::Problems() {
  NORVA_TRY(auto value, Call({{"op", "problems"}}, std::chrono::seconds(10)));
  return browser_driver::Texts(value);
}

Result<std::vector<std::string>> BrowserDriver::Dialogs() {
  NORVA_TRY(auto value, Call({{"op", "dialogs"}}, std::chrono::seconds(10)));
  return browser_driver::Texts(value);
}

Status BrowserDriver::ReopenTab() {
  NORVA_TRY_VOID(Call({{"op", "reopen_tab"}}, std::chrono::seconds(30)));
  return Ok();
}

Status BrowserDriver::ClearCookies() {
  NORVA_TRY_VOID(Call({{"op", "clear_cookies"}}, std::chrono::seconds(10)));
  return Ok();
}

Status BrowserDriver::Network(NetworkConditions conditions) {
  // Both settings are sent each time, so default conditions send offline false and latency 0,
  // replacing earlier ones.
  NORVA_TRY_VOID(Call({{"op", "network"}, {"offline", conditions.Offline}, {"latency_ms", conditions.Latency.count()}},
                      std::chrono::seconds(10)));
  return Ok();
}

Status BrowserDriver::Screenshot(const std::string& path) {
  NORVA_TRY_VOID(Call({{"op", "screenshot"}, {"path", path}}, std::chrono::seconds(20)));
  return Ok();
}

}  // namespace norva::testkit
