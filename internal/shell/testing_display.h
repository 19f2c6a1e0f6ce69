// A virtual X display and small program helpers for tests that show real windows.
//
//   std::string xvfb = FindProgram("Xvfb");       // "" when not installed: skip the test
//   VirtualDisplay x;
//   ASSERT_TRUE(x.Start(xvfb, "1280x1024x24"));
//   RunProgram({FindProgram("xdotool"), "search", "--sync", "--name", "Vorna Zever"});
//
// Thread safety: one VirtualDisplay per test; the functions are plain.
#pragma once

#include "internal/core/command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vb::shell {

// Programs are found the way the program itself finds its helpers.
using core::FindProgram;

// Runs a program to its end; its exit status, or -1.
inline int RunProgram(std::vector<std::string> argv) {
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  int st = 0;
  if (pid < 0 || ::waitpid(pid, &st, 0) < 0) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// An X server of the test's own, on a display number it picks itself; stopped on destruction.
class VirtualDisplay {
 public:
  bool Start(const std::string& xvfb, const std::string& geometry) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execl(xvfb.c_str(), "Xvfb", "-displayfd", "3", "-screen", "0", geometry.c_str(),
              "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string num;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') num.push_back(c);
    ::close(fds[0]);
    if (num.empty()) return false;
    display_ = ":" + num;
    return true;
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace vb::shell
