/*
 * Runs one helper program and gathers what it prints. RunTool puts the child on two pipes, then
 * feeds its input and drains its output in a single poll loop, so that a full pipe in one
 * direction cannot stall the other. The loop ends once the output pipe is closed, and only after
 * that is the child reaped and its exit status read.
 */
#include "adapter/adapter/tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace norva::adapter {

namespace tool {

// Owns one descriptor and closes it on scope exit, which covers the early error returns. Closing
// resets fd to -1, so a second CloseNow does nothing, and RunTool also reads -1 as "this end is
// finished".
struct Fd {
  int fd = -1;
  ~Fd() { CloseNow(); }
  void CloseNow() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace tool

const std::vector<std::string>& ToolEnvironment() {
  static const std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C", "LC_ALL=C"};
  return env;
}

Result<ToolResult> RunTool(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                           std::string_view stdin_data) {
  // A helper that exits before reading all of its input must not end the adapter with SIGPIPE.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  if (program.empty() || program.front() != '/') return Fail(Errorf("helper program is not an absolute path: {}", program));
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return Fail(Errorf("pipe: {}", std::strerror(errno)));
  tool::Fd in_r{in_pipe[0]}, in_w{in_pipe[1]};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Fail(Errorf("pipe: {}", std::strerror(errno)));
  tool::Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipes are close-on-exec, but dup2 gives the child copies on 0, 1 and 2 without that flag,
  // so it keeps just those three.
  posix_spawn_file_actions_adddup2(&actions, in_r.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : ToolEnvironment()) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(Errorf("start {}: {}", program, std::strerror(rc)));
  // The parent must drop its copies of the child's ends: with out_w still open here, the read
  // below would never see end of file.
  in_r.CloseNow();
  out_w.CloseNow();
  ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
  ::fcntl(out_r.fd, F_SETFL, O_NONBLOCK);
  if (stdin_data.empty()) in_w.CloseNow();

  ToolResult result;
  std::size_t written = 0;
  bool killed = false;
  while (out_r.fd >= 0) {
    if (!killed && ctx.Done()) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    pollfd fds[2];
    int n = 0;
    fds[n++] = {out_r.fd, POLLIN, 0};
    if (in_w.fd >= 0) fds[n++] = {in_w.fd, POLLOUT, 0};
    // The 50 ms limit brings the loop back to the context check even when the child is silent.
    int prc = ::poll(fds, static_cast<nfds_t>(n), 50);
    if (prc < 0 && errno != EINTR) break;
    if (prc <= 0) continue;
    if (fds[0].revents != 0) {
      char buf[4096];
      ssize_t got = ::read(out_r.fd, buf, sizeof buf);
      if (got > 0) {
        // The size is tested before the append, so the text can pass 1 MiB by at most one read;
        // beyond that, output is still drained but dropped, which keeps the child from blocking.
        if (result.Output.size() < (1u << 20)) result.Output.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        out_r.CloseNow();
      }
    }
    if (n == 2 && fds[1].revents != 0) {
      if (fds[1].revents & (POLLERR | POLLHUP)) {
        in_w.CloseNow();
      } else {
        ssize_t put = ::write(in_w.fd, stdin_data.data() + written, stdin_data.size() - written);
        // A write may take just part of the input; written marks where the next one resumes.
        if (put > 0) written += static_cast<std::size_t>(put);
        else if (errno != EAGAIN && errno != EINTR) in_w.CloseNow();
        if (written == stdin_data.size()) in_w.CloseNow();
      }
    }
  }
  in_w.CloseNow();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) return Fail(ctx.Err().value_or(Error(kErrCanceled)));
  result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace norva::adapter
