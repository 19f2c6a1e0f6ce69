// The TCP side of the relay in-process on loopback: streams through an exit (and a forwarder in
// front of it) to a TCP echo server, refusals, and what a stalled or hostile peer runs into.
#include "internal/relay/stream_relay.h"

#include "internal/net/tcp.h"
#include "internal/protocol/credentials.h"
#include "internal/protocol/stream.h"
#include "internal/tunnel/tunneltest/tcp_echo.h"
#include "internal/testutil/testutil.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace vb::relay {
namespace {

using namespace std::chrono_literals;
using protocol::Bytes;
using tunnel::tunneltest::TCPEcho;

// Drives real relays on loopback, each on its own thread, with clients that speak the stream
// protocol, and checks both what the client sees and what the relay counted. A test starts a relay
// from a config, connects through the helpers, then reads the outcome from the stream: echoed
// bytes, a refusal carrying a status, or a bare connection error. Relay counters change on other
// threads, so values that may lag behind what the client sees are polled. Client connections carry
// a deadline, which is why the tests tell a timeout, meaning the relay did nothing, from any other
// read error.
const std::string kPSK = "stream relay psk";
const net::Addr kLoop = *net::Addr::Parse("127.0.0.1");
const Bytes kTicket = {'t', 'i', 'c', 'k', 'e', 't', '-', '1'};
const std::array<uint8_t, 32> kTicketKey = {1, 2, 3, 4, 5, 6, 7, 8, 9};

// Port 0 lets the kernel pick a free port, so tests must ask the running relay for its address.
// The exit accepts both the PSK and the one ticket; tests that need less narrow a copy.
StreamConfig exitConfig() {
  StreamConfig cfg;
  cfg.Listen = {kLoop, 0};
  cfg.PSK = kPSK;
  cfg.Tickets.push_back({kTicket, kTicketKey});
  cfg.AllowPrivate = true;  // the echo server is on loopback
  return cfg;
}

// A relay running on its own thread.
struct Runner : testutil::Runner<StreamRelay> {
  explicit Runner(StreamConfig cfg) : testutil::Runner<StreamRelay>(newRelay(std::move(cfg))) {}
  net::AddrPort Addr() const { return (*this)->LocalAddr(); }
  StreamStats S() const { return (*this)->GetStats(); }

  // Throws on failure because it runs while the base class is being initialised, where there is no
  // relay yet and no way to leave the test early.
  static std::unique_ptr<StreamRelay> newRelay(StreamConfig cfg) {
    auto r = StreamRelay::New(std::move(cfg));
    if (!r) throw std::runtime_error(r.error().text());
    return std::move(*r);
  }
};

protocol::Credentials pskCred(const std::string& psk = kPSK) {
  protocol::Credentials c;
  c.PSK = psk;
  return c;
}

// The key stays kTicketKey whatever ticket is passed, so a caller can present an unknown ticket
// with an otherwise valid key.
protocol::Credentials ticketCred(Bytes ticket = kTicket) {
  protocol::Credentials c;
  c.Ticket = std::move(ticket);
  c.Key = kTicketKey;
  return c;
}

// Returns null after recording the failure, so callers have to check the result. The deadline is
// one absolute point in time: all later reads and writes on the connection share the same 10
// seconds.
std::shared_ptr<net::Conn> dial(net::AddrPort to) {
  auto c = net::Dial(core::Context::Background(), to);
  EXPECT_TRUE(c) << c.error().text();
  if (!c) return nullptr;
  // No test may hang on a relay that misbehaves.
  (void)(*c)->SetDeadline(std::chrono::steady_clock::now() + 10s);
  return std::shared_ptr<net::Conn>(std::move(*c));
}

// A client stream through the relay at `relay`, connect request sent.
std::unique_ptr<protocol::Stream> open(net::AddrPort relay, const protocol::Credentials& cred,
                                       net::AddrPort dst) {
  auto conn = dial(relay);
  if (!conn) return nullptr;
  auto s = protocol::ClientStream(conn, cred);
  EXPECT_TRUE(s) << s.error().text();
  if (!s) return nullptr;
  // Only the request goes out here; the exit's answer is not awaited, and a refusal surfaces in
  // the caller's first Read.
  EXPECT_FALSE((*s)->SendConnect(dst));
  return std::move(*s);
}

// The i * 131 term repeats every 256 bytes, so i >> 12 shifts each 4 KiB block by one to expose
// lost or swapped blocks. With seed 3, b[0] is 3, b[1] is 134, b[2] is 265 mod 256 = 9, and
// b[4096] is 4 rather than 3.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + seed + (i >> 12));
  return b;
}

