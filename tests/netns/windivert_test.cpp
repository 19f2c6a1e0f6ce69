// The NFQUEUE driver on a real kernel: a "game" namespace talks to a "server" namespace over a
// veth link (198.51.100.0/24, a documentation range that exists only inside these namespaces),
// and handles opened in the game namespace divert, pass on, consume and inject its packets.
#include "internal/net/tcp.h"
#include "internal/tunnel/client.h"
#include "internal/net/udp.h"
#include "internal/windivert/nfqueue_linux.h"
#include "internal/windivert/testing.h"
#include "internal/windivert/windivert.h"
#include "tests/netns/netns.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>
#include <utility>

namespace vb::netns {
namespace {

using namespace std::chrono_literals;
using windivert::Address;
using windivert::Handle;

constexpr const char* kGameIP = "198.51.100.1";
constexpr const char* kServerIP = "198.51.100.2";

// The capture's UDP filter (no DNS diversion, no relays excluded).
constexpr const char* kUDPFilter =
    "outbound and !loopback and ip and udp and udp.DstPort != 53 and "
    "(ip.DstAddr < 10.0.0.0 or ip.DstAddr > 10.255.255.255) and "
    "(ip.DstAddr < 100.64.0.0 or ip.DstAddr > 100.127.255.255) and "
    "(ip.DstAddr < 169.254.0.0 or ip.DstAddr > 169.254.255.255) and "
    "(ip.DstAddr < 172.16.0.0 or ip.DstAddr > 172.31.255.255) and "
    "(ip.DstAddr < 192.168.0.0 or ip.DstAddr > 192.168.255.255) and ip.DstAddr < 224.0.0.0";

class Sock {
 public:
  Sock(const char* ip, uint16_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = sa(ip, port);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind";
    timeval tv{0, 300 * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Sock() { close(fd_); }
  int SetMark(uint32_t mark) { return setsockopt(fd_, SOL_SOCKET, SO_MARK, &mark, sizeof mark); }
  static sockaddr_in sa(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
  }
  void SendTo(const char* ip, uint16_t port, const std::string& msg) {
    sockaddr_in a = sa(ip, port);
    ASSERT_EQ(sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(msg.size()));
  }
  // The next datagram within `tries` × 300 ms, or "" on timeout.
  std::string Recv(int tries = 10, std::string* from = nullptr) {
    char buf[2048];
    for (int i = 0; i < tries; ++i) {
      sockaddr_in a{};
      socklen_t al = sizeof a;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), &al);
      if (n >= 0) {
        if (from) {
          char s[INET_ADDRSTRLEN];
          inet_ntop(AF_INET, &a.sin_addr, s, sizeof s);
          *from = std::string(s) + ":" + std::to_string(ntohs(a.sin_port));
        }
        return std::string(buf, static_cast<size_t>(n));
      }
    }
    return "";
  }

 private:
  int fd_ = -1;
};

// Recv that gives up after `limit` by shutting the handle down, so a broken driver fails the
// test instead of hanging it.
core::Result<size_t> recvWithin(Handle& h, std::span<uint8_t> buf, Address& a,
                                std::chrono::milliseconds limit = 5s) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread dog([&] {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, limit, [&] { return done; })) (void)h.Shutdown();
  });
  auto r = h.Recv(buf, a);
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_all();
  dog.join();
  return r;
}

// How many queues of the game namespace take packets (copy mode 2, whole packets). A handle's
// queue takes them only from its first Recv, so a test sends what a handle must see only once
// its receiver is there.
size_t boundQueues(Topology& t) {
  std::istringstream all(t.Output("game", {"cat", "/proc/net/netfilter/nfnetlink_queue"}));
  std::string line;
  size_t n = 0;
  while (std::getline(all, line)) {
    std::istringstream f(line);
    std::string queue, peer, total, mode;
    if (f >> queue >> peer >> total >> mode && mode == "2") ++n;
  }
  return n;
}

void waitBound(Topology& t, size_t count) {
  for (int i = 0; i < 200 && boundQueues(t) < count; ++i) std::this_thread::sleep_for(25ms);
  ASSERT_GE(boundQueues(t), count);
}

