/*
 * Exercises TCP connections, dialling and accepting over loopback: addresses, half-close,
 * deadlines, cancellation, abort and the errors they report. Tests that need two ends get them
 * from loopbackPair, and readAll drains one end until EOF. Tests of blocking calls share a
 * pattern: run the call through std::async, see it still pending after 50 ms, disturb it from the
 * test thread, then require it to finish within 5 s.
 */
#include "internal/net/tcp.h"
#include "internal/testutil/testutil.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>
#include <vector>

namespace vb::net {
namespace {

using namespace std::chrono_literals;
using core::Context;

// A connected loopback pair: c dialled, s accepted.
struct Pair {
  std::unique_ptr<TCPConn> c, s;
};

// Binds the dialling side to `local` when one is given. ASSERT macros return void and cannot be
// used in a function with a result, so a failure is recorded with EXPECT and an empty Pair is
// returned.
Pair loopbackPair(Addr local = {}) {
  auto p = testutil::LoopbackPair(local);
  EXPECT_TRUE(p) << p.error().text();
  if (!p) return {};
  return {std::move(p->first), std::move(p->second)};
}

// Blocks until the peer ends its sending side, so that side must call CloseWrite first. An error
// other than EOF fails the test but still returns what arrived before it.
std::string readAll(Conn& c) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    IOResult r = c.Read(buf);
    if (r.err) {
      EXPECT_TRUE(r.err.is(ErrEOF)) << r.err.text();
      return out;
    }
    out.append(reinterpret_cast<char*>(buf), r.n);
  }
}

// The View borrows the characters, so the string must outlive it; literals do. The terminating NUL
// is not counted: "ping" gives 4 bytes.
View bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(TCP, AddressesAndLocalBind) {
  Pair p = loopbackPair(*Addr::Parse("127.0.0.2"));
  EXPECT_EQ(p.c->LocalAddr().addr.ToString(), "127.0.0.2");
  EXPECT_EQ(p.s->RemoteAddr(), p.c->LocalAddr());
  EXPECT_EQ(p.c->RemoteAddr(), p.s->LocalAddr());
  EXPECT_NE(p.c->LocalAddr().port, 0);
}

TEST(TCP, HalfCloseKeepsOtherDirection) {
  Pair p = loopbackPair();
  ASSERT_FALSE(p.c->Write(bytes("ping")).err);
  ASSERT_FALSE(p.c->CloseWrite());
  EXPECT_EQ(readAll(*p.s), "ping");  // ends with a clean EOF
  // The half-closed side still receives.
  ASSERT_FALSE(p.s->Write(bytes("pong")).err);
  ASSERT_FALSE(p.s->CloseWrite());
  EXPECT_EQ(readAll(*p.c), "pong");
}

TEST(TCP, ReadFullEndOfInput) {
  Pair p = loopbackPair();
  ASSERT_FALSE(p.c->Write(bytes("abc")).err);
  ASSERT_FALSE(p.c->CloseWrite());
  uint8_t buf[5];
  // Five bytes are wanted but three exist, so the count is 3 with ErrUnexpectedEOF. The second
  // call meets the end before its first byte and gets plain ErrEOF, which tells a cut-off record
  // from a normal end.
  IOResult r = ReadFull(*p.s, buf);
  EXPECT_EQ(r.n, 3u);
  EXPECT_TRUE(r.err.is(ErrUnexpectedEOF));
  r = ReadFull(*p.s, buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.is(ErrEOF));
}