// Sends `data` and half-closes on one thread while reading on this one until end of input.
// Returns what came back and the error that ended the reading (ErrEOF when orderly).
std::pair<Bytes, core::Error> roundTrip(net::Conn& c, const Bytes& data) {
  core::Error werr;
  // Writing and reading must overlap: the echo sends while it receives, so with a large `data` and
  // no reader the buffers in both directions could fill and block the writer.
  std::jthread writer([&] {
    if (auto r = c.Write(data); r.err) {
      werr = r.err;
      return;
    }
    werr = c.CloseWrite();
  });
  Bytes got;
  std::vector<uint8_t> buf(32 << 10);
  core::Error end;
  for (;;) {
    auto r = c.Read(buf);
    if (r.err) {
      end = r.err;
      break;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(r.n));
  }
  // The writer thread owns werr until it is joined; only then may it be read here.
  writer.join();
  EXPECT_FALSE(werr) << werr.text();
  return {got, end};
}

// Binding and closing again yields a port number that was free a moment ago, so a connect to it
// finds no listener.
net::AddrPort closedPort() {
  auto ln = net::Listen({kLoop, 0});
  net::AddrPort a = (*ln)->Addr();
  (void)(*ln)->Close();
  return a;
}

TEST(StreamRelayNew, NeedsAKeyAndAUsablePsk) {
  StreamConfig none;
  none.Listen = {kLoop, 0};
  auto r = StreamRelay::New(none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "нужен PSK или хотя бы один билет");

  StreamConfig shortPSK = none;
  shortPSK.PSK = "1234567";
  r = StreamRelay::New(shortPSK);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(protocol::ErrShortPSK));

  StreamConfig fwd = none;  // a forwarder holds no keys
  fwd.ForwardTo = net::AddrPort{kLoop, 9};
  EXPECT_TRUE(StreamRelay::New(fwd));
}

TEST(StreamRelay, PskAndTicketStreamsEchoBothWaysAndHalfClose) {
  TCPEcho echo;
  Runner exit(exitConfig());
  const Bytes data = pattern(1 << 20, 3);
  // Both credentials go to the same exit, one after the other, so the totals checked after the
  // loop are 2.
  for (const auto& [name, cred] :
       {std::pair{"psk", pskCred()}, std::pair{"ticket", ticketCred()}}) {
    SCOPED_TRACE(name);
    auto s = open(exit.Addr(), cred, echo.Addr());
    ASSERT_NE(s, nullptr);
    auto [got, end] = roundTrip(*s, data);
    EXPECT_TRUE(end.is(net::ErrEOF)) << end.text();  // the echo's half-close, as a close frame
    EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size() << " bytes";
  }
  EXPECT_EQ(echo.Connections(), 2);
  // The client can see the end of its stream before the exit has finished with the connection,
  // hence the polling.
  EXPECT_TRUE(testutil::Eventually([&] { return exit.S().Conns == 0; }));
  EXPECT_EQ(exit.S().Spliced, 2u);
}