// recvWithin on a thread of its own; returns once the handle's queue is bound.
std::future<core::Result<size_t>> recvAsync(Topology& t, Handle& h, std::span<uint8_t> buf,
                                            Address& a) {
  size_t before = boundQueues(t);
  auto f = std::async(std::launch::async, [&h, buf, &a] { return recvWithin(h, buf, a); });
  waitBound(t, before + 1);
  return f;
}

// Receives and drops everything until the handle is shut down: a session that holds every
// packet it sees.
std::thread holdAll(Handle& h) {
  return std::thread([&h] {
    std::vector<uint8_t> b(65535);
    Address a;
    while (h.Recv(b, a)) {}
  });
}

std::string payloadOf(const std::vector<uint8_t>& buf, size_t n) {
  size_t ihl = static_cast<size_t>(buf[0] & 0x0F) * 4;
  return std::string(buf.begin() + static_cast<long>(ihl + 8), buf.begin() + static_cast<long>(n));
}

// The index of the one non-loopback interface of the calling thread's namespace.
unsigned linkIndex() {
  unsigned idx = 0;
  if (struct if_nameindex* all = if_nameindex()) {
    for (struct if_nameindex* i = all; i->if_index != 0; ++i) {
      if (std::string(i->if_name) != "lo") idx = i->if_index;
    }
    if_freenameindex(all);
  }
  return idx;
}

struct Net {
  Topology t{"vbwd"};
  Net() {
    t.AddHost("game");
    t.AddHost("server");
    t.Link("game", std::string(kGameIP) + "/24", "server", std::string(kServerIP) + "/24");
  }
  std::string rules() { return t.Output("game", {"iptables", "-w", "5", "-t", "mangle", "-S"}); }
  // A socket of the game and one of the server, each bound in its own namespace.
  std::pair<std::unique_ptr<Sock>, std::unique_ptr<Sock>> Ends(uint16_t gamePort,
                                                               uint16_t serverPort) {
    std::pair<std::unique_ptr<Sock>, std::unique_ptr<Sock>> e;
    {
      auto g = t.Enter("game");
      e.first = std::make_unique<Sock>(kGameIP, gamePort);
    }
    auto g = t.Enter("server");
    e.second = std::make_unique<Sock>(kServerIP, serverPort);
    return e;
  }
};

std::unique_ptr<Handle> openIn(Net& n, const char* filter, int16_t prio) {
  auto g = n.t.Enter("game");
  auto h = windivert::Open(filter, windivert::LayerNetwork, prio, 0);
  EXPECT_TRUE(h) << (h ? "" : h.error().text());
  return h ? std::move(*h) : nullptr;
}

TEST(NetnsWindivert, SeesPassesOnAndConsumes) {
  VB_REQUIRE_ROOT();
  Net n;
  std::unique_ptr<Sock> game, server;
  std::tie(game, server) = n.Ends(5000, 7000);
  unsigned veth = 0;
  {
    auto g = n.t.Enter("game");
    veth = linkIndex();
  }
  auto h = openIn(n, kUDPFilter, 0);
  ASSERT_TRUE(h);
  EXPECT_NE(n.rules().find("-p udp"), std::string::npos) << n.rules();  // TCP stays in the kernel
  std::vector<uint8_t> buf(65535);
  Address a;

  auto first = recvAsync(n.t, *h, buf, a);
  game->SendTo(kServerIP, 7000, "one");
  auto got = first.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(payloadOf(buf, *got), "one");
  EXPECT_TRUE(a.Outbound());
  EXPECT_FALSE(a.Loopback());
  EXPECT_EQ(a.IfIdx(), veth);
  EXPECT_EQ(server->Recv(1), "");  // held by the handle, not delivered yet
  ASSERT_FALSE(h->Send({buf.data(), *got}, a));
  EXPECT_EQ(server->Recv(), "one");

  // "two" is received and never sent back: the next Recv drops it, "three" passes.
  game->SendTo(kServerIP, 7000, "two");
  got = recvWithin(*h, buf, a);
  ASSERT_TRUE(got);
  EXPECT_EQ(payloadOf(buf, *got), "two");
  game->SendTo(kServerIP, 7000, "three");
  got = recvWithin(*h, buf, a);
  ASSERT_TRUE(got);
  EXPECT_EQ(payloadOf(buf, *got), "three");
  ASSERT_FALSE(h->Send({buf.data(), *got}, a));
  EXPECT_EQ(server->Recv(), "three");
  EXPECT_EQ(server->Recv(2), "");

  // Traffic the filter does not match is never held: DNS and loopback.
  {
    auto g = n.t.Enter("game");
    Sock lo("127.0.0.1", 6000);
    lo.SendTo("127.0.0.1", 6000, "local");
    EXPECT_EQ(lo.Recv(), "local");
  }
  EXPECT_FALSE(h->Close());
}

