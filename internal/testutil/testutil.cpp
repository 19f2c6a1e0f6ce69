/*
 * Implements the test helpers on plain POSIX sockets, the file system and the project's own net
 * layer. LoopbackGet builds on DialLoopback and ReadAll: it connects, sends one request, reads
 * until the server closes and picks the answer apart. The other helpers stand alone, and
 * ScratchDir and Argv keep what they hand out alive through their own members.
 */
#include "internal/testutil/testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <stdexcept>

namespace vb::testutil {

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  auto step = std::chrono::milliseconds(1);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(step);
    // Sleeps run 1, 2, 4, 8, then 10 ms each.
    step = std::min(step * 2, std::chrono::milliseconds(10));
  }
  // Catches a condition that came true during the last sleep; with a zero limit this is the one
  // time it is asked.
  return cond();
}

int DialLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// recv gives 0 on an orderly close and -1 on an error or timeout; both end the loop and return
// what has arrived so far. The descriptor stays open for the caller.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

HTTPAnswer LoopbackGet(uint16_t port, const std::string& target) {
  int fd = DialLoopback(port);
  if (fd < 0) return {};
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw = ReadAll(fd);
  ::close(fd);
  HTTPAnswer a;
  std::smatch m;
  // Without a matching status line Status keeps its 0, just as when the connection fails.
  if (std::regex_search(raw, m, std::regex("^HTTP/1\\.1 (\\d+)"))) a.Status = std::stoi(m[1]);
  if (std::regex_search(raw, m, std::regex("Content-Type: ([^\r]*)\r", std::regex::icase))) {
    a.ContentType = m[1];
  }
  // The body is the raw bytes after the first blank line; a chunked answer would keep its chunk
  // framing.
  if (auto p = raw.find("\r\n\r\n"); p != std::string::npos) a.Body = raw.substr(p + 4);
  return a;
}

ScratchDir::ScratchDir(std::string_view prefix) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
  path_ = std::move(tmpl);
}

ScratchDir::~ScratchDir() {
  if (keep_) return;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ScratchDir::operator/(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

Argv::Argv(std::string_view program, std::vector<std::string> args) {
  words_.reserve(args.size() + 1);
  words_.emplace_back(program);
  for (auto& a : args) words_.push_back(std::move(a));
}

char** Argv::Data() {
  // Rebuilt on each call, so repeated calls do not pile up pointers and a copied Argv points at
  // its own words, not the source's.
  ptrs_.clear();
  for (auto& w : words_) ptrs_.push_back(w.data());
  ptrs_.push_back(nullptr);
  return ptrs_.data();
}

core::Result<std::pair<std::unique_ptr<net::TCPConn>, std::unique_ptr<net::TCPConn>>> LoopbackPair(
    net::Addr local) {
  // Port 0 lets the kernel choose a free port, which Addr() then reports to the dialer.
  auto ln = net::Listen(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!ln) return core::Fail(ln.error());
  auto dialed = net::Dial(core::Context::Background(), (*ln)->Addr(), local);
  if (!dialed) return core::Fail(dialed.error());
  // Dialing before accepting works on one thread because the kernel completes the TCP handshake
  // into the listener's backlog.
  auto accepted = (*ln)->Accept(core::Context::Background());
  if (!accepted) return core::Fail(accepted.error());
  return std::make_pair(std::move(*dialed), std::move(*accepted));
}

}  // namespace vb::testutil
