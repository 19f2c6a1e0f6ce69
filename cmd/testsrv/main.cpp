// vorna-testsrv: the far side and the near side of our integration tests and of the demo, in one
// small program. Each flag starts one role; several may run together until SIGINT/SIGTERM.
//
//   --udp-echo HOST:PORT    answer every UDP datagram with the same bytes
//   --tcp-echo HOST:PORT    echo every TCP connection's bytes back, half-close on EOF
//   --dns HOST:PORT         a DNS server: A queries get --dns-a (default 203.0.113.7),
//                           AAAA queries get 2001:db8::7, anything else an empty answer
//   --game HOST:PORT        act as a game: send --size byte datagrams at --rate per second,
//                           print one line per second: "sent N recv M rtt_ms X"; on the
//                           way out it waits up to 1 s for the echoes still on their way and
//                           prints the final line, so a test can count every lost datagram
//   --seconds S             stop after S seconds (0 = until a signal)
//
// It binds exactly the addresses it is given; tests only ever give it loopback or addresses
// inside their own network namespaces.
#include "internal/net/addr.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> stopping{false};

void onSignal(int) { stopping = true; }

sockaddr_in sockaddrOf(const vb::net::AddrPort& ap) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ap.port);
  sa.sin_addr.s_addr = htonl(ap.addr.V4());
  return sa;
}

int bound(int type, const vb::net::AddrPort& ap) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = sockaddrOf(ap);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    fmt::print(stderr, "vorna-testsrv: bind {}: {}\n", ap.ToString(), strerror(errno));
    _exit(1);
  }
  return fd;
}

// Waits for fd to be readable in 100 ms slices so that a signal ends every role promptly.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  while (!stopping) {
    int r = poll(&p, 1, 100);
    if (r > 0) return true;
  }
  return false;
}

void udpEcho(vb::net::AddrPort ap) {
  int fd = bound(SOCK_DGRAM, ap);
  std::vector<uint8_t> buf(65536);
  while (readable(fd)) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n >= 0)
      sendto(fd, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
  }
  close(fd);
}

void tcpConn(int c) {
  std::vector<uint8_t> buf(65536);
  while (readable(c)) {
    ssize_t n = read(c, buf.data(), buf.size());
    if (n <= 0) break;
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = write(c, buf.data() + off, static_cast<size_t>(n - off));
      if (w <= 0) break;
      off += w;
    }
  }
  shutdown(c, SHUT_WR);
  close(c);
}

void tcpEcho(vb::net::AddrPort ap) {
  int fd = bound(SOCK_STREAM, ap);
  listen(fd, 64);
  std::vector<std::jthread> conns;
  while (readable(fd)) {
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) conns.emplace_back(tcpConn, c);
  }
  close(fd);
}

void putU16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void dnsServer(vb::net::AddrPort ap, vb::net::Addr a4) {
  int fd = bound(SOCK_DGRAM, ap);
  std::vector<uint8_t> buf(4096);
  while (readable(fd)) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 17) continue;
    size_t i = 12;
    while (i < static_cast<size_t>(n) && buf[i] != 0 && !(buf[i] & 0xC0)) i += buf[i] + 1u;
    if (i + 5 > static_cast<size_t>(n)) continue;
    uint16_t type = static_cast<uint16_t>((buf[i + 1] << 8) | buf[i + 2]);
    std::vector<uint8_t> out(buf.begin(), buf.begin() + static_cast<long>(i + 5));
    out[2] = static_cast<uint8_t>(0x80 | (buf[2] & 0x01));
    out[3] = 0x80;
    for (int k = 6; k < 12; ++k) out[k] = 0;
    auto answer = [&](uint16_t t, std::vector<uint8_t> rdata) {
      out[7] = 1;
      putU16(out, 0xC00C);
      putU16(out, t);
      putU16(out, 1);
      putU16(out, 0);
      putU16(out, 60);
      putU16(out, static_cast<uint16_t>(rdata.size()));
      out.insert(out.end(), rdata.begin(), rdata.end());
    };
    if (type == 1) {
      auto b = a4.As4();
      answer(1, {b[0], b[1], b[2], b[3]});
    } else if (type == 28) {
      answer(28, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7});
    }
    sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
  }
  close(fd);
}