TEST(StreamRelay, RefusalsReachTheClientThoughItSentDataAhead) {
  TCPEcho echo;
  struct Case {
    const char* name;
    bool allowPrivate;
    net::AddrPort dst;
    protocol::ReplyStatus want;
  };
  // AllowPrivate is on in the last two cases so that the loopback address cannot be what causes
  // the refusal; the first case names a live server so that only the address rule can.
  const Case cases[] = {
      {"loopback without --allow-private", false, echo.Addr(), protocol::ReplyForbidden},
      {"port 0", true, {kLoop, 0}, protocol::ReplyForbidden},
      {"nobody listening", true, closedPort(), protocol::ReplyUnreachable},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    StreamConfig cfg = exitConfig();
    cfg.AllowPrivate = tc.allowPrivate;
    Runner exit(cfg);
    auto s = open(exit.Addr(), pskCred(), tc.dst);
    ASSERT_NE(s, nullptr);
    // A proxy writes what the game sent without waiting for the reply.
    ASSERT_FALSE(s->Write(pattern(200 << 10, 1)).err);
    uint8_t buf[64];
    for (int i = 0; i < 2; ++i) {  // sticky
      auto r = s->Read(buf);
      ASSERT_TRUE(r.err);
      const auto* ce = r.err.as<protocol::ConnectError>();
      ASSERT_NE(ce, nullptr) << r.err.text();
      EXPECT_EQ(ce->Status, tc.want);
      EXPECT_EQ(r.err.text(), "exit: " + protocol::ReplyStatusString(tc.want));
    }
    // Read once without polling: the test relies on the exit counting a refusal before the client
    // can see it.
    StreamStats st = exit.S();
    EXPECT_EQ(st.Forbidden, tc.want == protocol::ReplyForbidden ? 1u : 0u);
    EXPECT_EQ(st.Unreachable, tc.want == protocol::ReplyUnreachable ? 1u : 0u);
    EXPECT_EQ(st.Spliced, 0u);
  }
  // The first case pointed at this very server, so zero shows that the exit refused before
  // connecting out.
  EXPECT_EQ(echo.Connections(), 0);
}

TEST(StreamRelay, RefusedHandshakesAreResetAndCounted) {
  TCPEcho echo;
  // The ticket stays in place, since an exit with no credentials at all could not be created.
  StreamConfig ticketsOnly = exitConfig();
  ticketsOnly.PSK.clear();
  struct Case {
    const char* name;
    StreamConfig cfg;
    protocol::Credentials cred;
  };
  const Case cases[] = {
      {"wrong psk", exitConfig(), pskCred("another psk entirely")},
      {"unknown ticket", exitConfig(), ticketCred({'t', 'i', 'c', 'k', 'e', 't', '-', '2'})},
      {"ticket with the wrong key", exitConfig(),
       [] {
         // Flips one bit: the first key byte goes from 1 to 0 while the ticket itself is still one
         // the exit knows.
         auto c = ticketCred();
         c.Key[0] ^= 1;
         return c;
       }()},
      {"psk hello to a tickets-only exit", ticketsOnly, pskCred()},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Runner exit(tc.cfg);
    auto conn = dial(exit.Addr());
    ASSERT_NE(conn, nullptr);
    auto s = protocol::ClientStream(conn, tc.cred);
    ASSERT_TRUE(s) << s.error().text();
    // A hello the exit refuses is reset at once, so the connect request may already fail.
    (void)(*s)->SendConnect(echo.Addr());
    uint8_t buf[64];
    auto r = (*s)->Read(buf);
    ASSERT_TRUE(r.err);
    // A failed handshake earns no status reply, unlike a refused destination, so the error must
    // not be a ConnectError.
    EXPECT_EQ(r.err.as<protocol::ConnectError>(), nullptr) << r.err.text();
    EXPECT_FALSE(r.err.is(net::ErrTimeout)) << "the exit should have dropped the connection";
    EXPECT_TRUE(
        testutil::Eventually([&] { return exit.S().BadHandshake == 1 && exit.S().Conns == 0; }));
  }
  EXPECT_EQ(echo.Connections(), 0);
}