TEST(TCP, ReadDeadlines) {
  Pair p = loopbackPair();
  uint8_t buf[16];

  // A passed deadline fails at once even with data waiting.
  ASSERT_FALSE(p.c->Write(bytes("x")).err);
  // Gives the byte time to arrive, so the read below really has data waiting when the deadline
  // wins.
  std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(p.s->SetReadDeadline(LongPast));
  EXPECT_TRUE(p.s->Read(buf).err.is(ErrTimeout));
  // Clearing it makes the data readable again.
  ASSERT_FALSE(p.s->SetReadDeadline(NoDeadline));
  // The timed-out read consumed nothing, so the byte is still there.
  IOResult r = p.s->Read(buf);
  EXPECT_EQ(r.n, 1u);

  // A short deadline expires on its own.
  ASSERT_FALSE(p.s->SetReadDeadline(std::chrono::steady_clock::now() + 30ms));
  EXPECT_TRUE(p.s->Read(buf).err.is(ErrTimeout));

  // A blocked read is cut by moving the deadline into the past from another thread.
  ASSERT_FALSE(p.s->SetReadDeadline(NoDeadline));
  // The future joins its thread when destroyed, and it is declared after p and buf, so the
  // references captured here outlive the read.
  auto blocked = std::async(std::launch::async, [&] { return p.s->Read(buf); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  // SetDeadline instead of SetReadDeadline also shows that the combined setter reaches a read
  // already in progress.
  ASSERT_FALSE(p.s->SetDeadline(LongPast));
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(blocked.get().err.is(ErrTimeout));
}

TEST(TCP, BlockedWriteCutByDeadlineReportsBytesSent) {
  Pair p = loopbackPair();
  std::vector<uint8_t> big(16 << 20, 0x5a);  // far more than the loopback socket buffers hold
  // Nothing reads from p.s, so the write fills the socket buffers and then blocks.
  auto blocked = std::async(std::launch::async, [&] { return p.c->Write(big); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  ASSERT_FALSE(p.c->SetWriteDeadline(LongPast));
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  IOResult r = blocked.get();
  EXPECT_TRUE(r.err.is(ErrTimeout));
  // Part of the data went out before the block, so the count lies strictly between 0 and 16777216
  // (16 << 20).
  EXPECT_GT(r.n, 0u);
  EXPECT_LT(r.n, big.size());
}

TEST(TCP, CloseWakesBlockedReaderAndIsIdempotent) {
  Pair p = loopbackPair();
  uint8_t buf[16];
  auto blocked = std::async(std::launch::async, [&] { return p.s->Read(buf); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(p.s->Close());
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  // A local close gives ErrClosed, not ErrEOF, so a reader can tell its own side's close from the
  // peer's.
  EXPECT_TRUE(blocked.get().err.is(ErrClosed));
  EXPECT_FALSE(p.s->Close());
  EXPECT_TRUE(p.s->Read(buf).err.is(ErrClosed));
  EXPECT_TRUE(p.s->Write(bytes("x")).err.is(ErrClosed));
  EXPECT_TRUE(p.s->SetDeadline(LongPast).is(ErrClosed));
  // The peer saw an orderly end.
  EXPECT_TRUE(p.c->Read(buf).err.is(ErrEOF));
}

TEST(TCP, AbortSendsReset) {
  Pair p = loopbackPair();
  p.s->Abort();
  uint8_t buf[16];
  IOResult r = p.c->Read(buf);
  ASSERT_TRUE(r.err);
  const SysError* se = r.err.as<SysError>();
  // as<SysError>() gives null for another kind of error, so this must stop the test before Code is
  // read.
  ASSERT_NE(se, nullptr) << r.err.text();
  EXPECT_EQ(se->Code, ECONNRESET);
  EXPECT_EQ(r.err.text(), "чтение: соединение сброшено");
}

TEST(TCP, DialRefusedAndCancelled) {
  // A port that was just free: nothing listens there.
  AddrPort free;
  {
    auto ln = Listen(*AddrPort::Parse("127.0.0.1:0"));
    ASSERT_TRUE(ln);
    // The address is kept outside the scope because the listener is destroyed at the closing
    // brace; only then is a connect to its port refused.
    free = (*ln)->Addr();
  }
  auto r = Dial(Context::Background(), free);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().as<SysError>(), nullptr);
  EXPECT_EQ(r.error().as<SysError>()->Code, ECONNREFUSED);
  EXPECT_EQ(r.error().text(), "подключение к " + free.ToString() + ": соединение отвергнуто");

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // The address would still refuse, so ErrCanceled here shows that the cancelled context takes
  // precedence over the connection error.
  r = Dial(ctx, free);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::ErrCanceled));
}

// A listener whose accept queue is full drops further SYNs, so a connect to it stays pending:
// the context must cut it short.
TEST(TCP, DialPendingConnectEndsWithContext) {
  // A raw socket allows a backlog of 0 and never accepts, so finished connections stay in its
  // queue.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Linux still queues a connection with a backlog of 0, which is why the loop below dials several
  // times before one stays pending.
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // Port 0 was bound, so the real port comes from getsockname, in network byte order. 0x7f000001
  // is 127.0.0.1.
  AddrPort target{Addr::From4(0x7f000001), ntohs(sa.sin_port)};

  std::vector<std::unique_ptr<TCPConn>> queued;
  bool sawTimeout = false;
  for (int i = 0; i < 8 && !sawTimeout; ++i) {
    // Each attempt needs a fresh context, since the 200 ms run from its creation.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
    auto start = std::chrono::steady_clock::now();
    auto r = Dial(ctx, target);
    if (r) {
      queued.push_back(std::move(*r));
    } else {
      EXPECT_TRUE(r.error().is(core::ErrDeadlineExceeded)) << r.error().text();
      // Well above 200 ms to allow for a slow machine, yet far below the kernel's own connect
      // timeout, so passing means the context ended the dial.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
      sawTimeout = true;
    }
    cancel();
  }
  ::close(fd);
  if (!sawTimeout) GTEST_SKIP() << "this kernel accepted every connect; nothing stayed pending";
}

TEST(TCP, AcceptEndsWithContextOrClose) {
  auto ln = Listen(*AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(ln);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto blocked = std::async(std::launch::async, [&, c = ctx] { return (*ln)->Accept(c); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  auto r = blocked.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::ErrCanceled));

  // The cancelled accept must leave the listener usable: a second accept on it blocks again until
  // Close ends it.
  auto again = std::async(std::launch::async, [&] { return (*ln)->Accept(Context::Background()); });
  EXPECT_EQ(again.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE((*ln)->Close());
  ASSERT_EQ(again.wait_for(5s), std::future_status::ready);
  r = again.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrClosed));
}

TEST(TCP, SocketPairCarriesBytesAndHalfClose) {
  auto sp = SocketPair();
  ASSERT_TRUE(sp);
  auto& [a, b] = *sp;
  ASSERT_FALSE(a->Write(bytes("hello")).err);
  ASSERT_FALSE(a->CloseWrite());
  EXPECT_EQ(readAll(*b), "hello");
  // The ends of a socket pair have no IP address to report.
  EXPECT_FALSE(a->LocalAddr().IsValid());
}

}  // namespace
}  // namespace vb::net
