/*
 * Opens IPv4 UDP sockets, moves datagrams through them and resolves "host:port" text. Dial and
 * Listen put the new descriptor into a Socket at once, so an early return on failure closes it.
 * After that the state is the descriptor and the shut_ flag: Shutdown sets the flag and wakes
 * readers, sends check it first, and Close gives the descriptor up.
 */
#include "internal/net/udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

namespace vb::net::udp {

const core::Error ErrClosed = core::Error::New("use of closed network connection");

namespace {

// The port and address are stored in network byte order: port 7000 (0x1b58) becomes the bytes 1b
// 58. Unmap reduces an IPv4-mapped IPv6 address first; other IPv6 addresses do not fit here.
sockaddr_in toSockaddr(const net::AddrPort& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a.port);
  sa.sin_addr.s_addr = htonl(a.addr.Unmap().V4());
  return sa;
}

net::AddrPort fromSockaddr(const sockaddr_in& sa) {
  return {net::Addr::From4(ntohl(sa.sin_addr.s_addr)), ntohs(sa.sin_port)};
}

core::Error errnoError(int err) { return core::Error::New(std::strerror(err)); }

}  // namespace

core::Error SysError(std::string_view op, const net::AddrPort& addr, int err) {
  // Sends return EPIPE after Shutdown, and the kernel answers EBADF for the -1 left by Close, so
  // both read as a closed socket.
  if (err == EPIPE || err == EBADF) {
    return core::Errorf("{} udp {}: {}", op, addr.ToString(), ErrClosed);
  }
  return core::Errorf("{} udp {}: {}", op, addr.ToString(), errnoError(err));
}

core::Result<net::AddrPort> Resolve4(std::string_view hostport) {
  // The last colon separates the port, so the colons inside "[::1]:53" stay with the host.
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) {
    return core::Fail(core::Errorf("адрес {}: не указан порт", core::quote(hostport)));
  }
  std::string_view host = hostport.substr(0, colon);
  std::string_view port = hostport.substr(colon + 1);
  unsigned p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // from_chars stops at the first non-digit, so "80x" parses as 80 and only the ptr check rejects
  // it. "70000" parses fully and fails the range check.
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || p > 65535) {
    return core::Fail(core::Errorf("адрес {}: неверный порт", core::quote(hostport)));
  }
  if (auto lit = net::AddrPort::Parse(hostport)) {
    net::Addr a = lit->addr.Unmap();
    if (!a.Is4()) {
      return core::Fail(core::Errorf("адрес {}: нужен адрес IPv4", core::quote(hostport)));
    }
    return net::AddrPort{a, lit->port};
  }
  // A bracketed host that did not parse as a literal cannot be a name, so it fails without a
  // lookup.
  if (host.empty() || host.front() == '[') {
    return core::Fail(core::Errorf("адрес {}: нужен адрес IPv4", core::quote(hostport)));
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type, getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // getaddrinfo needs a NUL-terminated string, which a string_view does not promise.
  std::string h(host);
  int rc = getaddrinfo(h.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    return core::Fail(core::Errorf("поиск {}: {}", core::quote(host), gai_strerror(rc)));
  }
  net::AddrPort out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      out = fromSockaddr(*reinterpret_cast<const sockaddr_in*>(ai->ai_addr));
      // The lookup was given no service, so the port in its result is 0 and the parsed one is put
      // in.
      out.port = static_cast<uint16_t>(p);
      break;
    }
  }
  freeaddrinfo(res);
  if (!out.IsValid()) {
    return core::Fail(core::Errorf("поиск {}: нет адреса IPv4", core::quote(host)));
  }
  return out;
}

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    // Close sets shut_, so the flag must be copied from the source afterwards. Clearing o.fd_
    // leaves a single owner to close the descriptor.
    Close();
    fd_ = o.fd_;
    shut_.store(o.shut_.load());
    o.fd_ = -1;
  }
  return *this;
}