TEST(NetnsWindivert, DeferredPacketsWaitUntilPassedOnDroppedOrShutDown) {
  VB_REQUIRE_ROOT();
  Net n;
  std::unique_ptr<Sock> game, server;
  std::tie(game, server) = n.Ends(5000, 7000);
  auto h = openIn(n, kUDPFilter, 0);
  ASSERT_TRUE(h);
  std::vector<uint8_t> buf(65535);
  struct got {
    std::vector<uint8_t> pkt;
    Address addr;
  };
  std::vector<got> held;
  auto recvFirst = recvAsync(n.t, *h, buf, held.emplace_back().addr);
  game->SendTo(kServerIP, 7000, "one");
  auto r = recvFirst.get();
  ASSERT_TRUE(r);
  held[0].pkt.assign(buf.begin(), buf.begin() + static_cast<long>(*r));
  ASSERT_FALSE(h->Defer(held[0].addr));
  for (const char* text : {"two", "three", "four"}) {
    game->SendTo(kServerIP, 7000, text);
    auto& g = held.emplace_back();
    r = recvWithin(*h, buf, g.addr);
    ASSERT_TRUE(r);
    EXPECT_EQ(payloadOf(buf, *r), text);
    g.pkt.assign(buf.begin(), buf.begin() + static_cast<long>(*r));
    if (std::string_view(text) != "three") {
      ASSERT_FALSE(h->Defer(g.addr));
    }
  }
  // "three" was not deferred: the Recv of "four" dropped it. The deferred ones wait.
  EXPECT_EQ(server->Recv(1), "");
  ASSERT_FALSE(h->Send(held[0].pkt, held[0].addr));
  EXPECT_EQ(server->Recv(), "one");
  ASSERT_FALSE(h->Drop(held[1].addr));
  EXPECT_TRUE(h->Defer(held[0].addr));  // passed on: no longer the handle's
  EXPECT_TRUE(h->Drop(held[2].addr));   // dropped already
  // Shutting down passes on what is still deferred.
  ASSERT_FALSE(h->Shutdown());
  EXPECT_EQ(server->Recv(), "four");
  EXPECT_EQ(server->Recv(2), "");
  EXPECT_FALSE(h->Close());
}

TEST(NetnsWindivert, InjectedInboundLooksLikeTheOutsideHost) {
  VB_REQUIRE_ROOT();
  Net n;
  std::unique_ptr<Sock> game;
  {
    auto g = n.t.Enter("game");
    game = std::make_unique<Sock>(kGameIP, 5000);
  }
  auto h = openIn(n, kUDPFilter, 0);
  ASSERT_TRUE(h);
  std::vector<uint8_t> buf(65535);
  Address a;
  auto query = recvAsync(n.t, *h, buf, a);
  game->SendTo(kServerIP, 7000, "query");
  auto got = query.get();
  ASSERT_TRUE(got);

  // Consume the query and answer it as the server would, on the interface it left by.
  Address in = a;
  in.SetOutbound(false);
  auto reply =
      windivert::testing::UDP4(kServerIP, 7000, kGameIP, 5000, {'a', 'n', 's', 'w', 'e', 'r'});
  ASSERT_FALSE(windivert::CalcChecksums(reply, &in));
  ASSERT_FALSE(h->Send(reply, in));
  std::string from;
  EXPECT_EQ(game->Recv(10, &from), "answer");
  EXPECT_EQ(from, std::string(kServerIP) + ":7000");
}

