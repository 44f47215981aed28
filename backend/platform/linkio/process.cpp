#include "backend/platform/linkio/process.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

extern char** environ;

namespace norva::linkio {

namespace process {

// Reads the child's merged output and hands it on line by line until the pipe ends (every writer
// closed it) or, once the child has been reaped, until nothing more is waiting.
class OutputReader {
 public:
  OutputReader(int fd, std::function<void(std::string_view)> on_line)
      : fd_(fd), on_line_(std::move(on_line)), thread_([this] { run(); }) {}
  ~OutputReader() {
    Finish();
    ::close(fd_);
  }
  // Lets the reader end once the pipe is drained, and waits for it.
  void Finish() {
    child_gone_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr std::size_t kMaxLine = 4096;

  void run() {
    std::string pending;
    char buf[1024];
    std::optional<std::chrono::steady_clock::time_point> drain_until;
    for (;;) {
      // Once the child is gone, what is left is read for a short while at most.
      if (child_gone_.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (!drain_until) drain_until = now + std::chrono::milliseconds(200);
        if (now >= *drain_until) break;
      }
      pollfd p{fd_, POLLIN, 0};
      const int rc = ::poll(&p, 1, 50);
      if (rc < 0 && errno != EINTR) break;
      if (rc <= 0) {
        // A grandchild may keep the pipe open after the child ended: the reader does not wait for it.
        if (drain_until) break;
        continue;
      }
      const ssize_t got = ::read(fd_, buf, sizeof(buf));
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) break;
      pending.append(buf, static_cast<std::size_t>(got));
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        emit(std::string_view(pending).substr(start, nl - start));
      }
      pending.erase(0, start);
      while (pending.size() >= kMaxLine) {
        emit(std::string_view(pending).substr(0, kMaxLine));
        pending.erase(0, kMaxLine);
      }
    }
    if (!pending.empty()) emit(pending);
  }
  void emit(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) on_line_(line);
  }

  const int fd_;
  std::function<void(std::string_view)> on_line_;
  std::atomic<bool> child_gone_{false};
  std::thread thread_;
};

class SystemProcess final : public Process {
 public:
  explicit SystemProcess(pid_t pid, std::unique_ptr<OutputReader> output = nullptr)
      : pid_(pid), output_(std::move(output)) {}
  ~SystemProcess() override {
    Kill();
    (void)Wait();
    output_.reset();
  }

  void Kill() override {
    std::lock_guard lock(mu_);
    if (!reaped_) ::kill(pid_, SIGKILL);
  }

  Status Wait() override {
    std::lock_guard wait_lock(wait_mu_);
    if (!outcome_) {
      int status = 0;
      pid_t rc;
      do {
        rc = ::waitpid(pid_, &status, 0);
      } while (rc < 0 && errno == EINTR);
      {
        std::lock_guard lock(mu_);
        reaped_ = true;
      }
      if (rc < 0) {
        outcome_ = Fail(Errorf("wait: {}", std::strerror(errno)));
      } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        outcome_ = Ok();
      } else if (WIFEXITED(status)) {
        outcome_ = Fail(Errorf("exit status {}", WEXITSTATUS(status)));
      } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
        outcome_ = Fail(Error::New("signal: killed"));
      } else {
        outcome_ = Fail(Errorf("signal: {}", ::strsignal(WTERMSIG(status))));
      }
      // What the child wrote before it ended is handed on before its outcome is known to anyone.
      if (output_) output_->Finish();
    }
    return *outcome_;
  }

  int Pid() const override { return static_cast<int>(pid_); }

 private:
  const pid_t pid_;
  std::mutex mu_;       // over reaped_: no signal goes to a pid that may have been reused
  std::mutex wait_mu_;  // one waiter reaps
  bool reaped_ = false;
  std::optional<Status> outcome_;
  std::unique_ptr<OutputReader> output_;
};

class SystemLauncherImpl final : public Launcher {
 public:
  Result<std::unique_ptr<Process>> Start(const ProcessSpec& spec) override {
    // Everything the child needs is made before fork: after it, only system calls run there.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(spec.Path.c_str()));
    for (const std::string& a : spec.Args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : spec.Env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // The exec failure travels back through a pipe that closes on a successful exec.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return Fail(Errorf("fork/exec {}: {}", spec.Path, std::strerror(errno)));
    // The child's output pipe: its write end becomes the child's descriptors 1 and 2.
    int output[2] = {-1, -1};
    if (spec.OnOutput && ::pipe2(output, O_CLOEXEC) != 0) {
      const int err = errno;
      ::close(report[0]);
      ::close(report[1]);
      return Fail(Errorf("fork/exec {}: {}", spec.Path, std::strerror(err)));
    }
    auto close_output = [&] {
      if (output[0] >= 0) ::close(output[0]);
      if (output[1] >= 0) ::close(output[1]);
    };
    const pid_t parent = ::getpid();
    // posix_spawn cannot give the child a death signal, so the child is made with fork and exec.
    const pid_t pid = ::fork();
    if (pid < 0) {
      const int err = errno;
      ::close(report[0]);
      ::close(report[1]);
      close_output();
      return Fail(Errorf("fork/exec {}: {}", spec.Path, std::strerror(err)));
    }
    if (pid == 0) {
      ::close(report[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      int err = 0;
      if (::getppid() != parent) ::_exit(127);
      const int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd < 0) {
        err = errno;
      } else {
        ::dup2(null_fd, 0);
        // dup2 clears close-on-exec on the copies, so only descriptors 1 and 2 reach the program.
        ::dup2(output[1] >= 0 ? output[1] : null_fd, 1);
        ::dup2(output[1] >= 0 ? output[1] : null_fd, 2);
        if (null_fd > 2) ::close(null_fd);
        ::execve(spec.Path.c_str(), argv.data(), envp.data());
        err = errno;
      }
      (void)!::write(report[1], &err, sizeof(err));
      ::_exit(127);
    }
    ::close(report[1]);
    std::unique_ptr<OutputReader> reader;
    if (output[1] >= 0) {
      ::close(output[1]);
      output[1] = -1;
      reader = std::make_unique<OutputReader>(output[0], spec.OnOutput);
      output[0] = -1;
    }
    int child_err = 0;
    ssize_t got;
    do {
      got = ::read(report[0], &child_err, sizeof(child_err));
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    auto child = std::make_unique<SystemProcess>(pid, std::move(reader));
    if (got == static_cast<ssize_t>(sizeof(child_err))) {
      (void)child->Wait();
      return Fail(Errorf("fork/exec {}: {}", spec.Path, std::strerror(child_err)));
    }
    return std::unique_ptr<Process>(std::move(child));
  }
};

}  // namespace process

std::shared_ptr<Launcher> SystemLauncher() { return std::make_shared<process::SystemLauncherImpl>(); }

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::string ExecutableDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return exe.parent_path().string();
}

}  // namespace norva::linkio