core::Result<Socket> Socket::Dial(const net::AddrPort& remote, std::optional<net::Addr> bind) {
  // Setting close-on-exec at creation leaves no moment in which another thread's fork and exec
  // could inherit the descriptor.
  Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.Valid()) return core::Fail(SysError("dial", remote, errno));
  if (bind) {
    sockaddr_in la = toSockaddr({*bind, 0});
    if (::bind(s.fd_, reinterpret_cast<const sockaddr*>(&la), sizeof la) != 0) {
      return core::Fail(core::Errorf("dial udp {}->{}: {}", bind->ToString(), remote.ToString(),
                                     errnoError(errno)));
    }
  }
  sockaddr_in ra = toSockaddr(remote);
  // Connecting a UDP socket sends nothing: it fixes the destination for Send and makes the kernel
  // drop datagrams from other senders.
  if (::connect(s.fd_, reinterpret_cast<const sockaddr*>(&ra), sizeof ra) != 0) {
    return core::Fail(SysError("dial", remote, errno));
  }
  return s;
}

core::Result<Socket> Socket::Listen(const net::AddrPort& local, bool reusePort) {
  Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.Valid()) return core::Fail(SysError("listen", local, errno));
  if (reusePort) {
    int one = 1;
    // Must come before bind, and each socket sharing the port has to set it.
    if (setsockopt(s.fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
      return core::Fail(SysError("listen", local, errno));
    }
  }
  sockaddr_in la = toSockaddr(local);
  if (::bind(s.fd_, reinterpret_cast<const sockaddr*>(&la), sizeof la) != 0) {
    return core::Fail(SysError("listen", local, errno));
  }
  return s;
}

// After binding to port 0 this gives the port the system chose; on failure it returns an empty
// address.
net::AddrPort Socket::LocalAddr() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  return fromSockaddr(sa);
}

int Socket::Send(std::span<const uint8_t> b) const {
  if (Closed()) return EPIPE;
  // MSG_NOSIGNAL turns a write after shutdown into EPIPE instead of a SIGPIPE, which by default
  // ends the process. A datagram is sent whole or not at all, so the byte count is not needed.
  ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
  return n < 0 ? errno : 0;
}

int Socket::SendTo(std::span<const uint8_t> b, const net::AddrPort& to) const {
  if (Closed()) return EPIPE;
  sockaddr_in sa = toSockaddr(to);
  ssize_t n = ::sendto(fd_, b.data(), b.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  return n < 0 ? errno : 0;
}

// A datagram longer than `b` is cut to fit and the rest is lost, so the buffer must hold the
// largest one expected.
ssize_t Socket::Recv(std::span<uint8_t> b) const {
  ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
  return n < 0 ? -errno : n;
}

ssize_t Socket::RecvFrom(std::span<uint8_t> b, net::AddrPort& from) const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ssize_t n = ::recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
  if (n < 0) return -errno;
  // Written only after a successful read; on an error the caller's value stays as it was.
  from = fromSockaddr(sa);
  return n;
}

void Socket::Shutdown() {
  if (fd_ < 0) return;
  // Set before the kernel call, so a reader woken by it with 0 already sees Closed() as true.
  shut_.store(true, std::memory_order_release);
  // On an unconnected UDP socket shutdown() reports ENOTCONN but still marks the socket and
  // wakes its readers, which is all we need.
  ::shutdown(fd_, SHUT_RDWR);
}

void Socket::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Makes a second Close, such as the destructor's, skip the descriptor, whose number may by
    // then belong to another file.
    fd_ = -1;
  }
  shut_.store(true, std::memory_order_release);
}

void Socket::SetBuffers(int bytes) const {
  // The FORCE option ignores the system limit but needs the capability; the plain option is the
  // fallback and is silently capped.
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  if (setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0) {
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
}

int Socket::SetMark(uint32_t mark) const {
  return setsockopt(fd_, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0 ? 0 : errno;
}

void Socket::SetReadTimeout(std::chrono::milliseconds d) const {
  timeval tv{};
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. When the
  // time runs out, Recv returns -EAGAIN.
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void Socket::SetNonBlocking() const {
  int fl = fcntl(fd_, F_GETFL);
  // Adds the flag to the current ones, since F_SETFL replaces the whole set.
  if (fl >= 0) fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
}

}  // namespace vb::net::udp
