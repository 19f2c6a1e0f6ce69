// The stream measurement over plain loopback TCP (echo, corrupting echo, quiet sink).
#include "internal/meter/stream_meter.h"

#include "internal/net/tcp.h"
#include "internal/testutil/testutil.h"
#include "internal/tunnel/tunneltest/tcp_echo.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace vb::meter {
namespace {

using namespace std::chrono_literals;
using tunnel::tunneltest::TCPEcho;

// Port 0 lets the system pick a free port; the real one is read back through Addr().
const net::AddrPort kAnyLoop = *net::AddrPort::Parse("127.0.0.1:0");

StreamDial plainTo(net::AddrPort a) {
  return [a](const core::Context& ctx) -> core::Result<std::unique_ptr<net::Conn>> {
    auto c = net::Dial(ctx, a);
    if (!c) return core::Fail(c.error());
    return std::unique_ptr<net::Conn>(std::move(*c));
  };
}

// One connection at a time, served by `serve` on a thread of its own.
class OneShotServer {
 public:
  // Listening starts before the thread does, so Addr() is usable as soon as the constructor
  // returns.
  explicit OneShotServer(std::function<void(net::Conn&)> serve) {
    ln_ = std::move(*net::Listen(kAnyLoop));
    th_ = std::jthread([this, serve] {
      auto c = ln_->Accept(core::Context::Background());
      if (c) serve(**c);
    });
  }
  // The join waits for serve to return, so locals that serve captures by reference must be
  // declared before the server.
  ~OneShotServer() {
    (void)ln_->Close();
    th_.join();
  }
  net::AddrPort Addr() const { return ln_->Addr(); }

 private:
  std::unique_ptr<net::Listener> ln_;
  std::jthread th_;
};

TEST(MeasureStream, EchoComesBackIntact) {
  TCPEcho echo;
  // 208953 bytes: three full chunks plus 12345, or three pattern periods plus 12390.
  const uint64_t n = 3 * 65536 + 12345;  // not a whole number of chunks or pattern periods
  auto r = MeasureStream(core::Context::Background(), plainTo(echo.Addr()), n);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Sent, n);
  EXPECT_EQ(r->Received, n);
  EXPECT_TRUE(r->Intact);
  ASSERT_TRUE(r->FirstByte);
  // Both times count from the start of the dial, and reading begins only after it has succeeded.
  EXPECT_GE(*r->FirstByte, r->Connect);
  auto j = ToJSON(*r);
  EXPECT_EQ(j["sent"], n);
  EXPECT_EQ(j["intact"], true);
  EXPECT_TRUE(j["ttfb_ms"].is_number());
  EXPECT_GT(j["recv_mb_s"].get<double>(), 0);
}

TEST(MeasureStream, OneWrongByteIsNoticed) {
  OneShotServer bad([](net::Conn& c) {
    std::vector<uint8_t> buf(1 << 16);
    uint64_t off = 0;
    for (;;) {
      auto r = c.Read(buf);
      if (r.err) break;
      for (size_t i = 0; i < r.n; ++i) {
        // The offset counts from the start of the stream, not of this buffer, so exactly one byte
        // is changed however the reads are split. Flipping a bit guarantees a mismatch, and
        // Received still reaches the full 200000 because the reader keeps counting after Intact
        // turns false.
        if (off + i == 100000) buf[i] ^= 0x20;
      }
      off += r.n;
      if (c.Write({buf.data(), r.n}).err) return;
    }
    (void)c.CloseWrite();
  });
  auto r = MeasureStream(core::Context::Background(), plainTo(bad.Addr()), 200000);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Received, 200000u);
  EXPECT_FALSE(r->Intact);
}

TEST(MeasureStream, QuietSinkEndsAfterTheIdleLimitWithoutError) {
  std::atomic<uint64_t> swallowed{0};
  OneShotServer sink([&](net::Conn& c) {
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      auto r = c.Read(buf);
      if (r.err) break;  // our end of input: keep the connection open and say nothing
      swallowed += r.n;
    }
    // The reader's deadline falls 100 ms after the last write, while this side still holds the
    // connection, so reading ends in a timeout with nothing received, the one timeout that is not
    // an error.
    std::this_thread::sleep_for(400ms);  // past the client's idle limit
  });
  auto r = MeasureStream(core::Context::Background(), plainTo(sink.Addr()), 100000, 100ms);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Received, 0u);
  EXPECT_FALSE(r->FirstByte);
  EXPECT_TRUE(ToJSON(*r)["ttfb_ms"].is_null());
  // The sink's thread may still be sleeping here, as it is joined only when sink is destroyed;
  // hence the atomic counter.
  EXPECT_EQ(swallowed.load(), 100000u);
}

TEST(MeasureStream, DialErrorAndCancelAreReturned) {
  auto r = MeasureStream(
      core::Context::Background(),
      [](const core::Context&) {
        // A failed dial returns at once, before the reader thread exists, with its error passed on
        // as it is.
        return core::Result<std::unique_ptr<net::Conn>>(core::Fail(core::Error::New("нет пути")));
      },
      10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "нет пути");

  // A peer that reads nothing: the writer blocks until the cancel cuts it.
  OneShotServer stuck([](net::Conn&) { std::this_thread::sleep_for(600ms); });
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  // 1 GiB is meant to exceed what socket buffers absorb, so the writer is still blocked when the
  // cancel comes at 200 ms, well before the peer's 600 ms are over. The cut makes the write fail,
  // but ctx is checked before the write error, so the caller gets ErrCanceled.
  r = MeasureStream(ctx, plainTo(stuck.Addr()), uint64_t(1) << 30);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::ErrCanceled)) << r.error().text();
}

}  // namespace
}  // namespace vb::meter
