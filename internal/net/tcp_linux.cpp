/*
 * Implements connections, the listener and dialling on non-blocking sockets. Read, Write and
 * Accept loop: check the closed flag and the deadline or context, try the system call, and on
 * EAGAIN sleep in pollOnce on the socket and a Waker's eventfd. Whoever changes that state does so
 * first and calls Wake second, and the sleeper then checks again. The three hold a mutex for their
 * whole run, and Close takes it before it releases the descriptor.
 */
#include "internal/net/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace vb::net {

// An eventfd that wakes a thread waiting in poll(). Shared by pointer so that a context callback
// still running after its owner has moved on writes to a live descriptor, never a reused one.
class Waker {
 public:
  static core::Result<std::shared_ptr<Waker>> New() {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return core::Fail(SysErr("eventfd", errno));
    return std::make_shared<Waker>(fd);
  }
  explicit Waker(int fd) : fd_(fd) {}
  ~Waker() { ::close(fd_); }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // The counter keeps the signal until Drain, so a Wake that lands between a caller's state check
  // and its ppoll makes that ppoll return at once instead of being lost.
  void Wake() {
    uint64_t one = 1;
    // EAGAIN means the counter is already saturated, which still wakes the waiter.
    [[maybe_unused]] ssize_t r = ::write(fd_, &one, sizeof one);
  }
  void Drain() {
    uint64_t v;
    [[maybe_unused]] ssize_t r = ::read(fd_, &v, sizeof v);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

namespace {

// NoDeadline maps to 0, which passed and pollOnce take as no limit; LongPast maps to
// 1'000'000'000, which counts as a real deadline.
int64_t toNanos(Deadline t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int64_t nowNanos() { return toNanos(std::chrono::steady_clock::now()); }

bool passed(const std::atomic<int64_t>& deadline) {
  int64_t d = deadline.load(std::memory_order_acquire);
  return d != 0 && nowNanos() >= d;
}

// Waits once for `events` on fd or for the waker, at most until `deadline` (0 = no limit).
// Returns after readiness, a wake or the deadline alike (true when fd is ready): callers re-check
// their state either way.
core::Result<bool> pollOnce(int fd, short events, int64_t deadline, Waker& w) {
  pollfd p[2] = {{fd, events, 0}, {w.fd(), POLLIN, 0}};
  timespec ts{};
  timespec* tsp = nullptr;
  if (deadline != 0) {
    // ppoll takes a relative time, so the remainder is worked out per call: 2'500'000'000 ns left
    // becomes 2 s and 500'000'000 ns. A deadline already past gives zero, a check without sleep.
    int64_t left = deadline - nowNanos();
    if (left < 0) left = 0;
    ts.tv_sec = static_cast<time_t>(left / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(left % 1'000'000'000);
    tsp = &ts;
  }
  int r = ::ppoll(p, 2, tsp, nullptr);
  if (r < 0) {
    if (errno == EINTR) return false;
    return core::Fail(SysErr("poll", errno));
  }
  if (p[1].revents) w.Drain();
  // revents may also carry POLLERR or POLLHUP, which nobody asked for; that counts as ready, and
  // the caller's next system call brings out the error.
  return p[0].revents != 0;
}

// Closes the descriptor unless released; keeps error paths of Dial and Listen leak-free.
struct FD {
  int fd = -1;
  explicit FD(int f) : fd(f) {}
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

socklen_t toSockaddr(const AddrPort& ap, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  // Unmapping gives an IPv4-mapped address an IPv4 socket, as Listen and Dial take the socket
  // family from ss. The address bytes are already in network order; the port needs htons.
  Addr a = ap.addr.Unmap();
  if (a.Is4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(ap.port);
    auto b = a.As4();
    std::memcpy(&s->sin_addr, b.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(ap.port);
  std::memcpy(&s->sin6_addr, a.As16().data(), 16);
  return sizeof(sockaddr_in6);
}

AddrPort fromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &s->sin_addr, 4);
    return {Addr::From4(b), ntohs(s->sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &s->sin6_addr, 16);
    return {Addr::From16(b), ntohs(s->sin6_port)};
  }
  return {};  // a Unix socket has no IP address
}

AddrPort sockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r != 0) return {};
  return fromSockaddr(ss);
}

}  // namespace

// ---- TCPConn ----------------------------------------------------------------------------------

core::Result<std::unique_ptr<TCPConn>> TCPConn::FromFD(int fd) {
  // guard owns fd from the first line on, so a failure below closes it and callers must not close
  // it themselves.
  FD guard(fd);
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0)
    return core::Fail(SysErr("fcntl", errno));
  auto rw = Waker::New();
  if (!rw) return core::Fail(rw.error());
  auto ww = Waker::New();
  if (!ww) return core::Fail(ww.error());
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 &&
      (ss.ss_family == AF_INET || ss.ss_family == AF_INET6)) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return std::unique_ptr<TCPConn>(new TCPConn(guard.release(), std::move(*rw), std::move(*ww)));
}

TCPConn::TCPConn(int fd, std::shared_ptr<Waker> rw, std::shared_ptr<Waker> ww)
    : fd_(fd),
      local_(sockName(fd, false)),
      remote_(sockName(fd, true)),
      rwake_(std::move(rw)),
      wwake_(std::move(ww)) {}

TCPConn::~TCPConn() { (void)Close(); }

IOResult TCPConn::Read(MutView buf) {
  // recv with a zero length could return 0, which would read as an end of input below.
  if (buf.empty()) return {};
  std::lock_guard lk(rmu_);
  for (;;) {
    // State is checked before recv on each turn, since a return from pollOnce may mean a close, a
    // new deadline or nothing at all. Holding rmu_ throughout keeps fd_ open, as Close needs that
    // lock to release it.
    if (closed_.load(std::memory_order_acquire)) return {0, ErrClosed};
    if (passed(rdeadline_)) return {0, ErrTimeout};
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) return {0, ErrEOF};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, SysErr("чтение", errno)};
    if (auto r = pollOnce(fd_, POLLIN, rdeadline_.load(std::memory_order_acquire), *rwake_); !r)
      return {0, r.error()};
  }
}

