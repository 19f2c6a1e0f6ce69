// The capture end to end across network namespaces: vorna-boostctl runs a boost session (real
// NFQUEUE diversion, real tunnel client) on the client host, vorna-exit relays, and a server
// host answers UDP, TCP and DNS.
//
//   client 10.230.1.1 ── 10.230.1.2 exit 44.230.2.1 ── 44.230.2.2 server
//
// The server needs an address from a public range, because only routable destinations are
// tunnelled; 44.230.0.0/16 exists only inside these namespaces. The exit host also routes, so
// traffic that is not tunnelled reaches the server directly and shows the client's address
// there, while tunnelled traffic shows the exit's.
//
// The "game" is a copy of vorna-testsrv named game.exe (capture matches executables by file
// name); the unselected program is vorna-testsrv itself. For TCP this test program is the
// selected process: it opens the connections itself and checks every byte.
#include "internal/capture/firewall.h"
#include "internal/net/tcp.h"
#include "tests/netns/netns.h"
#include "tests/netns/testutil.h"
#include "internal/testutil/testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace vb::netns {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kPSK = "netns capture psk";
const std::string kSplitPSK = "netns capture second exit psk";

// A TCP echo server, one connection at a time: it remembers each peer's address and whether
// the peer's end of input arrived (an orderly close), and answers that with its own half-close
// once everything before it has been echoed.
class PeerTCPEcho {
 public:
  PeerTCPEcho(const std::string& ip, uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = sockaddrOf(ip, port);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0) {
      throw std::runtime_error("listen " + ip);
    }
    th_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        if (!ready(fd_, POLLIN, 100)) continue;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        int c = accept4(fd_, reinterpret_cast<sockaddr*>(&from), &fl, SOCK_CLOEXEC);
        if (c < 0) continue;
        {
          std::lock_guard lk(mu_);
          peers_.insert(ipOf(from));
        }
        serve(c, st);
        close(c);
      }
    });
  }
  ~PeerTCPEcho() {
    th_.request_stop();
    th_.join();
    close(fd_);
  }
  std::set<std::string> Peers() const {
    std::lock_guard lk(mu_);
    return peers_;
  }
  int OrderlyCloses() const {
    std::lock_guard lk(mu_);
    return eofs_;
  }

 private:
  void serve(int c, const std::stop_token& st) {
    std::vector<char> buf(65536);
    while (!st.stop_requested()) {
      if (!ready(c, POLLIN, 100)) continue;
      ssize_t n = read(c, buf.data(), buf.size());
      if (n == 0) {
        {
          // Counted before the answer, so a client that has seen our end of input sees it.
          std::lock_guard lk(mu_);
          ++eofs_;
        }
        shutdown(c, SHUT_WR);
        return;
      }
      if (n < 0) return;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = write(c, buf.data() + off, static_cast<size_t>(n - off));
        if (w <= 0) return;
        off += w;
      }
    }
  }

  int fd_ = -1;
  mutable std::mutex mu_;
  std::set<std::string> peers_;  // guarded by mu_
  int eofs_ = 0;                 // guarded by mu_
  std::jthread th_;
};

// The program name the capture sees for this test process.
std::string selfName() { return fs::read_symlink("/proc/self/exe").filename().string(); }

// A DNS query for "game.example" of the given type, recursion desired.
std::vector<uint8_t> dnsQuery(uint16_t id, uint16_t type) {
  std::vector<uint8_t> q = {
      static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const char* label : {"game", "example"}) {
    q.push_back(static_cast<uint8_t>(std::strlen(label)));
    q.insert(q.end(), label, label + std::strlen(label));
  }
  q.insert(q.end(), {0, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1});
  return q;
}

struct DNSReply {
  bool got = false;
  std::string from;  // ip:port the answer came from
  std::vector<uint8_t> bytes;
};

