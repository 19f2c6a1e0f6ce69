// Pieces shared by the namespace tests that run our programs end to end: reading their logs,
// the port a program's ready line names, a UDP echo that remembers who it heard from, the
// figures a vorna-testsrv --game prints, a bounded SIGTERM stop, and the check that no
// diversion rule outlived a session.
//
//   auto echo = std::make_unique<PeerEcho>("44.230.2.2", 9000);  // made inside the server host
//   ... run a game through the exit ...
//   EXPECT_EQ(echo->Peers(), std::set<std::string>{"44.230.2.1"});  // the exit's address
//   EXPECT_EQ(stopWithin(p, 5s), 0);
//   EXPECT_EQ(diversionLeft(topo, "client"), "");
//
// Thread safety: PeerEcho serves on a thread of its own and may be read from any thread; the
// rest are plain functions.
#pragma once

#include "tests/netns/netns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vb::netns {

inline std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The non-empty lines of a text.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

inline sockaddr_in sockaddrOf(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

inline std::string ipOf(const sockaddr_in& a) {
  char s[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.sin_addr, s, sizeof s);
  return s;
}

// Waits for fd to become readable (or writable) for at most `ms`.
inline bool ready(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, ms) > 0;
}

// A UDP echo server that records each datagram it heard: when it came, its sequence number (a
// game stand-in's bytes 8…15; 0 for shorter datagrams) and the address it came from. The socket
// is made inside the namespace the constructing thread is in and stays there; the thread serving
// it may run anywhere.
class PeerEcho {
 public:
  struct Hit {
    std::chrono::steady_clock::time_point at;
    uint64_t seq = 0;
    std::string from;
  };

  PeerEcho(const std::string& ip, uint16_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = sockaddrOf(ip, port);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      throw std::runtime_error("bind " + ip);
    }
    th_ = std::jthread([this](std::stop_token st) {
      char buf[2048];
      while (!st.stop_requested()) {
        if (!ready(fd_, POLLIN, 100)) continue;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0) continue;
        Hit h{std::chrono::steady_clock::now(), 0, ipOf(from)};
        if (n >= 16) std::memcpy(&h.seq, buf + 8, 8);
        {
          std::lock_guard lk(mu_);
          hits_.push_back(std::move(h));
        }
        sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~PeerEcho() {
    th_.request_stop();
    th_.join();
    close(fd_);
  }
  PeerEcho(const PeerEcho&) = delete;
  PeerEcho& operator=(const PeerEcho&) = delete;

  std::set<std::string> Peers() const {
    std::lock_guard lk(mu_);
    std::set<std::string> out;
    for (const auto& h : hits_) out.insert(h.from);
    return out;
  }
  std::vector<Hit> Hits() const {
    std::lock_guard lk(mu_);
    return hits_;
  }
  // The first datagram from `from` that arrived at or after `t`.
  std::optional<Hit> FirstFrom(const std::string& from,
                               std::chrono::steady_clock::time_point t) const {
    std::lock_guard lk(mu_);
    for (const auto& h : hits_) {
      if (h.at >= t && h.from == from) return h;
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  mutable std::mutex mu_;
  std::vector<Hit> hits_;  // guarded by mu_
  std::jthread th_;
};

// The last "sent N recv M" line a vorna-testsrv --game printed; -1 for what never appeared.
inline std::pair<int, int> gameCounts(const std::string& out) {
  int sent = -1, recvd = -1;
  for (const auto& l : lines(out)) {
    std::sscanf(l.c_str(), "sent %d recv %d", &sent, &recvd);
  }
  return {sent, recvd};
}

// The HOST:PORT of the ready line {"ready":true,"listen":"HOST:PORT"} that vorna-exit and
// vorna-backend print once they listen (with port 0 the line names the port picked); empty if
// it did not appear in the log within `limit`.
inline std::string readyListen(const std::string& log,
                               std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const std::string key = "{\"ready\":true,\"listen\":\"";
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    std::string text = readFile(log);
    if (size_t at = text.find(key); at != std::string::npos) {
      size_t from = at + key.size(), end = text.find('"', from);
      if (end != std::string::npos) return text.substr(from, end - from);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  } while (std::chrono::steady_clock::now() < until);
  return "";
}

// Waits up to `limit` for a process to end by itself; true when it has.
inline bool waitExit(Process& p, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (p.Running()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// SIGTERM, then up to `grace` for an orderly exit; a process still running after that is
// killed (its status is then -SIGKILL). Returns the exit status.
inline int stopWithin(Process& p, std::chrono::milliseconds grace) {
  if (p.Running()) kill(p.Pid(), SIGTERM);
  waitExit(p, grace);
  return p.Stop();
}

// The diversion rules (our mangle chain) and redirection rules (our filter chain) still present
// in a host, one per line; empty when a session cleaned up after itself.
inline std::string diversionLeft(Topology& t, const std::string& host) {
  std::string left;
  for (const char* table : {"mangle", "filter"}) {
    for (const auto& l : lines(t.Output(host, {"iptables", "-w", "5", "-t", table, "-S"}))) {
      if (l.find("VB-DIVERT") != std::string::npos || l.find("VORNA-TCP") != std::string::npos) {
        left += std::string(table) + ": " + l + "\n";
      }
    }
  }
  return left;
}

}  // namespace vb::netns
