#include "backend/platform/linkio/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

extern char** environ;

namespace norva::linkio {

namespace process {

class SystemProcess final : public Process {
 public:
  explicit SystemProcess(pid_t pid) : pid_(pid) {}
  ~SystemProcess() override {
    Kill();
    (void)Wait();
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
    }
    return *outcome_;
  }

 private:
  const pid_t pid_;
  std::mutex mu_;       // over reaped_: no signal goes to a pid that may have been reused
  std::mutex wait_mu_;  // one waiter reaps
  bool reaped_ = false;
  std::optional<Status> outcome_;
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
    const pid_t parent = ::getpid();
    // posix_spawn cannot give the child a death signal, so the child is made with fork and exec.
    const pid_t pid = ::fork();
    if (pid < 0) {
      const int err = errno;
      ::close(report[0]);
      ::close(report[1]);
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
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        if (null_fd > 2) ::close(null_fd);
        ::execve(spec.Path.c_str(), argv.data(), envp.data());
        err = errno;
      }
      (void)!::write(report[1], &err, sizeof(err));
      ::_exit(127);
    }
    ::close(report[1]);
    int child_err = 0;
    ssize_t got;
    do {
      got = ::read(report[0], &child_err, sizeof(child_err));
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    auto child = std::make_unique<SystemProcess>(pid);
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