IOResult TCPConn::Write(View data) {
  std::lock_guard lk(wmu_);
  size_t sent = 0;
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return {sent, ErrClosed};
    if (passed(wdeadline_)) return {sent, ErrTimeout};
    if (sent == data.size()) return {sent, {}};
    // send may take part of the data: if 4 of 10 bytes are accepted, the next turn offers the 6
    // from offset 4. MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE, which by
    // default ends the process.
    ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {sent, SysErr("запись", errno)};
    if (auto r = pollOnce(fd_, POLLOUT, wdeadline_.load(std::memory_order_acquire), *wwake_); !r)
      return {sent, r.error()};
  }
}

core::Error TCPConn::CloseWrite() {
  std::lock_guard lk(wmu_);
  // Checked under wmu_: Close cannot release fd_ until this lock is free, so shutdown does not hit
  // a reused descriptor.
  if (closed_.load(std::memory_order_acquire)) return ErrClosed;
  if (::shutdown(fd_, SHUT_WR) != 0) return SysErr("полузакрытие", errno);
  return {};
}

core::Error TCPConn::Close() {
  {
    std::lock_guard lk(closeMu_);
    // exchange lets one caller through to the close; a second returns at once, possibly before the
    // descriptor is gone.
    if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  }
  // Wake both sides, then wait until they have left before the descriptor goes away: closing it
  // under a thread still in poll() or recv() could hand that thread a reused descriptor.
  rwake_->Wake();
  wwake_->Wake();
  // The flag and the wakes must come first: a blocked Read or Write holds its lock while it
  // sleeps, and nothing else here would make it leave.
  std::scoped_lock lk(rmu_, wmu_);
  int fd = std::exchange(fd_, -1);
  // Linux frees the descriptor even when close reports EINTR, so that is neither an error nor a
  // reason to retry.
  if (::close(fd) != 0 && errno != EINTR) return SysErr("закрытие", errno);
  return {};
}

void TCPConn::Abort() {
  {
    // While closeMu_ is held and closed_ is false, Close has not got past its flag, so fd_ is
    // still open for setsockopt. The block ends before Close is called because Close locks the
    // same non-recursive mutex.
    std::lock_guard lk(closeMu_);
    if (!closed_.load(std::memory_order_acquire)) {
      linger l{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
  }
  (void)Close();
}

core::Error TCPConn::SetDeadline(Deadline t) {
  if (closed_.load(std::memory_order_acquire)) return ErrClosed;
  // The stores come before the wakes; the other way round a waiter could drain the signal, see the
  // old deadline and sleep on. A later deadline needs the wake too, so that the waiter polls with
  // a new remainder.
  rdeadline_.store(toNanos(t), std::memory_order_release);
  wdeadline_.store(toNanos(t), std::memory_order_release);
  rwake_->Wake();
  wwake_->Wake();
  return {};
}

core::Error TCPConn::SetReadDeadline(Deadline t) {
  if (closed_.load(std::memory_order_acquire)) return ErrClosed;
  rdeadline_.store(toNanos(t), std::memory_order_release);
  rwake_->Wake();
  return {};
}

core::Error TCPConn::SetWriteDeadline(Deadline t) {
  if (closed_.load(std::memory_order_acquire)) return ErrClosed;
  wdeadline_.store(toNanos(t), std::memory_order_release);
  wwake_->Wake();
  return {};
}

// ---- Listener ---------------------------------------------------------------------------------

Listener::Listener(int fd, AddrPort addr, std::shared_ptr<Waker> w)
    : fd_(fd), addr_(addr), wake_(std::move(w)) {}

Listener::~Listener() { (void)Close(); }

core::Result<std::unique_ptr<TCPConn>> Listener::Accept(const core::Context& ctx) {
  std::lock_guard lk(mu_);
  // The callback holds its own reference to the Waker and nothing of the Listener, so it may
  // outlive this call and the object.
  auto stop = ctx.AfterFunc([w = wake_] { w->Wake(); });
  struct Unregister {
    core::AfterFuncStop& s;
    // Covers the return paths below, and runs before mu_ is released, since locals are destroyed
    // in reverse order.
    ~Unregister() { s.Stop(); }
  } unregister{stop};
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return core::Fail(ErrClosed);
    if (ctx.Done()) return core::Fail(ctx.Err());
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return TCPConn::FromFD(fd);
    // A connection that was reset while queued is the peer's problem, not the listener's.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return core::Fail(SysErr("приём соединения", errno));
    if (auto r = pollOnce(fd_, POLLIN, 0, *wake_); !r) return core::Fail(r.error());
  }
}

core::Error Listener::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  // Must precede the lock: Accept holds mu_ while it waits, and without the wake this could block
  // until the next connection arrives.
  wake_->Wake();
  std::lock_guard lk(mu_);
  ::close(std::exchange(fd_, -1));
  return {};
}

