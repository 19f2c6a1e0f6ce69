// The plain-UDP side of the end-to-end tunnel benchmark (bench/tunnel_e2e.sh):
//
//   tunnel_udp_echo server HOST:PORT
//       a UDP echo server that moves datagrams in batches, so that it is never what limits
//       a measurement;
//   tunnel_udp_echo client HOST:PORT [--count N] [--size B] [--rate PPS] [--window N]
//       round trips over a plain UDP socket, measured by the same EchoMeter that vorna-probe
//       uses through the tunnel, printed as the same JSON object.
//
// Both stop on SIGINT/SIGTERM.
#include "internal/meter/echo_meter.h"
#include "internal/net/udp.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <string>
#include <thread>

using namespace vb;

namespace {

// Polled by both modes after a signal sets it: serve looks again after each poll of at most 200
// ms, and the client's watch thread about every 50 ms, turning it into a cancel of the run's
// context. The handler does nothing but this atomic store, because little else may be done inside
// a signal handler.
std::atomic<bool> stopping{false};
void onSignal(int) { stopping.store(true); }

int serve(const net::AddrPort& at) {
  auto s = net::udp::Socket::Listen(at);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().text().c_str());
    return 1;
  }
  int fd = s->Fd();
  int big = 4 << 20;
  // The FORCE variants go past the system's buffer limit but need CAP_NET_ADMIN; the results are
  // ignored, so without it the server runs on with the default buffers.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  constexpr int kBatch = 32;
  constexpr size_t kBuf = 2048;
  static std::array<std::array<uint8_t, kBuf>, kBatch> bufs;
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_in, kBatch> from{};
  while (!stopping.load()) {
    pollfd p{fd, POLLIN, 0};
    // The timeout bounds how long an idle server takes to notice stopping; a timeout (0) and an
    // interrupting signal (-1) both lead back to that check.
    if (poll(&p, 1, 200) <= 0) continue;
    // Every header is rebuilt for each batch because the echo shrinks iov_len: after a 100-byte
    // datagram its slot would otherwise accept only 100 bytes next time.
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {bufs[i].data(), kBuf};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
    int n = recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) continue;
    // msg_name still holds the sender's address from the receive, so the same headers serve as
    // replies once the length is cut to what arrived.
    for (int i = 0; i < n; ++i) iov[i].iov_len = msgs[i].msg_len;
    int off = 0;
    while (off < n) {
      // sendmmsg may take only part of the batch: if it sends 20 of 32, the next call starts at
      // header 20. An error drops the rest of the batch.
      int r = sendmmsg(fd, msgs.data() + off, static_cast<unsigned>(n - off), 0);
      if (r <= 0) break;
      off += r;
    }
  }
  return 0;
}

int client(const net::AddrPort& target, size_t count, size_t size, double rate, int window) {
  auto s = net::udp::Socket::Dial(target, std::nullopt);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().text().c_str());
    return 1;
  }
  meter::EchoMeter m(count, size, window);
  std::jthread rx([&] {
    std::vector<uint8_t> buf(65535);
    for (;;) {
      ssize_t n = s->Recv(buf);
      if (s->Closed()) return;
      if (n > 0) m.Received({buf.data(), size_t(n)});
    }
  });
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  std::jthread watch([&, cancel = cancel](std::stop_token st) {
    while (!st.stop_requested() && !stopping.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (stopping.load()) cancel();
  });
  auto r = m.Run(
      ctx,
      [&](protocol::View d) {
        int e = s->Send(d);
        return e ? net::udp::SysError("write", target, e) : core::Error();
      },
      rate, std::chrono::seconds(1));
  // The receive thread returns only once Closed() is true, so the shutdown has to come before the
  // join.
  s->Shutdown();
  rx.join();
  watch.request_stop();
  auto j = meter::ToJSON(r);
  std::printf("%s\n", j.dump().c_str());
  return 0;
}

// Succeeds only if the whole string is a number: "64k" fails because parsing stops at the k.
template <class T>
bool num(const char* s, T& out) {
  std::string_view v(s);
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && p == v.data() + v.size();
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  if (argc < 3) {
    std::fprintf(stderr, "usage: tunnel_udp_echo server|client HOST:PORT [options]\n");
    return 2;
  }
  auto addr = net::udp::Resolve4(argv[2]);
  if (!addr) {
    std::fprintf(stderr, "%s\n", addr.error().text().c_str());
    return 2;
  }
  std::string mode = argv[1];
  if (mode == "server") return serve(*addr);
  size_t count = 1000, size = 100;
  double rate = 1000;
  int window = 64;
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string f = argv[i];
    bool ok =
        (f == "--count" && num(argv[i + 1], count)) || (f == "--size" && num(argv[i + 1], size)) ||
        (f == "--rate" && num(argv[i + 1], rate)) || (f == "--window" && num(argv[i + 1], window));
    if (!ok) {
      std::fprintf(stderr, "bad option %s\n", f.c_str());
      return 2;
    }
  }
  if (auto e = meter::EchoMeter::CheckSize(size)) {
    std::fprintf(stderr, "%s\n", e.text().c_str());
    return 2;
  }
  return client(*addr, count, size, rate, window);
}
