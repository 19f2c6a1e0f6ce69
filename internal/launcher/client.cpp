// The client side: asking the service, the elevation prompt, and the grant-and-drop step.
#include "internal/launcher/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace vb::launcher {

using namespace std::chrono_literals;

namespace {

// Given when the time limit runs out, whether the request was still being sent or the reply
// awaited.
const core::Error errNoAnswer = core::Error::New("служба не ответила");

// A string of nothing but white space gives "", because find_first_not_of then returns npos, which
// must not reach substr.
std::string trim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

// Sends the line with a line feed added and returns the first reply line, trimmed. One deadline,
// set after connecting, covers both directions.
core::Result<std::string> call(const std::string& socket, const std::string& line,
                               core::Duration limit, std::span<const int> pass) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit too: with Linux's 108-byte sun_path the longest path is 107
  // bytes.
  if (socket.size() >= sizeof addr.sun_path) return core::Fail(core::Error::New("путь сокета"));
  std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
  // Non-blocking, so that all waiting happens in poll, where the deadline applies.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return core::Fail(core::ErrnoError("сокет", errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // A Unix socket connects at once or not at all (no service, or its queue is full).
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return core::Fail(core::ErrnoError(socket, errno));
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto waitFor = [&](short ev) -> core::Error {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return errNoAnswer;
      pollfd p{fd, ev, 0};
      // The cast to milliseconds rounds down; one more keeps poll from waking early. With 2.7 ms
      // left, it waits 3. A timeout returns 0 and the loop then finds no time left.
      int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return core::ErrnoError("ожидание службы", errno);
      // An error or hang-up on the socket also lands here; the send or receive that follows
      // reports it.
      if (r > 0) return {};
    }
  };
  std::string out = line + "\n";
  std::string_view rest = out;
  while (!rest.empty()) {
    if (auto e = waitFor(POLLOUT)) return core::Fail(e);
    iovec iov{const_cast<char*>(rest.data()), rest.size()};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    // The descriptors ride with the first bytes of the line.
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
    // The sizes are equal only until the first byte is sent, so a retry after EAGAIN attaches the
    // descriptors again and a later part of the line does not. More than four are left out, and
    // the line goes alone.
    if (!pass.empty() && pass.size() <= 4 && rest.size() == out.size()) {
      m.msg_control = control;
      // CMSG_SPACE counts the padding and CMSG_LEN does not: on 64-bit Linux three descriptors
      // take 32 and 28 bytes.
      m.msg_controllen = CMSG_SPACE(pass.size() * sizeof(int));
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(pass.size() * sizeof(int));
      std::memcpy(CMSG_DATA(c), pass.data(), pass.size() * sizeof(int));
    }
    // If the service has closed its end, MSG_NOSIGNAL gives EPIPE here instead of a SIGPIPE that
    // would end the program.
    ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return core::Fail(core::ErrnoError("запрос службе", errno));
    rest.remove_prefix(static_cast<size_t>(n));
  }
  std::string reply;
  char buf[4096];
  // Stops at a line feed or at 4096 bytes; each receive asks only for the room left.
  while (reply.find('\n') == std::string::npos && reply.size() < sizeof buf) {
    if (auto e = waitFor(POLLIN)) return core::Fail(e);
    ssize_t n = ::recv(fd, buf, sizeof buf - reply.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return core::Fail(core::ErrnoError("ответ службы", errno));
    if (n == 0) {
      // A close after some bytes ends the reply without its line feed, and what came is used.
      if (reply.empty())
        return core::Fail(core::Error::New("служба закрыла соединение без ответа"));
      break;
    }
    reply.append(buf, static_cast<size_t>(n));
  }
  return trim(reply.substr(0, reply.find('\n')));
}

core::Error Request(const std::string& arg, const std::string& socket) {
  if (!allowedArgs().count(arg)) return core::Errorf("аргумент {} не разрешён", core::quote(arg));
  // Our standard output and error go along when both are open, so the copy writes where we do.
  std::vector<int> out;
  // Both or neither: the receiver tells output from error by their order.
  if (::fcntl(1, F_GETFD) >= 0 && ::fcntl(2, F_GETFD) >= 0) out = {1, 2};
  auto r = call(socket, "launch " + arg, 10s, out);
  if (!r) return r.error();
  if (*r == "ok") return {};
  return core::Error::New(*r);
}

core::Result<std::string> ServiceVersion(const std::string& socket) {
  auto r = call(socket, "version", 3s);
  if (!r) return r;
  // "ok 0.6.10" gives "0.6.10"; another reply becomes the error text.
  if (r->rfind("ok ", 0) == 0) return r->substr(3);
  return core::Fail(core::Error::New(*r));
}

bool Elevated() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    // Skips the 7 characters of "CapEff:" and reads the hex mask; 3000 has exactly bits 12 and 13
    // set.
    uint64_t caps = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (caps >> 12 & 1) && (caps >> 13 & 1);  // CAP_NET_ADMIN, CAP_NET_RAW
  }
  return false;
}

core::Error RunAsAdmin(const std::string& exe, const std::string& arg) {
  std::vector<std::string> argvS = {"pkexec", exe, "--grant"};
  if (!arg.empty()) argvS.push_back(arg);
  std::string pk = "/usr/bin/pkexec";
  if (::access(pk.c_str(), X_OK) != 0) {
    return core::Error::New("нет pkexec: установите polkit, чтобы дать программе права");
  }
  std::vector<char*> argv;
  // These pointers lead into the strings of argvS, which must stay unchanged until the exec.
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  // pkexec asks for the password in a window of its own and then runs the grant step, which
  // starts the program and ends; this process waits for nothing beyond that.
  pid_t pid = ::fork();
  if (pid < 0) return core::ErrnoError("pkexec", errno);
  if (pid == 0) {
    ::execve(pk.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return {};
  // -1 means pkexec was ended by a signal and has no exit code.
  return core::Errorf("pkexec: код выхода {}", WIFEXITED(st) ? WEXITSTATUS(st) : -1);
}

core::Error Grant(const std::string& exe, const std::string& arg, const Peer& peer, Platform& sys) {
  // pkexec has already had an administrator's password: the user needs none of our groups.
  Output out;
  // If either is closed, both stay -1 and the program writes to /dev/null.
  if (::fcntl(1, F_GETFD) >= 0 && ::fcntl(2, F_GETFD) >= 0) out = {1, 2};
  return startFor(peer, exe, arg, false, sys, out);
}

}  // namespace vb::launcher