TEST(StreamRelay, StalledHandshakeIsCutAtTheLimit) {
  struct Case {
    const char* name;
    std::function<void(net::Conn&)> send;  // after the server hello has been read
  };
  const Case cases[] = {
      {"says nothing", [](net::Conn&) {}},
      {"half a hello",
       [](net::Conn& c) {
         (void)c.Write(Bytes{'V', 'B', 'T', 1, 0, 0, 0});
       }},
      {"ticket hello, ticket cut short",
       [](net::Conn& c) {
         // The fixed-size part is complete, but only 3 of the ticket's 8 bytes follow it, which
         // leaves the exit waiting in the variable part.
         Bytes hello(protocol::HelloSize, 0);
         hello[0] = 'V', hello[1] = 'B', hello[2] = 'T', hello[3] = protocol::HelloTicket;
         hello.insert(hello.end(), kTicket.begin(), kTicket.begin() + 3);
         (void)c.Write(hello);
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    StreamConfig cfg = exitConfig();
    const auto limit = 200ms;
    cfg.HandshakeLimit = limit;
    Runner exit(cfg);
    // Taken before the dial, so the exit's own timer cannot have started earlier and the lower
    // bound below holds.
    auto t0 = std::chrono::steady_clock::now();
    auto c = dial(exit.Addr());
    ASSERT_NE(c, nullptr);
    uint8_t hello[protocol::HelloSize];
    ASSERT_FALSE(net::ReadFull(*c, hello).err);  // the server speaks first
    tc.send(*c);
    uint8_t b[1];
    auto r = c->Read(b);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(r.err);
    EXPECT_FALSE(r.err.is(net::ErrTimeout)) << "the exit never cut the connection";
    // The cut must fall between 200 ms and 1700 ms; the upper bound leaves room for slow
    // scheduling yet stays well under the client's 10 second deadline.
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + 1500ms);
    EXPECT_TRUE(
        testutil::Eventually([&] { return exit.S().Handshakes == 0 && exit.S().Conns == 0; }));
    EXPECT_EQ(exit.S().BadHandshake, 1u);
  }
}

TEST(StreamRelay, CapsResetExtraConnectionsOnAccept) {
  TCPEcho echo;
  struct Case {
    const char* name;
    size_t maxConns, maxHandshakes;
  };
  // With one handshake allowed, the stuck connection holds the only slot, because the established
  // stream has given its own back. With two connections allowed, the established and the stuck one
  // fill both. Either way the third is over the cap, and the other limit of 100 stays out of play.
  for (const Case& tc : {Case{"handshakes", 100, 1}, Case{"connections", 2, 100}}) {
    SCOPED_TRACE(tc.name);
    StreamConfig cfg = exitConfig();
    cfg.MaxConns = tc.maxConns;
    cfg.MaxHandshakes = tc.maxHandshakes;
    Runner exit(cfg);
    // One established stream and one connection stuck in its handshake.
    auto s = open(exit.Addr(), pskCred(), echo.Addr());
    ASSERT_NE(s, nullptr);
    ASSERT_FALSE(s->Write(Bytes{'h', 'i'}).err);
    uint8_t buf[8];
    // An echoed reply proves that this stream is past its handshake before the next connection
    // arrives.
    auto r = s->Read(buf);
    ASSERT_FALSE(r.err) << r.err.text();
    // Having read the server's hello, the test knows the relay has accepted this connection and
    // begun its handshake.
    auto stuck = dial(exit.Addr());
    uint8_t hello[protocol::HelloSize];
    ASSERT_FALSE(net::ReadFull(*stuck, hello).err);

    // The reset may come before the dial has finished or on the first read.
    auto extra = net::Dial(core::Context::Background(), exit.Addr());
    if (extra) {
      (void)(*extra)->SetDeadline(std::chrono::steady_clock::now() + 10s);
      auto e = (*extra)->Read(hello);
      ASSERT_TRUE(e.err) << "got a hello past the cap";
      EXPECT_FALSE(e.err.is(net::ErrTimeout));
    }
    EXPECT_TRUE(testutil::Eventually([&] { return exit.S().DropLimit == 1; }));

    // The established stream did not notice.
    ASSERT_FALSE(s->Write(Bytes{'o', 'k'}).err);
    r = s->Read(buf);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "ok");
  }
}

