/*
 * A scripted relay endpoint that runs no thread: the test pulls datagrams with Next or NextOf and
 * answers with Reply. Each receive records the sender in peer_ and, given a full header, its
 * session in session_; replies use both, so something must be received first.
 */
#include "internal/tunnel/tunneltest/fake_relay.h"

#include "internal/core/bytes.h"
#include <poll.h>

#include <stdexcept>

namespace vb::tunnel::tunneltest {

FakeRelay::FakeRelay(protocol::Codec codec, std::shared_ptr<std::atomic<uint64_t>> seq,
                     std::optional<net::AddrPort> at)
    : codec_(std::move(codec)), seq_(std::move(seq)) {
  auto s = net::udp::Socket::Listen(at.value_or(net::AddrPort{*net::Addr::Parse("127.0.0.1"), 0}));
  if (!s) throw std::runtime_error(s.error().text());
  sock_ = std::move(*s);
  local_ = sock_.LocalAddr();
}

std::optional<FakeRelay::Got> FakeRelay::Next(std::chrono::milliseconds timeout) {
  pollfd pfd{sock_.Fd(), POLLIN, 0};
  if (poll(&pfd, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  Got g;
  g.raw.resize(65535);
  ssize_t n = sock_.RecvFrom(g.raw, peer_);
  if (n < 0) return std::nullopt;
  g.raw.resize(static_cast<size_t>(n));
  // The header takes 20 bytes: type at 3, session at 4 to 11, sequence at 12 to 19. It is read
  // unopened, so h is filled even when the codec rejects the datagram.
  if (n >= 20) {
    g.h = {g.raw[3], core::LoadBE64(g.raw.data() + 4), core::LoadBE64(g.raw.data() + 12)};
    session_ = g.h.Session;
  }
  if (n >= 20 && g.raw[3] != protocol::TypeTicket) {
    if (auto h = codec_.Open(g.plain, g.raw)) {
      g.h = *h;
      g.opened = true;
    }
  }
  return g;
}

std::optional<FakeRelay::Got> FakeRelay::NextOf(protocol::Type t,
                                                std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait forever; zero still picks up a datagram already
    // queued.
    if (left.count() < 0) return std::nullopt;
    auto g = Next(left);
    if (!g) return std::nullopt;
    if (g->h.Type == t) return g;
    // Skipped datagrams are consumed, yet have already updated peer_ and session_.
    ++skipped_;
  }
}

// A datagram that breaks the silence is consumed and lost to later calls.
bool FakeRelay::Silent(std::chrono::milliseconds quiet) { return !Next(quiet).has_value(); }

void FakeRelay::Reply(protocol::Type t, protocol::View payload, const protocol::Codec* codec) {
  ReplyHeader({t, session_, NextSeq()}, payload, codec);
}

void FakeRelay::ReplyHeader(const protocol::Header& h, protocol::View payload,
                            const protocol::Codec* codec) {
  protocol::Bytes out;
  (codec ? *codec : codec_).Seal(out, h, payload);
  SendRaw(out);
}

void FakeRelay::SendRaw(protocol::View datagram) { (void)sock_.SendTo(datagram, peer_); }

}  // namespace vb::tunnel::tunneltest
