/*
 * Finds programs and starts them without a shell, in two ways. One resolves the name, spawns the
 * child with stdout and stderr on a single pipe, drains that pipe to its end and only then reaps
 * the child. The other forks twice and uses its pipe only to carry back an errno, so the caller
 * waits for exec but not for the program to finish.
 */
#include "internal/core/command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace vb::core {

namespace {
constexpr size_t kOutputCap = 1 << 20;  // a helper that floods us is cut, not buffered forever
}

std::string FindProgram(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Appended after PATH, so a program found through PATH itself wins.
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    // An empty PATH entry is skipped, not taken as the current folder the way a shell would.
    if (!dir.empty()) {
      std::string full = dir + "/" + name;
      if (access(full.c_str(), X_OK) == 0) return full;
    }
    start = end + 1;
  }
  return "";
}

Result<CommandResult> RunCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail(Error::New("пустая команда"));
  std::string prog = FindProgram(argv[0]);
  if (prog.empty()) return Fail(Errorf("не найдена программа {}", quote(argv[0])));
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return Fail(Errorf("pipe: {}", std::strerror(errno)));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // If the parent kept this end open, the read loop below would never see end of file.
  close(p[1]);
  // posix_spawn returns the error number itself, so errno is not consulted here.
  if (rc != 0) {
    close(p[0]);
    return Fail(Errorf("запуск {}: {}", quote(argv[0]), std::strerror(rc)));
  }
  CommandResult out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past the cap the bytes are still read, only dropped: a child writing to a full pipe would
    // block and never exit.
    if (out.Output.size() < kOutputCap) out.Output.append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
  // Exit code 3 gives 3; death by signal 9 gives -9.
  out.Status = WIFEXITED(st) ? WEXITSTATUS(st) : (WIFSIGNALED(st) ? -WTERMSIG(st) : -1);
  return out;
}

int SpawnDetached(char* const argv[], char* const envp[], const std::function<int()>& prepare) {
  // The child's errno comes back through a pipe that exec closes: an empty read means it ran.
  int pfd[2];
  if (::pipe2(pfd, O_CLOEXEC) != 0) return errno;
  pid_t child = ::fork();
  if (child < 0) {
    int e = errno;
    ::close(pfd[0]);
    ::close(pfd[1]);
    return e;
  }
  if (child == 0) {
    ::close(pfd[0]);
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    auto fail = [&](int e) {
      (void)!::write(pfd[1], &e, sizeof e);
      ::_exit(127);
    };
    if (int e = prepare()) fail(e);
    pid_t g = ::fork();
    if (g < 0) fail(errno);
    // The middle process leaves at once, which orphans the grandchild; that one still holds the
    // write end and can report a failed exec.
    if (g > 0) ::_exit(0);
    ::execve(argv[0], argv, envp);
    fail(errno);
  }
  ::close(pfd[1]);
  int e = 0;
  ssize_t n;
  do {
    n = ::read(pfd[0], &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  ::close(pfd[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
  // A whole int is the errno of a failed step; end of file (n == 0) means exec closed the pipe.
  return n == static_cast<ssize_t>(sizeof e) ? e : 0;
}

}  // namespace vb::core
