#include "internal/impair/forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace vb::impair {

namespace {

sockaddr_in sockaddrOf(const net::AddrPort& ap) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ap.port);
  sa.sin_addr.s_addr = htonl(ap.addr.V4());
  return sa;
}

core::Error sysError(std::string_view op, const net::AddrPort& ap) {
  return core::Errorf("{} {}: {}", op, ap.ToString(), std::strerror(errno));
}

// Datagrams taken from a socket per system call. Large enough that a burst costs few calls,
// small enough that one busy direction cannot keep the other's departures waiting long.
constexpr int kBatch = 64;

// Big socket buffers: a forwarder that is off the CPU for a moment must not become a loss of
// its own that the impairment settings do not account for.
constexpr int kSocketBuffer = 4 << 20;

void bigBuffers(int fd) {
  int b = kSocketBuffer;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &b, sizeof b) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &b, sizeof b);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &b, sizeof b) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &b, sizeof b);
  }
}

}  // namespace

struct Forwarder::Batch {
  explicit Batch(size_t bytes) : Storage(kBatch * bytes) {
    for (int i = 0; i < kBatch; ++i) {
      Iov[i] = {Storage.data() + i * bytes, bytes};
      Msgs[i].msg_hdr.msg_iov = &Iov[i];
      Msgs[i].msg_hdr.msg_iovlen = 1;
    }
  }
  // Resets what recvmmsg overwrites (the source address length).
  void arm() {
    for (int i = 0; i < kBatch; ++i) {
      Msgs[i].msg_hdr.msg_name = &From[i];
      Msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      Msgs[i].msg_hdr.msg_flags = 0;
    }
  }
  std::vector<uint8_t> Storage;
  std::array<iovec, kBatch> Iov{};
  std::array<mmsghdr, kBatch> Msgs{};
  std::array<sockaddr_in, kBatch> From{};
};

Forwarder::Forwarder(ForwarderConfig cfg, TimePoint start)
    : cfg_(std::move(cfg)),
      up_(cfg_.Up, cfg_.Seed, start),
      // A different stream for the other direction, so the two lose independently.
      down_(cfg_.Down, cfg_.Seed ^ 0x5bd1e995a5a5a5a5ULL, start),
      upLine_(cfg_.Slots, cfg_.SlotBytes),
      downLine_(cfg_.Slots, cfg_.SlotBytes),
      // One byte more than a slot, so that an oversized datagram is seen whole-or-truncated
      // and refused instead of being cut to fit.
      batch_(std::make_unique<Batch>(cfg_.SlotBytes + 1)) {}

Forwarder::~Forwarder() {
  for (int fd : {listen_, upstream_, wake_}) {
    if (fd >= 0) close(fd);
  }
}

core::Result<std::unique_ptr<Forwarder>> Forwarder::New(ForwarderConfig cfg) {
  if (!cfg.Listen.addr.Is4() || !cfg.To.addr.Is4()) {
    return core::Fail(core::Error::New("нужны адреса IPv4"));
  }
  std::unique_ptr<Forwarder> f(new Forwarder(std::move(cfg), Clock::now()));
  f->listen_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  f->upstream_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  f->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (f->listen_ < 0 || f->upstream_ < 0 || f->wake_ < 0) {
    return core::Fail(core::Errorf("socket: {}", std::strerror(errno)));
  }
  f->upTimeline_.reserve(f->cfg_.Timeline);
  f->downTimeline_.reserve(f->cfg_.Timeline);
  bigBuffers(f->listen_);
  bigBuffers(f->upstream_);
  sockaddr_in l = sockaddrOf(f->cfg_.Listen);
  if (bind(f->listen_, reinterpret_cast<sockaddr*>(&l), sizeof l) != 0) {
    return core::Fail(sysError("bind", f->cfg_.Listen));
  }
  sockaddr_in t = sockaddrOf(f->cfg_.To);
  if (connect(f->upstream_, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
    return core::Fail(sysError("connect", f->cfg_.To));
  }
  return f;
}

net::AddrPort Forwarder::LocalAddr() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
  return {net::Addr::From4(ntohl(sa.sin_addr.s_addr)), ntohs(sa.sin_port)};
}