core::Result<std::unique_ptr<Listener>> Listen(AddrPort addr) {
  std::string what = fmt::format("прослушивание {}", addr.ToString());
  sockaddr_storage ss;
  socklen_t len = toSockaddr(addr, ss);
  FD fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return core::Fail(SysErr(what, errno));
  int one = 1;
  ::setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return core::Fail(SysErr(what, errno));
  if (::listen(fd.fd, SOMAXCONN) != 0) return core::Fail(SysErr(what, errno));
  auto w = Waker::New();
  if (!w) return core::Fail(w.error());
  // Read back after bind, because a request for port 0 has its real port by then.
  AddrPort bound = sockName(fd.fd, false);
  return std::unique_ptr<Listener>(new Listener(fd.release(), bound, std::move(*w)));
}

core::Result<std::unique_ptr<TCPConn>> Dial(const core::Context& ctx, AddrPort remote, Addr local,
                                            uint32_t mark) {
  std::string what = fmt::format("подключение к {}", remote.ToString());
  if (ctx.Done()) return core::Fail(core::Errorf("{}: {}", what, ctx.Err()));
  sockaddr_storage ss;
  socklen_t len = toSockaddr(remote, ss);
  FD fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return core::Fail(SysErr(what, errno));
  if (mark != 0 && ::setsockopt(fd.fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    return core::Fail(SysErr(fmt::format("{}: SO_MARK", what), errno));
  }
  if (local.IsValid()) {
    sockaddr_storage ls;
    socklen_t llen = toSockaddr({local, 0}, ls);
    if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&ls), llen) != 0)
      return core::Fail(SysErr(fmt::format("{} с адреса {}", what, local.ToString()), errno));
  }
  if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // A connect interrupted by a signal goes on in the background just as with EINPROGRESS, so
    // both are waited for and connect is not called again.
    if (errno != EINPROGRESS && errno != EINTR) return core::Fail(SysErr(what, errno));
    auto w = Waker::New();
    if (!w) return core::Fail(w.error());
    auto stop = ctx.AfterFunc([w = *w] { w->Wake(); });
    for (;;) {
      if (ctx.Done()) {
        stop.Stop();
        return core::Fail(core::Errorf("{}: {}", what, ctx.Err()));
      }
      auto ready = pollOnce(fd.fd, POLLOUT, 0, **w);
      if (!ready) {
        stop.Stop();
        return core::Fail(ready.error());
      }
      // False means a wake or a signal, and the loop goes back to look at ctx.
      if (*ready) break;
    }
    stop.Stop();
    // A socket turns writable on failure as well as on success, so SO_ERROR decides: a refused
    // connection leaves ECONNREFUSED there, and 0 means connected.
    int soerr = 0;
    socklen_t elen = sizeof soerr;
    if (::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &soerr, &elen) != 0) soerr = errno;
    if (soerr != 0) return core::Fail(SysErr(what, soerr));
  }
  return TCPConn::FromFD(fd.release());
}

core::Result<std::pair<std::unique_ptr<TCPConn>, std::unique_ptr<TCPConn>>> SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
    return core::Fail(SysErr("socketpair", errno));
  // Guards the second descriptor while the first is being wrapped. If wrapping the second fails,
  // ca closes the first on the way out.
  FD b(fds[1]);
  auto ca = TCPConn::FromFD(fds[0]);
  if (!ca) return core::Fail(ca.error());
  auto cb = TCPConn::FromFD(b.release());
  if (!cb) return core::Fail(cb.error());
  return std::make_pair(std::move(*ca), std::move(*cb));
}

}  // namespace vb::net
