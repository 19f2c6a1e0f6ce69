#include "internal/protocol/splice.h"

#include "internal/net/tcp.h"
#include "internal/protocol/stream.h"
#include "internal/testutil/testutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace vb::protocol {
namespace {

using namespace std::chrono_literals;

View bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::pair<std::unique_ptr<net::TCPConn>, std::unique_ptr<net::TCPConn>> tcpPair() {
  auto p = testutil::LoopbackPair();
  EXPECT_TRUE(p) << p.error().text();
  if (!p) return {};
  return std::move(*p);
}

// Reads until an error; returns the bytes and the error.
std::pair<std::string, core::Error> drain(net::Conn& c) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    net::IOResult r = c.Read(buf);
    if (r.err) return {out, r.err};
    out.append(reinterpret_cast<char*>(buf), r.n);
  }
}

int sysCode(const core::Error& e) {
  const net::SysError* se = e.as<net::SysError>();
  return se ? se->Code : 0;
}

// The TCP proxy's picture: game ⇄ proxy side | Splice | client stream ⇄ exit's stream.
struct Proxy {
  std::unique_ptr<net::TCPConn> game, proxySide;
  std::unique_ptr<Stream> client, exit;

  Proxy() {
    std::tie(game, proxySide) = tcpPair();
    auto [c, e] = tcpPair();
    AcceptConfig cfg{.PSK = "correct horse battery", .Tickets = {}};
    auto srv = std::async(std::launch::async, [&, conn = std::shared_ptr<net::Conn>(std::move(e))] {
      return AcceptStream(conn, cfg);
    });
    Credentials cred;
    cred.PSK = "correct horse battery";
    auto cs = ClientStream(std::move(c), cred);
    auto ss = srv.get();
    EXPECT_TRUE(cs && ss);
    client = std::move(*cs);
    exit = std::move(*ss);
    EXPECT_FALSE(client->SendConnect({*net::Addr::Parse("203.0.113.9"), 27015}));
    EXPECT_TRUE(exit->ReadConnect());
    for (auto* c2 : {static_cast<net::Conn*>(game.get()), static_cast<net::Conn*>(exit.get())})
      (void)c2->SetDeadline(std::chrono::steady_clock::now() +
                            10s);  // a hung test fails, not hangs
  }
};

TEST(Splice, CloseTravelsAsHalfCloseWhileTheOtherWayFlows) {
  Proxy p;
  auto spliced = std::async(std::launch::async, [&] { Splice(*p.proxySide, *p.client); });

  ASSERT_FALSE(p.exit->SendReply(ReplyOK));
  ASSERT_FALSE(p.exit->Write(bytes("welcome")).err);
  ASSERT_FALSE(p.exit->CloseWrite());
  // The game reads the data and then a clean end: its connection was half-closed, not reset.
  auto [fromExit, endErr] = drain(*p.game);
  EXPECT_EQ(fromExit, "welcome");
  EXPECT_TRUE(endErr.is(net::ErrEOF)) << endErr.text();

  // Towards the exit everything still flows.
  ASSERT_FALSE(p.game->Write(bytes("still talking")).err);
  uint8_t buf[64];
  net::IOResult r = p.exit->Read(buf);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "still talking");
  EXPECT_EQ(spliced.wait_for(30ms), std::future_status::timeout);

  // The game finishes too: the exit reads a close frame, and the splice is over.
  ASSERT_FALSE(p.game->CloseWrite());
  auto [rest, exitEnd] = drain(*p.exit);
  EXPECT_EQ(rest, "");
  EXPECT_TRUE(exitEnd.is(net::ErrEOF)) << exitEnd.text();
  ASSERT_EQ(spliced.wait_for(5s), std::future_status::ready);
  // Both spliced connections were closed.
  EXPECT_TRUE(p.proxySide->Read(buf).err.is(net::ErrClosed));
  EXPECT_TRUE(p.client->Underlying().Read(buf).err.is(net::ErrClosed));
}

// Wraps a connection and, once its Read has failed, lingers before returning, so that a Splice
// that did not wait for both copies would return first.
class SlowToLeave : public net::Conn {
 public:
  explicit SlowToLeave(net::Conn& c) : c_(c) {}
  net::IOResult Read(net::MutView b) override {
    net::IOResult r = c_.Read(b);
    if (r.err) {
      std::this_thread::sleep_for(50ms);
      left = true;
    }
    return r;
  }
  net::IOResult Write(View d) override { return c_.Write(d); }
  core::Error Close() override { return c_.Close(); }
  core::Error CloseWrite() override { return c_.CloseWrite(); }
  void Abort() override { c_.Abort(); }
  net::AddrPort LocalAddr() const override { return c_.LocalAddr(); }
  net::AddrPort RemoteAddr() const override { return c_.RemoteAddr(); }
  core::Error SetDeadline(net::Deadline t) override { return c_.SetDeadline(t); }
  core::Error SetReadDeadline(net::Deadline t) override { return c_.SetReadDeadline(t); }
  core::Error SetWriteDeadline(net::Deadline t) override { return c_.SetWriteDeadline(t); }
  std::atomic<bool> left{false};

 private:
  net::Conn& c_;
};

TEST(Splice, RefusedConnectResetsBothAndWaitsForBothCopies) {
  // Either argument order: Splice copies one direction on its own thread and must join it.
  for (bool gameFirst : {true, false}) {
    SCOPED_TRACE(gameFirst ? "Splice(game, stream)" : "Splice(stream, game)");
    Proxy p;
    SlowToLeave game(*p.proxySide);
    auto spliced = std::async(std::launch::async, [&] {
      if (gameFirst) {
        Splice(game, *p.client);
      } else {
        Splice(*p.client, game);
      }
    });
    // Let the game→exit copy block in its read before the refusal arrives.
    std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(p.exit->SendReply(ReplyForbidden));

    ASSERT_EQ(spliced.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(game.left) << "Splice returned before the game-side copy ended";
    // Both peers see resets, not orderly ends.
    auto [g, gameErr] = drain(*p.game);
    EXPECT_EQ(sysCode(gameErr), ECONNRESET) << gameErr.text();
    auto [e, exitErr] = drain(*p.exit);
    EXPECT_EQ(sysCode(exitErr), ECONNRESET) << exitErr.text();
  }
}

TEST(Splice, PlainTCPErrorResetsTheOtherSide) {
  auto [gameA, proxyA] = tcpPair();
  auto [proxyB, serverB] = tcpPair();
  auto spliced = std::async(std::launch::async, [&] { Splice(*proxyA, *proxyB); });
  ASSERT_FALSE(gameA->Write(bytes("through")).err);
  uint8_t buf[16];
  net::IOResult r = serverB->Read(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "through");
  gameA->Abort();  // the game's side fails: the server side must be reset too
  ASSERT_EQ(spliced.wait_for(5s), std::future_status::ready);
  auto [rest, err] = drain(*serverB);
  EXPECT_EQ(sysCode(err), ECONNRESET) << err.text();
}

TEST(Splice, ContextEndsIt) {
  auto [gameA, proxyA] = tcpPair();
  auto [proxyB, serverB] = tcpPair();
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  auto spliced = std::async(std::launch::async, [&, c = ctx] { Splice(*proxyA, *proxyB, c); });
  EXPECT_EQ(spliced.wait_for(30ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(spliced.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(sysCode(drain(*gameA).second), ECONNRESET);
  EXPECT_EQ(sysCode(drain(*serverB).second), ECONNRESET);
}

}  // namespace
}  // namespace vb::protocol
