#include "hostcmd/host_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

namespace velmor::hostcmd {
namespace {

using Clock = std::chrono::steady_clock;

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Spawn settings: own process group, empty signal mask, default actions.
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() {
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// The child's descriptors: stdin from /dev/null, stdout and stderr into the
// pipe, nothing else inherited.
struct FileActions {
  posix_spawn_file_actions_t actions;
  explicit FileActions(int out) {
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

verrors::Error ExitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return verrors::Error::Errorf("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status))
    return verrors::Error::Errorf("signal: %s", ::strsignal(WTERMSIG(status)));
  return verrors::Error::Errorf("unexpected wait status %d", status);
}

// The service's environment with LC_ALL=C, so that programs print numbers
// and words the parsers read whatever locale the host is set to.
struct Environment {
  std::vector<std::string> vars;
  std::vector<char*> envp;
  Environment() {
    for (char** e = environ; e && *e; ++e) {
      if (!std::string_view(*e).starts_with("LC_ALL=")) vars.emplace_back(*e);
    }
    vars.emplace_back("LC_ALL=C");
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
  }
};

// Waits for the child until `deadline`; nullopt when it is still running then.
// The child may close its output long before it ends, so the wait needs the
// same bound as the reads.
std::optional<int> WaitChild(pid_t pid, Clock::time_point deadline) {
  Fd pidfd{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    if (pidfd.fd >= 0) {
      pollfd p{.fd = pidfd.fd, .events = POLLIN, .revents = 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000 * 60)));
    } else {
      // Kernels before 5.3 have no process descriptors.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 10)));
    }
  }
}

int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

Outcome Run(const Command& command) {
  Outcome out;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out.err =
        verrors::Error::Errorf("unable to start %s: %s", command.program, std::strerror(errno));
    return out;
  }
  Fd read_end{fds[0]};
  Fd write_end{fds[1]};

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  SpawnAttr attr;
  FileActions actions(write_end.fd);
  Environment env;
  pid_t pid = -1;
  const bool has_slash = command.program.find('/') != std::string::npos;
  const int rc = has_slash ? ::posix_spawn(&pid, argv[0], &actions.actions, &attr.attr, argv.data(),
                                           env.envp.data())
                           : ::posix_spawnp(&pid, argv[0], &actions.actions, &attr.attr,
                                            argv.data(), env.envp.data());
  if (rc != 0) {
    out.err = verrors::Error::Errorf("unable to start %s: %s", command.program, std::strerror(rc));
    return out;
  }
  ::close(write_end.fd);
  write_end.fd = -1;

  // Read until every writer has closed the pipe or the time runs out. A
  // grandchild that keeps the pipe open is in the same group and dies with it.
  const auto deadline = Clock::now() + command.timeout;
  bool timed_out = false;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{.fd = read_end.fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000 * 60)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(read_end.fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    const std::size_t room = kMaxOutput - std::min(kMaxOutput, out.output.size());
    out.output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  }
  std::optional<int> status;
  if (!timed_out) status = WaitChild(pid, deadline);
  if (!status) {
    timed_out = true;
    ::kill(-pid, SIGKILL);
    status = Reap(pid);
  }
  if (timed_out) {
    out.err = verrors::Error::Errorf("killed after time-out of %s",
                                     util::FormatDuration(command.timeout));
  } else {
    out.err = ExitError(*status);
  }
  return out;
}

}  // namespace velmor::hostcmd