class Fixture : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& p : procs_) p.reset();
    procs_.clear();
    topo_.reset();
    scratch_.reset();
  }

  // A private folder with the game's copy of vorna-testsrv.
  void makeGame() {
    scratch_.emplace("vbcap");
    if (std::getenv("VB_KEEP_LOGS")) scratch_->Keep();
    dir_ = scratch_->Path();
    fs::copy_file(BinDir() + "/vorna-testsrv", dir_ + "/game.exe");
    fs::permissions(dir_ + "/game.exe", fs::perms::owner_all);
  }
  std::string game() const { return dir_ + "/game.exe"; }
  std::string log(const std::string& name) const { return dir_ + "/" + name; }

  Process& spawn(const std::string& host, const std::vector<std::string>& argv,
                 const std::string& logName) {
    procs_.push_back(topo_->Spawn(host, argv, log(logName)));
    return *procs_.back();
  }

  // Starts vorna-boostctl on the client with the main exit and `extra` flags; returns once the
  // session runs (its first figures line is out).
  Process& startBoost(const std::vector<std::string>& extra, const std::string& logName) {
    std::vector<std::string> argv = {
        BinDir() + "/vorna-boostctl", "--psk", kPSK, "--stats-every", "200", "--verbose"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Process& p = spawn("client", argv, logName);
    for (int i = 0; i < 100 && p.Running(); ++i) {
      if (readFile(log(logName)).find("\"uptime_ms\"") != std::string::npos) return p;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "vorna-boostctl did not start:\n" << readFile(log(logName));
    return p;
  }

  // SIGTERM, then checks the clean stop: exit code 0 and no diversion or firewall rule left.
  void stopBoost(Process& p, const std::string& logName) {
    ASSERT_TRUE(p.Running()) << readFile(log(logName));
    EXPECT_EQ(stopWithin(p, 5s), 0) << readFile(log(logName));
    EXPECT_EQ(diversionLeft(*topo_, "client"), "");
  }

  // Waits up to 5 s for `text` to appear in a log.
  bool waitLog(const std::string& logName, const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      if (readFile(log(logName)).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The last figures line of a vorna-boostctl log.
  nlohmann::json lastFigures(const std::string& logName) {
    nlohmann::json last;
    for (const auto& l : lines(readFile(log(logName)))) {
      if (l.starts_with("{")) last = nlohmann::json::parse(l, nullptr, false);
    }
    return last;
  }

  // Runs vorna-testsrv --game programs on the client side by side for two seconds and returns
  // each one's output.
  std::vector<std::string> runGames(const std::vector<std::pair<std::string, std::string>>& runs) {
    std::vector<Process*> ps;
    for (size_t i = 0; i < runs.size(); ++i) {
      ps.push_back(&spawn("client",
                          {runs[i].first, "--game", runs[i].second, "--rate", "200", "--size",
                           "128", "--seconds", "2"},
                          "game" + std::to_string(i) + ".out"));
    }
    for (auto* p : ps) {
      for (int i = 0; i < 100 && p->Running(); ++i) std::this_thread::sleep_for(50ms);
      EXPECT_EQ(p->Stop(), 0);
    }
    std::vector<std::string> out;
    for (size_t i = 0; i < runs.size(); ++i)
      out.push_back(readFile(log("game" + std::to_string(i) + ".out")));
    return out;
  }

  // One DNS query from a socket on the client host to `to`, waiting up to `wait` for a reply.
  DNSReply askDNS(const std::string& ip, uint16_t port, const std::vector<uint8_t>& q,
                  std::chrono::milliseconds wait) {
    int fd;
    {
      auto g = topo_->Enter("client");
      fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    DNSReply r;
    sockaddr_in to = sockaddrOf(ip, port);
    EXPECT_EQ(sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(q.size()));
    if (ready(fd, POLLIN, static_cast<int>(wait.count()))) {
      std::vector<uint8_t> buf(2048);
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n >= 0) {
        r.got = true;
        r.from = ipOf(from) + ":" + std::to_string(ntohs(from.sin_port));
        r.bytes.assign(buf.begin(), buf.begin() + n);
      }
    }
    close(fd);
    return r;
  }

  std::unique_ptr<Topology> topo_;
  std::optional<testutil::ScratchDir> scratch_;
  std::string dir_;
  std::vector<std::unique_ptr<Process>> procs_;
};

class CaptureNetns : public Fixture {
 protected:
  static constexpr const char* kClient = "10.230.1.1";
  static constexpr const char* kExit = "10.230.1.2";
  static constexpr const char* kExitOut = "44.230.2.1";  // the exit's address on the server side
  static constexpr const char* kServer = "44.230.2.2";
  static constexpr const char* kDNSAnswer = "44.230.7.7";

  void SetUp() override {
    VB_REQUIRE_ROOT();
    topo_ = std::make_unique<Topology>("vbcap");
    for (const char* h : {"client", "exit", "server"}) topo_->AddHost(h);
    topo_->Link("client", std::string(kClient) + "/24", "exit", std::string(kExit) + "/24");
    topo_->Link("exit", std::string(kExitOut) + "/24", "server", std::string(kServer) + "/24");
    topo_->Run("client", {"ip", "route", "add", "default", "via", kExit});
    topo_->Run("server", {"ip", "route", "add", "default", "via", kExitOut});
    topo_->Run("exit", {"sysctl", "-qw", "net.ipv4.ip_forward=1"});
    makeGame();
    {
      auto g = topo_->Enter("server");
      udpGame_ = std::make_unique<PeerEcho>(kServer, 9000);
      udpOther_ = std::make_unique<PeerEcho>(kServer, 9001);
      tcp_ = std::make_unique<PeerTCPEcho>(kServer, 9100);
    }
    spawn(
        "server",
        {BinDir() + "/vorna-testsrv", "--dns", std::string(kServer) + ":53", "--dns-a", kDNSAnswer},
        "dns.log");
    Process& x = spawn(
        "exit", {BinDir() + "/vorna-exit", "--listen", std::string(kExit) + ":7000", "--psk", kPSK},
        "exit.log");
    std::this_thread::sleep_for(200ms);  // relay and DNS server bound
    ASSERT_TRUE(x.Running()) << readFile(log("exit.log"));
  }
  void TearDown() override {
    udpGame_.reset();
    udpOther_.reset();
    tcp_.reset();
    Fixture::TearDown();
  }

  std::vector<std::string> exitPath() const {
    return {"--path", "exit=" + std::string(kExit) + ":7000"};
  }

  // Connects from the client host to the TCP echo, sends `size` bytes, half-closes, and reads
  // everything back to the server's own end of input. Empty on success, else what went wrong.
  std::string tcpRoundTrip(size_t size) {
    int fd;
    {
      auto g = topo_->Enter("client");
      fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    std::string err;
    sockaddr_in to = sockaddrOf(kServer, 9100);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::vector<char> out(size), back;
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 7 + i / 251);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      err = std::string("connect: ") + strerror(errno);
    }
    // The writer runs beside the reader: the echo comes back while we still send.
    std::jthread writer([&] {
      if (!err.empty()) return;
      for (size_t off = 0; off < size;) {
        ssize_t w = write(fd, out.data() + off, std::min<size_t>(size - off, 16384));
        if (w <= 0) return;
        off += static_cast<size_t>(w);
      }
      shutdown(fd, SHUT_WR);
    });
    std::vector<char> buf(65536);
    bool eof = false;
    while (err.empty()) {
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n == 0) {
        eof = true;
        break;
      }
      if (n < 0) {
        err = std::string("read: ") + strerror(errno);
        break;
      }
      back.insert(back.end(), buf.begin(), buf.begin() + n);
    }
    writer.join();
    close(fd);
    if (!err.empty()) return err;
    if (!eof) return "no end of input";
    if (back != out) return "echo differs: " + std::to_string(back.size()) + " bytes back";
    return "";
  }

  std::unique_ptr<PeerEcho> udpGame_, udpOther_;
  std::unique_ptr<PeerTCPEcho> tcp_;
};

TEST_F(CaptureNetns, GameUDPLeavesThroughTheExitOtherProgramsGoDirect) {
  auto ex = exitPath();
  std::vector<std::string> args = {"--process", "game.exe"};
  args.insert(args.end(), ex.begin(), ex.end());
  Process& boost = startBoost(args, "boost.log");
  auto out = runGames({{game(), std::string(kServer) + ":9000"},
                       {BinDir() + "/vorna-testsrv", std::string(kServer) + ":9001"}});
  // The game's socket is connected to the server, so it accepts only datagrams from the server's
  // address and port: every echo counted arrived looking as if the server had sent it.
  // The counts are taken once a second, with the echoes of the last few milliseconds still on
  // their way: a few short is not a loss.
  auto [sent, recvd] = gameCounts(out[0]);
  EXPECT_GT(sent, 100) << out[0];
  EXPECT_GE(recvd, sent * 95 / 100) << out[0];
  auto [osent, orecvd] = gameCounts(out[1]);
  EXPECT_GT(osent, 100) << out[1];
  EXPECT_GE(orecvd, osent * 95 / 100) << out[1];
  EXPECT_EQ(udpGame_->Peers(), std::set<std::string>{kExitOut});  // tunnelled
  EXPECT_EQ(udpOther_->Peers(), std::set<std::string>{kClient});  // direct

  stopBoost(boost, "boost.log");
  auto fig = lastFigures("boost.log");  // printed after the session stopped
  EXPECT_EQ(fig["game_ports"], 1) << fig.dump();
  EXPECT_GE(fig["tx_packets"].get<int>(), sent) << fig.dump();
  EXPECT_GE(fig["rx_packets"].get<int>(), recvd) << fig.dump();
  EXPECT_NE(readFile(log("boost.log")).find("msg=UDP-порт port="), std::string::npos);
}

TEST_F(CaptureNetns, DNSIsAnsweredFromTheExitsSideAndAAAALocally) {
  auto ex = exitPath();
  std::vector<std::string> args = {"--process", "game.exe", "--dns", std::string(kServer) + ":53"};
  args.insert(args.end(), ex.begin(), ex.end());
  Process& boost = startBoost(args, "boost.log");
  // The application asks a resolver on its own network that does not exist: only the path
  // through the exit to the server's resolver can answer, and the answer must look as if the
  // application's own resolver had given it.
  const std::string own = "10.230.1.53";
  auto a = askDNS(own, 53, dnsQuery(0x1234, 1), 2s);
  ASSERT_TRUE(a.got);
  EXPECT_EQ(a.from, own + ":53");
  ASSERT_GE(a.bytes.size(), 16u);
  EXPECT_EQ(a.bytes[0], 0x12);
  EXPECT_EQ(a.bytes[1], 0x34);
  EXPECT_EQ(a.bytes[7], 1);  // one answer
  std::vector<uint8_t> want = {44, 230, 7, 7};
  EXPECT_EQ(std::vector<uint8_t>(a.bytes.end() - 4, a.bytes.end()), want);

  // The server's resolver would give an AAAA record; the capture answers first, empty.
  auto q6 = dnsQuery(0xBEEF, 28);
  auto aaaa = askDNS(own, 53, q6, 2s);
  ASSERT_TRUE(aaaa.got);
  EXPECT_EQ(aaaa.from, own + ":53");
  std::vector<uint8_t> empty = q6;
  empty[2] = 0x81;
  empty[3] = 0x80;
  EXPECT_EQ(aaaa.bytes, empty);
  stopBoost(boost, "boost.log");
}

TEST_F(CaptureNetns, DNSGoesDirectAfterThreeSecondsOfASilentResolver) {
  auto ex = exitPath();
  // Nothing listens on 5353: the tunnelled queries are never answered.
  std::vector<std::string> args = {"--process", "game.exe", "--dns",
                                   std::string(kServer) + ":5353"};
  args.insert(args.end(), ex.begin(), ex.end());
  Process& boost = startBoost(args, "boost.log");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(askDNS(kServer, 53, dnsQuery(1, 1), 1s).got);  // tunnelled, lost
  std::this_thread::sleep_until(t0 + 3500ms);        // half a second of margin for a busy machine
  auto r = askDNS(kServer, 53, dnsQuery(2, 1), 2s);  // the wait is over: sent directly
  ASSERT_TRUE(r.got);
  EXPECT_EQ(r.from, std::string(kServer) + ":53");
  EXPECT_EQ(r.bytes[7], 1);
  stopBoost(boost, "boost.log");
  EXPECT_NE(readFile(log("boost.log"))
                .find("msg=\"резолвер через сервер не отвечает — DNS временно напрямую\""),
            std::string::npos)
      << readFile(log("boost.log"));
}

TEST_F(CaptureNetns, SelectedTCPTravelsAsAStreamWithAnOrderlyClose) {
  auto ex = exitPath();
  // Without --tcp the connection of a selected process goes direct.
  {
    std::vector<std::string> args = {"--process", selfName()};
    args.insert(args.end(), ex.begin(), ex.end());
    Process& boost = startBoost(args, "direct.log");
    EXPECT_EQ(tcpRoundTrip(4096), "");
    stopBoost(boost, "direct.log");
    EXPECT_EQ(tcp_->Peers(), std::set<std::string>{kClient});
  }
  std::vector<std::string> args = {"--process", selfName(), "--tcp"};
  args.insert(args.end(), ex.begin(), ex.end());
  Process& boost = startBoost(args, "boost.log");
  // Redirection starts on the session's own thread just after start-up; connections opened
  // before it are left alone, so wait for it.
  ASSERT_TRUE(waitLog("boost.log", "msg=\"TCP будет идти через туннель\""))
      << readFile(log("boost.log"));
  // Large enough that both directions are busy at once and the stream carries many frames.
  EXPECT_EQ(tcpRoundTrip(1 << 20), "") << readFile(log("boost.log")) << readFile(log("exit.log"));
  EXPECT_EQ(tcp_->Peers(), (std::set<std::string>{kClient, kExitOut}));
  EXPECT_EQ(tcp_->OrderlyCloses(), 2);
  std::string journal = readFile(log("boost.log"));
  EXPECT_NE(journal.find("msg=\"TCP игры через туннель\" dst=44.230.2.2:9100"), std::string::npos)
      << journal;
  stopBoost(boost, "boost.log");
}

// Split routing: a second exit takes the destinations inside its Only list, the main exit the
// rest.
//
//   client 10.231.1.1 ── 10.231.1.2 exit1 44.231.1.1 ── 44.231.1.2 server
//   client 10.231.2.1 ── 10.231.2.2 exit2 44.231.2.1 ── 44.231.2.2 server
//   server: 44.231.8.2 (outside Only), 44.231.9.2 (inside Only 44.231.9.0/24)
class SplitNetns : public Fixture {
 protected:
  void SetUp() override {
    VB_REQUIRE_ROOT();
    topo_ = std::make_unique<Topology>("vbspl");
    for (const char* h : {"client", "exit1", "exit2", "server"}) topo_->AddHost(h);
    topo_->Link("client", "10.231.1.1/24", "exit1", "10.231.1.2/24");
    topo_->Link("client", "10.231.2.1/24", "exit2", "10.231.2.2/24");
    topo_->Link("exit1", "44.231.1.1/24", "server", "44.231.1.2/24");
    topo_->Link("exit2", "44.231.2.1/24", "server", "44.231.2.2/24");
    topo_->Run("client", {"ip", "route", "add", "default", "via", "10.231.1.2"});
    for (const char* a : {"44.231.8.2/32", "44.231.9.2/32"}) {
      topo_->Run("server", {"ip", "addr", "add", a, "dev", "lo"});
    }
    topo_->Run("exit1", {"ip", "route", "add", "44.231.8.0/23", "via", "44.231.1.2"});
    topo_->Run("exit2", {"ip", "route", "add", "44.231.8.0/23", "via", "44.231.2.2"});
    makeGame();
    {
      auto g = topo_->Enter("server");
      outside_ = std::make_unique<PeerEcho>("44.231.8.2", 9000);
      inside_ = std::make_unique<PeerEcho>("44.231.9.2", 9000);
    }
    Process& x1 =
        spawn("exit1", {BinDir() + "/vorna-exit", "--listen", "10.231.1.2:7000", "--psk", kPSK},
              "exit1.log");
    Process& x2 = spawn(
        "exit2", {BinDir() + "/vorna-exit", "--listen", "10.231.2.2:7000", "--psk", kSplitPSK},
        "exit2.log");
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(x1.Running()) << readFile(log("exit1.log"));
    ASSERT_TRUE(x2.Running()) << readFile(log("exit2.log"));
  }
  void TearDown() override {
    outside_.reset();
    inside_.reset();
    Fixture::TearDown();
  }

  std::unique_ptr<PeerEcho> outside_, inside_;
};

TEST_F(SplitNetns, DestinationsInsideOnlyLeaveThroughTheSecondExit) {
  Process& boost = startBoost(
      {"--process", "game.exe", "--path", "main=10.231.1.2:7000", "--split-psk", kSplitPSK,
       "--split-path", "second=10.231.2.2:7000", "--split-only", "44.231.9.0/24"},
      "boost.log");
  auto out = runGames({{game(), "44.231.9.2:9000"}, {game(), "44.231.8.2:9000"}});
  for (const auto& o : out) {
    auto [sent, recvd] = gameCounts(o);
    EXPECT_GT(sent, 100) << o;
    EXPECT_GE(recvd, sent * 95 / 100) << o;  // a few may still be on their way
  }
  EXPECT_EQ(inside_->Peers(), std::set<std::string>{"44.231.2.1"});   // second exit
  EXPECT_EQ(outside_->Peers(), std::set<std::string>{"44.231.1.1"});  // main exit
  stopBoost(boost, "boost.log");
  EXPECT_EQ(readFile(log("boost.log")).find("второй выход не запущен"), std::string::npos);
}

// A run that crashed left its proxy's accept rule behind; the next start removes it and keeps
// the rule of a proxy that still listens.
TEST(FirewallNetns, RulesOfACrashedRunGoAtTheNextStart) {
  VB_REQUIRE_ROOT();
  Topology t("vbfw");
  t.AddHost("game");
  // Any INPUT rule means a firewall is there to open.
  ASSERT_EQ(t.Run("game", {"iptables", "-A", "INPUT", "-p", "udp", "--dport", "9", "-j", "DROP"}),
            0);
  auto ruleFor = [](const std::string& port) {
    return std::vector<std::string>{"-p",      "tcp",       "--dport",           port, "-m",
                                    "comment", "--comment", "Vorna Booster TCP", "-j", "ACCEPT"};
  };
  auto ipt = [&](std::vector<std::string> head, const std::string& port) {
    auto r = ruleFor(port);
    head.insert(head.begin(), "iptables");
    head.insert(head.end(), r.begin(), r.end());
    return t.Run("game", head);
  };
  ASSERT_EQ(t.Run("game", {"iptables", "-N", "VORNA-TCP"}), 0);
  ASSERT_EQ(ipt({"-A", "VORNA-TCP"}, "1"), 0);  // the crashed run's proxy port
  auto g = t.Enter("game");
  auto live = net::Listen(*net::AddrPort::Parse("0.0.0.0:0"));
  ASSERT_TRUE(live) << live.error().text();
  auto next = net::Listen(*net::AddrPort::Parse("0.0.0.0:0"));
  ASSERT_TRUE(next) << next.error().text();
  std::string livePort = std::to_string((*live)->Addr().port);
  ASSERT_EQ(ipt({"-A", "VORNA-TCP"}, livePort), 0);  // another run that is still alive
  ASSERT_FALSE(capture::allowProxyInFirewall((*next)->Addr().port));
  EXPECT_NE(ipt({"-C", "VORNA-TCP"}, "1"), 0);
  EXPECT_EQ(ipt({"-C", "VORNA-TCP"}, livePort), 0);
  EXPECT_EQ(ipt({"-C", "VORNA-TCP"}, std::to_string((*next)->Addr().port)), 0);
}

}  // namespace
}  // namespace vb::netns