TEST(NetnsWindivert, TwoPrioritiesInOrderBothPassOn) {
  VB_REQUIRE_ROOT();
  Net n;
  std::unique_ptr<Sock> game, server;
  std::tie(game, server) = n.Ends(5000, 7000);
  auto low = openIn(n, kUDPFilter, 0);  // opened first, but lower priority
  auto high = openIn(n, kUDPFilter, 1);
  ASSERT_TRUE(low && high);

  std::atomic<bool> high_passed{false};
  std::atomic<bool> low_saw_before_high{false};
  std::string low_payload;
  std::thread lt([&] {
    std::vector<uint8_t> b(65535);
    Address la;
    auto r = recvWithin(*low, b, la);
    if (!r) return;
    if (!high_passed) low_saw_before_high = true;
    low_payload = payloadOf(b, *r);
    b[*r - 1] = '!';  // the lower handle changes the packet before passing it on
    (void)windivert::CalcChecksums({b.data(), *r}, &la);
    (void)low->Send({b.data(), *r}, la);
  });

  std::vector<uint8_t> buf(65535);
  Address a;
  auto highGot = recvAsync(n.t, *high, buf, a);
  waitBound(n.t, 2);
  game->SendTo(kServerIP, 7000, "hello");
  auto got = highGot.get();
  ASSERT_TRUE(got);
  std::this_thread::sleep_for(100ms);  // room for a wrong driver to show the low handle early
  high_passed = true;
  ASSERT_FALSE(high->Send({buf.data(), *got}, a));
  lt.join();
  EXPECT_FALSE(low_saw_before_high);
  EXPECT_EQ(low_payload, "hello");
  EXPECT_EQ(server->Recv(), "hell!");
}

