// vorna-exit as an operator runs it, on loopback: the ready line names the port it picked, the
// PSK comes from a file, and no secret shows in its command line, its log (at debug level,
// while sessions open under the PSK, a static ticket and a sealed ticket) or to other users.
#include "internal/core/base64.h"
#include "internal/protocol/codec.h"
#include "internal/protocol/credentials.h"
#include "internal/ticket/ticket.h"
#include "internal/net/udp.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace vb::relay {
namespace {

using namespace std::chrono_literals;
using protocol::Bytes;

std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// vorna-exit started with `args`; stdout (where the ready line goes) is read through a pipe.
class ExitProcess {
 public:
  explicit ExitProcess(const std::vector<std::string>& args, const std::string& errLog) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv = {VB_EXIT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(p[1], 1);
      int e = open(errLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (e >= 0) dup2(e, 2);
      execv(cargv[0], cargv.data());
      _exit(127);
    }
    close(p[1]);
    out_ = p[0];
  }
  ~ExitProcess() {
    Stop();
    close(out_);
  }
  // The first line on stdout within `limit`, or empty.
  std::string FirstLine(std::chrono::milliseconds limit = 5s) {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + limit;
    char c;
    while (std::chrono::steady_clock::now() < until) {
      pollfd pfd{out_, POLLIN, 0};
      if (poll(&pfd, 1, 50) != 1) continue;
      if (read(out_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return "";
  }
  // SIGTERM and the exit status (-1 if it had to be killed).
  int Stop() {
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = 0;
        return status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
    return status_ = -1;
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = -1;
};

// Sends one datagram from a fresh socket and waits for an answer that opens under `c`.
bool answered(const net::AddrPort& to, const Bytes& dg, const protocol::Codec& c) {
  auto s = net::udp::Socket::Dial(to, net::Addr::From4(0x7f000001));
  if (!s || s->Send(dg) != 0) return false;
  pollfd pfd{s->Fd(), POLLIN, 0};
  if (poll(&pfd, 1, 2000) != 1) return false;
  Bytes buf(65535), plain;
  ssize_t n = s->Recv(buf);
  if (n <= 0) return false;
  buf.resize(size_t(n));
  return c.Open(plain, buf).has_value();
}

class ExitBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/vbexit" + std::to_string(getpid());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(ExitBinary, ReadyLinePortZeroAndNoSecretInArgvOrLog) {
  const std::string psk = "exit binary psk, read from a file";
  { std::ofstream(dir_ + "/psk") << psk << "\n"; }
  ASSERT_FALSE(ticket::WriteNewSecret(dir_ + "/ticket.key"));
  auto ring = ticket::Keyring::Load({dir_ + "/ticket.key"});
  ASSERT_TRUE(ring);
  const Bytes staticTicket = {0x51, 0x7a, 0x11, 0x22, 0x33};
  std::array<uint8_t, 32> staticKey;
  staticKey.fill(0x5c);
  ticket::Ticket t;
  t.UserID = 77;
  t.Issued = std::chrono::system_clock::now();
  t.Expires = t.Issued + 1h;
  t.Key.fill(0xd3);
  const ticket::Sealed sealed = ring->Seal(t);
  const std::string secretHex = readFile(dir_ + "/ticket.key");

  ExitProcess exit(
      {"--listen", "127.0.0.1:0", "--psk-file", dir_ + "/psk", "--ticket",
       core::Hex(staticTicket) + "=" + core::Hex(staticKey) + ":5", "--ticket-secret",
       dir_ + "/ticket.key", "--log", dir_ + "/exit.log", "--verbose", "--workers", "1"},
      dir_ + "/stderr.log");
  std::string ready = exit.FirstLine();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      ready, m, std::regex(R"re(\{"ready":true,"listen":"(127\.0\.0\.1:(\d+))"\})re")))
      << "ready line: " << ready << "\n"
      << readFile(dir_ + "/stderr.log");
  ASSERT_NE(m[2].str(), "0");
  auto at = net::AddrPort::Parse(m[1].str());
  ASSERT_TRUE(at);

  // A session under the PSK read from the file, one under the static ticket, one under a
  // sealed ticket: each is answered at the port the line named.
  auto pskCodec = protocol::NewCodec(psk);
  ASSERT_TRUE(pskCodec);
  Bytes dg;
  pskCodec->Seal(dg, {protocol::TypePing, 0xA1, 1}, Bytes{1, 2, 3});
  EXPECT_TRUE(answered(*at, dg, *pskCodec)) << "the PSK from --psk-file";
  for (auto [ticketBytes, key, sid] :
       {std::tuple{staticTicket, staticKey, uint64_t{0xA2}},
        std::tuple{Bytes(sealed.begin(), sealed.end()), t.Key, uint64_t{0xA3}}}) {
    auto c = protocol::NewCodecKey(key);
    ASSERT_TRUE(c);
    auto s = net::udp::Socket::Dial(*at, net::Addr::From4(0x7f000001));
    ASSERT_TRUE(s);
    Bytes td, ping;
    c->SealTicket(td, {0, sid, 1}, ticketBytes);
    c->Seal(ping, {protocol::TypePing, sid, 2}, Bytes{4});
    ASSERT_EQ(s->Send(td), 0);
    ASSERT_EQ(s->Send(ping), 0);
    pollfd pfd{s->Fd(), POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 2000), 1) << "no pong for session " << sid;
  }

  // The command line other users can read has no secret left in it.
  std::string cmdline = readFile("/proc/" + std::to_string(exit.Pid()) + "/cmdline");
  ASSERT_FALSE(cmdline.empty());
  EXPECT_EQ(cmdline.find(core::Hex(staticKey)), std::string::npos) << "the static ticket's key";
  EXPECT_EQ(cmdline.find(core::Hex(staticTicket)), std::string::npos) << "the static ticket";
  EXPECT_NE(cmdline.find(dir_ + "/psk"), std::string::npos) << "a file name is no secret";

  EXPECT_EQ(exit.Stop(), 0);
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/exit.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the log is for the operator only";

  // Everything the exit wrote, at debug level, names the sessions and never a key or ticket.
  const std::string log = readFile(dir_ + "/exit.log") + readFile(dir_ + "/stderr.log");
  EXPECT_NE(log.find("00000000000000a3"), std::string::npos) << "sessions logged at debug:\n"
                                                             << log;
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"PSK", psk},
      {"static ticket", core::Hex(staticTicket)},
      {"static key", core::Hex(staticKey)},
      {"sealed ticket", core::Hex(Bytes(sealed.begin(), sealed.end()))},
      {"ticket key", core::Hex(t.Key)},
      {"ticket secret", secretHex.substr(0, 64)},
  };
  for (const auto& [what, s] : secrets) {
    EXPECT_EQ(log.find(s), std::string::npos) << what << " in the log:\n" << log;
    // Hex is logged in either case by some formatters.
    std::string upper = s;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(log.find(upper), std::string::npos) << what << " in the log";
  }
}

TEST_F(ExitBinary, RefusesAndSaysWhy) {
  ExitProcess exit({"--listen", "127.0.0.1:0", "--psk-file", dir_ + "/missing"},
                   dir_ + "/stderr.log");
  EXPECT_EQ(exit.FirstLine(2s), "") << "no ready line when it cannot start";
  EXPECT_EQ(exit.Stop(), 1);
  EXPECT_NE(readFile(dir_ + "/stderr.log").find("--psk-file"), std::string::npos);
}

}  // namespace
}  // namespace vb::relay