void game(vb::net::AddrPort ap, int rate, size_t size) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = sockaddrOf(ap);
  connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  using clk = std::chrono::steady_clock;
  std::vector<uint8_t> buf(std::max<size_t>(size, 16)), in(65536);
  uint64_t sent = 0, recvd = 0, seq = 0;
  double rttSum = 0;
  auto next = clk::now(), report = clk::now() + std::chrono::seconds(1);
  auto period = std::chrono::nanoseconds(1000000000LL / std::max(rate, 1));
  auto takeEcho = [&] {
    ssize_t n = recv(fd, in.data(), in.size(), 0);
    if (n < 8) return;
    int64_t stamp;
    std::memcpy(&stamp, in.data(), 8);
    ++recvd;
    rttSum +=
        double(std::chrono::duration_cast<std::chrono::nanoseconds>(clk::now().time_since_epoch())
                   .count() -
               stamp) /
        1e6;
  };
  auto printCounts = [&] {
    fmt::print("sent {} recv {} rtt_ms {:.2f}\n", sent, recvd,
               recvd ? rttSum / double(recvd) : 0.0);
    std::fflush(stdout);
  };
  while (!stopping) {
    auto now = clk::now();
    if (now >= next) {
      int64_t stamp =
          std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
      std::memcpy(buf.data(), &stamp, 8);
      std::memcpy(buf.data() + 8, &++seq, 8);
      if (send(fd, buf.data(), size, 0) >= 0) ++sent;
      next += period;
    }
    pollfd p{fd, POLLIN, 0};
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - clk::now()).count();
    if (poll(&p, 1, static_cast<int>(std::clamp<int64_t>(wait, 0, 100))) > 0) takeEcho();
    if (clk::now() >= report) {
      printCounts();
      report += std::chrono::seconds(1);
    }
  }
  // Echoes of the last datagrams are still in flight when the sending stops; a second is far
  // more than any round trip our tests and the demo make.
  const auto drainUntil = clk::now() + std::chrono::seconds(1);
  while (recvd < sent && clk::now() < drainUntil) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) takeEcho();
  }
  printCounts();
  close(fd);
}

vb::net::AddrPort mustParse(const std::string& flag, const char* v) {
  auto ap = vb::net::AddrPort::Parse(v ? v : "");
  if (!ap || !ap->addr.Is4()) {
    fmt::print(stderr, "vorna-testsrv: {} ждёт IPv4-адрес и порт, а не {}\n", flag,
               v ? v : "ничего");
    _exit(2);
  }
  return *ap;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::jthread> roles;
  vb::net::Addr a4 = *vb::net::Addr::Parse("203.0.113.7");
  int rate = 50, seconds = 0;
  size_t size = 100;
  std::vector<std::pair<std::string, vb::net::AddrPort>> wanted;
  for (int i = 1; i < argc; ++i) {
    std::string f = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (f == "--udp-echo" || f == "--tcp-echo" || f == "--dns" || f == "--game") {
      wanted.emplace_back(f, mustParse(f, v));
      ++i;
    } else if (f == "--dns-a" && v) {
      auto a = vb::net::Addr::Parse(v);
      if (!a || !a->Is4()) return 2;
      a4 = *a;
      ++i;
    } else if (f == "--rate" && v) {
      rate = std::atoi(v), ++i;
    } else if (f == "--size" && v) {
      size = static_cast<size_t>(std::max(16, std::atoi(v))), ++i;
    } else if (f == "--seconds" && v) {
      seconds = std::atoi(v), ++i;
    } else {
      fmt::print(stderr, "vorna-testsrv: неизвестный параметр {}\n", f);
      return 2;
    }
  }
  for (auto& [f, ap] : wanted) {
    if (f == "--udp-echo") roles.emplace_back(udpEcho, ap);
    if (f == "--tcp-echo") roles.emplace_back(tcpEcho, ap);
    if (f == "--dns") roles.emplace_back(dnsServer, ap, a4);
    if (f == "--game") roles.emplace_back(game, ap, rate, size);
  }
  if (seconds > 0) {
    for (int i = 0; i < seconds * 10 && !stopping; ++i) usleep(100000);
    stopping = true;
  }
  return 0;  // roles are joined as the jthreads go out of scope
}