TEST(NetnsWindivert, ShutdownWakesABlockedRecv) {
  VB_REQUIRE_ROOT();
  Net n;
  auto h = openIn(n, kUDPFilter, 0);
  ASSERT_TRUE(h);
  core::Error err;
  std::atomic<bool> returned{false};
  std::thread t([&] {
    std::vector<uint8_t> b(1500);
    Address a;
    auto r = h->Recv(b, a);
    if (!r) err = r.error();
    returned = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned);
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(h->Shutdown());
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(windivert::ErrorCode(err), windivert::ErrNoData);
  EXPECT_FALSE(h->Close());
}

// The tunnel's own packets must never wait for the thread that is busy sending them: with
// handles open that hold every outbound packet and are never read, a tunnel client carrying the
// driver's bypass mark still reaches its relay over UDP and TCP, and one without it does not.
TEST(NetnsWindivert, TunnelSocketsWithTheBypassMarkAreNeverHeld) {
  VB_REQUIRE_ROOT();
  Net n;
  const auto relay = *net::AddrPort::Parse(std::string(kServerIP) + ":7000");
  net::udp::Socket relayUDP;
  std::unique_ptr<net::Listener> relayTCP;
  {
    auto g = n.t.Enter("server");
    auto s = net::udp::Socket::Listen(relay);
    ASSERT_TRUE(s) << s.error().text();
    relayUDP = std::move(*s);
    relayUDP.SetReadTimeout(1500ms);
    auto l = net::Listen(relay);
    ASSERT_TRUE(l) << l.error().text();
    relayTCP = std::move(*l);
  }
  auto holdUDP = openIn(n, "outbound and udp", 0);
  auto holdTCP = openIn(n, "outbound and tcp", 1);
  ASSERT_TRUE(holdUDP && holdTCP);
  std::thread holdingUDP = holdAll(*holdUDP), holdingTCP = holdAll(*holdTCP);
  waitBound(n.t, 2);
  const uint32_t mark = windivert::SystemDriver().BypassMark();
  ASSERT_NE(mark, 0u);

  struct Case {
    const char* name;
    uint32_t mark;
    bool reaches;
  };
  for (const Case& c : {Case{"unmarked", 0, false}, Case{"bypass mark", mark, true}}) {
    SCOPED_TRACE(c.name);
    tunnel::Config cfg;
    cfg.Credentials.PSK = "netns bypass psk";
    cfg.Paths = {{"a", relay.ToString(), ""}};
    cfg.Mark = c.mark;
    std::unique_ptr<tunnel::Client> client;
    {
      auto g = n.t.Enter("game");
      auto cl = tunnel::Client::New(std::move(cfg));
      ASSERT_TRUE(cl) << cl.error().text();
      client = std::move(*cl);
    }
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    std::thread run([&, ctx = ctx] { (void)client->Run(ctx); });
    // Run pings at once; the ping is what the relay must see.
    std::vector<uint8_t> buf(2048);
    EXPECT_EQ(relayUDP.Recv(buf) > 0, c.reaches);

    // A stream starts with a TCP connection to the relay: its SYN must get out too.
    std::thread dial([&] {
      auto g = n.t.Enter("game");
      auto [dctx, dcancel] = core::Context::WithTimeout(core::Context::Background(), 1500ms);
      (void)client->DialStream(dctx, *net::AddrPort::Parse("44.0.0.1:80"));
      dcancel();
    });
    auto [actx, acancel] = core::Context::WithTimeout(core::Context::Background(), 1500ms);
    auto accepted = relayTCP->Accept(actx);
    acancel();
    EXPECT_EQ(static_cast<bool>(accepted), c.reaches);
    if (accepted) (*accepted)->Close();
    dial.join();
    cancel();
    client->Close();
    run.join();
  }
  (void)holdUDP->Shutdown();
  (void)holdTCP->Shutdown();
  holdingUDP.join();
  holdingTCP.join();
  EXPECT_FALSE(holdUDP->Close());
  EXPECT_FALSE(holdTCP->Close());
}

// The machine's traffic never waits on a handle that is not reading: before its first Recv
// (a session still starting) packets go past it, and Shutdown releases what the queue holds and
// lets later packets past, without waiting for Close and its rule changes.
TEST(NetnsWindivert, NothingWaitsBeforeTheFirstRecvNorAfterShutdown) {
  VB_REQUIRE_ROOT();
  Net n;
  std::unique_ptr<Sock> game, server;
  std::tie(game, server) = n.Ends(5003, 7003);
  auto h = openIn(n, kUDPFilter, 0);
  ASSERT_TRUE(h);
  game->SendTo(kServerIP, 7003, "early");
  EXPECT_EQ(server->Recv(2), "early");

  std::vector<uint8_t> buf(65535);
  Address a;
  auto read = recvAsync(n.t, *h, buf, a);
  game->SendTo(kServerIP, 7003, "read");
  auto got = read.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(payloadOf(buf, *got), "read");
  EXPECT_EQ(server->Recv(1), "");  // the handle holds it: it is diverting now
  // Two more wait in the queue, unread, when the handle is shut down.
  game->SendTo(kServerIP, 7003, "queued1");
  game->SendTo(kServerIP, 7003, "queued2");
  EXPECT_EQ(server->Recv(1), "");
  ASSERT_FALSE(h->Shutdown());
  EXPECT_EQ(server->Recv(2), "queued1");
  EXPECT_EQ(server->Recv(2), "queued2");
  game->SendTo(kServerIP, 7003, "late");
  EXPECT_EQ(server->Recv(2), "late");
  EXPECT_FALSE(h->Close());
}

// Another VPN on the machine routes its own packets by the mark it sets on its socket (a
// mark with high bits, as some clients use) into a table of its own; the main table has no way
// to the address. While a handle diverts and passes on all public UDP, that VPN keeps working:
// the handle sees its packets, and they leave with their mark as it was.
TEST(NetnsWindivert, AnotherVPNsMarkedPacketsKeepTheirRoute) {
  VB_REQUIRE_ROOT();
  Net n;
  constexpr uint32_t kVPNMark = 0x6d6f6c65;
  constexpr const char* kVPNServer = "203.0.113.7";
  const std::string mark = fmt::format("{:#x}", kVPNMark);
  ASSERT_EQ(n.t.Run("server", {"ip", "addr", "add", std::string(kVPNServer) + "/32", "dev", "lo"}),
            0);
  for (std::vector<std::string> cmd : {
           std::vector<std::string>{"ip", "route", "add", "unreachable", kVPNServer},
           {"ip", "route", "add", kVPNServer, "via", kServerIP, "table", "100"},
           {"ip", "rule", "add", "fwmark", mark, "lookup", "100"},
       }) {
    ASSERT_EQ(n.t.Run("game", cmd), 0);
  }
  std::unique_ptr<Sock> vpn, server;
  {
    auto g = n.t.Enter("game");
    vpn = std::make_unique<Sock>(kGameIP, 5002);
    ASSERT_EQ(vpn->SetMark(kVPNMark), 0);
  }
  {
    auto g = n.t.Enter("server");
    server = std::make_unique<Sock>(kVPNServer, 7100);
  }
  vpn->SendTo(kVPNServer, 7100, "before");
  ASSERT_EQ(server->Recv(), "before");  // the VPN's route works on its own

  auto h = openIn(n, kUDPFilter, 0);
  ASSERT_TRUE(h);
  std::atomic<int> seen{0};
  std::thread pass([&] {
    std::vector<uint8_t> b(65535);
    Address a;
    for (;;) {
      auto r = h->Recv(b, a);
      if (!r) return;
      if (payloadOf(b, *r).starts_with("vpn")) ++seen;
      (void)h->Send({b.data(), *r}, a);
    }
  });
  waitBound(n.t, 1);
  for (int i = 0; i < 3; ++i) vpn->SendTo(kVPNServer, 7100, "vpn" + std::to_string(i));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(server->Recv(), "vpn" + std::to_string(i));
  EXPECT_EQ(seen.load(), 3);  // its mark does not make the handle skip its packets
  (void)h->Shutdown();
  pass.join();
  EXPECT_FALSE(h->Close());
}

TEST(NetnsWindivert, NoRuleLeftAfterCloseNorAfterACrash) {
  VB_REQUIRE_ROOT();
  Net n;
  std::string before = n.rules();
  {
    auto h = openIn(n, kUDPFilter, 0);
    ASSERT_TRUE(h);
    EXPECT_NE(n.rules().find("vbdivert:"), std::string::npos);
    EXPECT_FALSE(h->Close());
  }
  EXPECT_EQ(n.rules(), before);
  EXPECT_EQ(n.rules().find("VB-DIVERT"), std::string::npos);

  // A holder killed with SIGKILL leaves its rule; traffic still flows past it.
  std::string log = ::testing::TempDir() + "/vb_holder.log";
  auto p = n.t.Spawn("game", {BinDir() + "/windivert_netns_holder", kUDPFilter}, log);
  for (int i = 0; i < 100 && n.rules().find("vbdivert:") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  std::string pid_tag = "vbdivert:" + std::to_string(p->Pid()) + ":";
  ASSERT_NE(n.rules().find(pid_tag), std::string::npos) << n.rules();
  p->Kill();
  ASSERT_NE(n.rules().find(pid_tag), std::string::npos);
  {
    std::unique_ptr<Sock> game, server;
    std::tie(game, server) = n.Ends(5001, 7001);
    game->SendTo(kServerIP, 7001, "bypass");
    EXPECT_EQ(server->Recv(), "bypass");
  }
  // The next Open cleans up after the dead process.
  auto h = openIn(n, kUDPFilter, 0);
  ASSERT_TRUE(h);
  std::string now = n.rules();
  EXPECT_EQ(now.find(pid_tag), std::string::npos) << now;
  EXPECT_NE(now.find("vbdivert:" + std::to_string(getpid()) + ":"), std::string::npos);
  EXPECT_FALSE(h->Close());
  EXPECT_EQ(n.rules(), before);
}

TEST(NetnsWindivert, NormalExitWithAnOpenHandleLeavesNoRule) {
  VB_REQUIRE_ROOT();
  Net n;
  std::string before = n.rules();
  std::string log = ::testing::TempDir() + "/vb_holder_exit.log";
  auto p = n.t.Spawn("game", {BinDir() + "/windivert_netns_holder", kUDPFilter, "exit"}, log);
  for (int i = 0; i < 200 && p->Running(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_FALSE(p->Running());
  EXPECT_EQ(p->Stop(), 0);
  EXPECT_EQ(n.rules(), before);
}

TEST(NetnsWindivert, MissingKernelPiecesAreNamed) {
  VB_REQUIRE_ROOT();
  Net n;
  windivert::NfqueueOptions o;
  o.Iptables = "/nonexistent/iptables";
  auto d = windivert::NewNfqueueDriver(o);
  auto g = n.t.Enter("game");
  auto h = d->Open(kUDPFilter, windivert::LayerNetwork, 0, 0);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text().rfind("не найдена программа iptables", 0), 0u) << h.error().text();
}

}  // namespace
}  // namespace vb::netns