TEST(StreamRelay, ForwarderPipesBytesToTheExit) {
  TCPEcho echo;
  Runner exit(exitConfig());
  // No PSK or ticket is set: the handshake runs between client and exit, and the forwarder only
  // carries its bytes.
  StreamConfig fcfg;
  fcfg.Listen = {kLoop, 0};
  fcfg.ForwardTo = exit.Addr();
  Runner fwd(fcfg);
  const Bytes data = pattern(256 << 10, 9);
  for (const auto& [name, cred] :
       {std::pair{"psk", pskCred()}, std::pair{"ticket", ticketCred()}}) {
    SCOPED_TRACE(name);
    auto s = open(fwd.Addr(), cred, echo.Addr());
    ASSERT_NE(s, nullptr);
    auto [got, end] = roundTrip(*s, data);
    EXPECT_TRUE(end.is(net::ErrEOF)) << end.text();
    EXPECT_TRUE(got == data);
  }
  // Every stream is counted once on each relay it passes, so both report 2.
  EXPECT_EQ(fwd.S().Spliced, 2u);
  EXPECT_EQ(exit.S().Spliced, 2u);

  // A refusal travels back through the pipe like any other byte.
  auto s = open(fwd.Addr(), pskCred(), closedPort());
  ASSERT_NE(s, nullptr);
  uint8_t buf[8];
  auto r = s->Read(buf);
  ASSERT_NE(r.err.as<protocol::ConnectError>(), nullptr) << r.err.text();
  EXPECT_EQ(r.err.text(), "exit: цель недоступна");
}

TEST(StreamRelay, ForwarderWithoutItsExitResetsTheClient) {
  StreamConfig fcfg;
  fcfg.Listen = {kLoop, 0};
  fcfg.ForwardTo = closedPort();
  Runner fwd(fcfg);
  // The client sends nothing, so the reset can only come from the forwarder trying its exit
  // without waiting for client bytes.
  auto c = dial(fwd.Addr());
  ASSERT_NE(c, nullptr);
  uint8_t buf[8];
  auto r = c->Read(buf);
  ASSERT_TRUE(r.err);
  EXPECT_FALSE(r.err.is(net::ErrTimeout));
  EXPECT_TRUE(testutil::Eventually([&] { return fwd.S().Unreachable == 1 && fwd.S().Conns == 0; }));
}

TEST(StreamRelay, StopCutsEveryConnectionAndJoinsItsThreads) {
  TCPEcho echo;
  Runner exit(exitConfig());
  auto s = open(exit.Addr(), pskCred(), echo.Addr());
  ASSERT_NE(s, nullptr);
  ASSERT_FALSE(s->Write(Bytes{'x'}).err);
  uint8_t buf[8];
  ASSERT_FALSE(s->Read(buf).err);
  auto stuck = dial(exit.Addr());
  uint8_t hello[protocol::HelloSize];
  ASSERT_FALSE(net::ReadFull(*stuck, hello).err);
  // One connection is carrying data and the other is still in its handshake, so the stop below has
  // to cut both kinds.
  ASSERT_TRUE(testutil::Eventually([&] { return exit.S().Conns == 2; }));

  auto t0 = std::chrono::steady_clock::now();
  exit.Stop();  // returns only after every connection's thread has been joined
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // Being stopped counts as an orderly end, not as an error of the run.
  EXPECT_FALSE(exit.RunErr());
  EXPECT_EQ(exit.S().Conns, 0u);
  // Both clients must see the cut itself; a timeout would mean that their sockets were left open.
  for (net::Conn* c : {static_cast<net::Conn*>(s.get()), stuck.get()}) {
    auto r = c->Read(buf);
    EXPECT_TRUE(r.err);
    EXPECT_FALSE(r.err.is(net::ErrTimeout));
  }
}

}  // namespace
}  // namespace vb::relay