void Forwarder::Run(const core::Context& ctx) {
  int wake = wake_;
  auto stop = ctx.AfterFunc([wake] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake, &one, sizeof one);
  });
  TimePoint start = Clock::now();
  up_.SetStart(start);
  down_.SetStart(start);

  sockaddr_in client{};
  bool haveClient = false;

  auto flush = [&](TimePoint now) {
    while (const auto* d = upLine_.Due(now)) {
      // Refused (ICMP from a restarting far end) or full: the datagram is gone, as on a
      // real path; the forwarder keeps going.
      if (send(upstream_, d->Data, d->Len, 0) == static_cast<ssize_t>(d->Len)) ++up_.Counts().Sent;
      upLine_.Pop();
    }
    while (const auto* d = downLine_.Due(now)) {
      if (haveClient && sendto(listen_, d->Data, d->Len, 0, reinterpret_cast<sockaddr*>(&client),
                               sizeof client) == static_cast<ssize_t>(d->Len)) {
        ++down_.Counts().Sent;
      }
      downLine_.Pop();
    }
  };

  // Reads one batch from fd into line through imp; false when nothing was there.
  auto take = [&](int fd, Impairment& imp, DelayLine& line, std::vector<Arrival>& timeline,
                  bool fromClient) {
    batch_->arm();
    int n = recvmmsg(fd, batch_->Msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) return false;
    TimePoint now = Clock::now();
    for (int i = 0; i < n; ++i) {
      const auto& h = batch_->Msgs[i];
      if (fromClient) {
        client = batch_->From[i];
        haveClient = true;
      }
      auto at = imp.Decide(now);
      if (timeline.size() < timeline.capacity()) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
        timeline.push_back(
            {static_cast<uint32_t>(us), static_cast<uint16_t>(h.msg_len), at.has_value()});
      }
      if (!at) continue;
      if ((h.msg_hdr.msg_flags & MSG_TRUNC) || h.msg_len > cfg_.SlotBytes ||
          !line.Push(*at, {static_cast<const uint8_t*>(h.msg_hdr.msg_iov->iov_base), h.msg_len})) {
        ++imp.Counts().Overflow;
      }
    }
    return n == kBatch;
  };

  std::array<pollfd, 3> fds{{{listen_, POLLIN, 0}, {upstream_, POLLIN, 0}, {wake_, POLLIN, 0}}};
  while (!ctx.Done()) {
    TimePoint now = Clock::now();
    flush(now);
    std::optional<TimePoint> next = upLine_.Next();
    if (auto d = downLine_.Next(); d && (!next || *d < *next)) next = d;
    timespec ts{}, *tsp = nullptr;
    if (next) {
      auto wait = std::max<Duration>(Duration(0), *next - Clock::now());
      ts.tv_sec = static_cast<time_t>(wait.count() / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(wait.count() % 1'000'000'000);
      tsp = &ts;
    }
    for (auto& p : fds) p.revents = 0;
    int r = ppoll(fds.data(), fds.size(), tsp, nullptr);
    if (r < 0 && errno != EINTR) break;
    if (fds[2].revents) break;
    // A few batches per side at most, then departures are served again.
    for (int i = 0; i < 4 && (fds[0].revents & POLLIN); ++i) {
      if (!take(listen_, up_, upLine_, upTimeline_, true)) break;
    }
    for (int i = 0; i < 4 && (fds[1].revents & (POLLIN | POLLERR)); ++i) {
      if (!take(upstream_, down_, downLine_, downTimeline_, false)) break;
    }
  }
  stop.Stop();
}

}  // namespace vb::impair
