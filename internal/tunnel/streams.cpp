// Streams through the tunnel: TCP connections carried to the exit in encrypted streams, over
// the same relay endpoints as the datagrams, best path first.
#include "internal/net/tcp.h"
#include "internal/protocol/stream.h"
#include "internal/tunnel/path.h"

#include <algorithm>

namespace vb::tunnel {

std::vector<size_t> Client::streamOrder(int64_t now) const {
  std::vector<size_t> order(paths_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::vector<bool> live(paths_.size());
  std::vector<int64_t> rtt(paths_.size());
  for (size_t i = 0; i < paths_.size(); ++i) {
    live[i] = alive(*paths_[i], now);
    rtt[i] = paths_[i]->rtt.load();
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (live[a] != live[b]) return static_cast<bool>(live[a]);
    if (live[a]) return rtt[a] < rtt[b];
    return false;
  });
  return order;
}

core::Result<std::unique_ptr<net::Conn>> Client::DialStream(const core::Context& ctx,
                                                            const net::AddrPort& dst) {
  std::vector<core::Error> errs;
  for (size_t i : streamOrder(mono())) {
    const path& p = *paths_[i];
    auto s = dialStream(ctx, p, dst);
    if (s) return s;
    errs.push_back(core::Errorf("{}: {}", p.name, s.error()));
    if (ctx.Done()) break;
  }
  return core::Fail(core::Error::Join(errs));
}

core::Result<std::unique_ptr<net::Conn>> Client::dialStream(const core::Context& parent,
                                                            const path& p,
                                                            const net::AddrPort& dst) {
  auto [ctx, cancel] = core::Context::WithTimeout(parent, attemptLimit_);
  struct CancelOnExit {
    core::CancelFunc f;
    ~CancelOnExit() { f(); }
  } guard{cancel};
  auto tcp = net::Dial(ctx, p.remote, p.bind ? *p.bind : net::Addr(), cfg_.Mark);
  if (!tcp) return core::Fail(tcp.error());
  std::shared_ptr<net::Conn> conn(std::move(*tcp));
  (void)conn->SetDeadline(*ctx.GetDeadline());
  // Cutting every blocked read and write at once covers both the attempt limit and the caller
  // giving up, whichever comes first. The action owns a reference to the connection and touches
  // nothing else: when Stop() reports that it already ran, it may still be running on the
  // cancelling thread after this attempt has returned.
  auto stop = ctx.AfterFunc([conn] { (void)conn->SetDeadline(net::LongPast); });
  auto s = protocol::ClientStream(conn, credentials());
  core::Error err;
  if (!s) {
    err = s.error();
  } else {
    err = (*s)->SendConnect(dst);
  }
  // False when the action has run (or is running): the deadline it set must not be cleared
  // under it, so the stream is not handed out.
  bool stopped = stop.Stop();
  if (!err && stopped) {
    (void)conn->SetDeadline(net::NoDeadline);
    return std::unique_ptr<net::Conn>(std::move(*s));
  }
  (void)conn->Close();
  if (err) return core::Fail(err);
  return core::Fail(ctx.Err());
}

}  // namespace vb::tunnel
