// Packets per second from a "game" namespace to a "server" namespace over a veth link, with no
// diversion handle and with one NFQUEUE handle that passes every packet on (filter "true", and
// the capture's UDP filter). Needs root; every address lives in the namespaces it creates.
//
//   windivert_e2e [packets per run, default 200000]
//
// The sender keeps at most kWindow packets in flight (sent, not yet received), so the kernel
// queue never fills and fails open: every packet of the "handle" runs really crossed the
// handle. The figures are sustained packets per second of 64-byte UDP datagrams, and the CPU
// time the thread serving the handle spends per packet (which a busy machine does not blur).
#include "internal/windivert/windivert.h"
#include "tests/netns/netns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

using namespace vb;
using namespace std::chrono_literals;

namespace {

constexpr int kWindow = 256;
constexpr auto kRunLimit = 30s;  // a run that stalls is cut off and reported as such

constexpr const char* kUDPFilter =
    "outbound and !loopback and ip and udp and udp.DstPort != 53 and "
    "(ip.DstAddr < 10.0.0.0 or ip.DstAddr > 10.255.255.255) and "
    "(ip.DstAddr < 100.64.0.0 or ip.DstAddr > 100.127.255.255) and "
    "(ip.DstAddr < 169.254.0.0 or ip.DstAddr > 169.254.255.255) and "
    "(ip.DstAddr < 172.16.0.0 or ip.DstAddr > 172.31.255.255) and "
    "(ip.DstAddr < 192.168.0.0 or ip.DstAddr > 192.168.255.255) and ip.DstAddr < 224.0.0.0";

int udpSocket(const char* ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  timeval tv{0, 200 * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

struct Result {
  double pps = 0;
  long received = 0;
  bool complete = false;
  double pump_cpu_us = 0;  // CPU time of the thread serving the handle, per packet passed
};

double threadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Result runOnce(netns::Topology& t, long count, const char* filter) {
  int tx, rx;
  {
    auto g = t.Enter("game");
    tx = udpSocket("198.51.100.1", 5000);
  }
  {
    auto g = t.Enter("server");
    rx = udpSocket("198.51.100.2", 7000);
  }
  std::unique_ptr<windivert::Handle> h;
  std::thread pump;
  std::atomic<long> passed{0};
  std::atomic<double> pump_cpu{0};
  if (filter) {
    auto g = t.Enter("game");
    auto r = windivert::Open(filter, windivert::LayerNetwork, 0, 0);
    if (!r) {
      std::fprintf(stderr, "open: %s\n", r.error().text().c_str());
      std::exit(1);
    }
    h = std::move(*r);
    pump = std::thread([&] {
      std::vector<uint8_t> buf(65535);
      windivert::Address a;
      double cpu0 = threadCPUSeconds();
      for (;;) {
        auto n = h->Recv(buf, a);
        if (!n) {
          if (windivert::ErrorCode(n.error()) == windivert::ErrInsufficientBuffer) continue;
          pump_cpu = threadCPUSeconds() - cpu0;
          return;
        }
        (void)h->Send({buf.data(), *n}, a);
        passed.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }

  std::atomic<long> received{0};
  std::atomic<bool> stop{false};
  std::thread sink([&] {
    char b[2048];
    while (!stop) {
      if (recv(rx, b, sizeof b, 0) > 0) received.fetch_add(1, std::memory_order_relaxed);
    }
  });

  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(7000);
  inet_pton(AF_INET, "198.51.100.2", &dst.sin_addr);
  char payload[64] = {};
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + kRunLimit;
  long sent = 0;
  while (sent < count && std::chrono::steady_clock::now() < deadline) {
    if (sent - received.load(std::memory_order_relaxed) >= kWindow) {
      std::this_thread::yield();
      continue;
    }
    if (sendto(tx, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) > 0) {
      ++sent;
    }
  }
  while (received.load() < sent && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Result res;
  res.received = received.load();
  res.complete = res.received >= count;
  res.pps = static_cast<double>(res.received) / secs;

  stop = true;
  sink.join();
  if (h) {
    (void)h->Shutdown();
    pump.join();
    (void)h->Close();
    if (passed.load() > 0) {
      res.pump_cpu_us = pump_cpu.load() * 1e6 / static_cast<double>(passed.load());
    }
    if (passed.load() < res.received) {
      std::fprintf(stderr, "note: %ld packets went past the handle (queue failed open)\n",
                   res.received - passed.load());
    }
  }
  close(tx);
  close(rx);
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  if (!netns::HaveRoot()) {
    std::fprintf(stderr, "windivert_e2e needs root (network namespaces, iptables)\n");
    return 2;
  }
  long count = argc > 1 ? std::atol(argv[1]) : 200000;
  netns::Topology t("vbwde");
  t.AddHost("game");
  t.AddHost("server");
  t.Link("game", "198.51.100.1/24", "server", "198.51.100.2/24");

  struct Mode {
    const char* name;
    const char* filter;
  };
  Mode modes[] = {{"no handle", nullptr},
                  {"one handle, filter true, passes all", "true"},
                  {"one handle, capture UDP filter, passes all", kUDPFilter}};
  double base = 0;
  std::printf("%-46s %12s %10s\n", "run", "packets/s", "us/packet");
  for (const auto& m : modes) {
    runOnce(t, count / 10, m.filter);  // warm-up: ARP, caches, iptables chain
    Result r = runOnce(t, count, m.filter);
    if (!m.filter) base = r.pps;
    std::printf("%-46s %12.0f %10.2f%s\n", m.name, r.pps, 1e6 / r.pps,
                r.complete ? "" : "  (incomplete)");
    if (m.filter && base > 0) {
      std::printf("%-46s %12s %10.2f\n", "  added per packet by the handle", "",
                  1e6 / r.pps - 1e6 / base);
      std::printf("%-46s %12s %10.2f\n", "  CPU of the handle's thread per packet", "",
                  r.pump_cpu_us);
    }
  }
  return 0;
}
