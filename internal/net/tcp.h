// TCP connections and listeners over the operating system's sockets.
//
//   auto ln = Listen(*AddrPort::Parse("127.0.0.1:0"));        // port 0: any free port
//   auto c = Dial(ctx, (*ln)->Addr(), *Addr::Parse("127.0.0.2"));  // bind address optional
//   auto s = (*ln)->Accept(ctx);                               // cancellable by ctx or Close
//
// A TCPConn implements Conn (conn.h) with the contract stated there. Sockets are non-blocking
// inside; a blocked Read, Write, Accept or Dial waits in poll() together with an eventfd that
// Close, a deadline change or a cancelled context signals, so nothing is ever woken by closing
// a descriptor under a thread that still uses it. Connections have TCP_NODELAY set: the stream
// writes whole frames and game traffic wants them out at once.
//
// Thread safety: as for Conn. A Listener's Accept may be called from one thread at a time;
// Close from any thread.
#pragma once

#include "internal/core/context.h"
#include "internal/net/conn.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace vb::net {

class Waker;

class TCPConn final : public Conn {
 public:
  // Takes ownership of a connected stream socket (any family; made non-blocking here).
  static core::Result<std::unique_ptr<TCPConn>> FromFD(int fd);
  ~TCPConn() override;
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  IOResult Read(MutView buf) override;
  IOResult Write(View data) override;
  core::Error Close() override;
  // shutdown(SHUT_WR): the peer reads an end of input; our reading side stays open. Waits for
  // a write in progress to finish first so the two never interleave.
  core::Error CloseWrite() override;
  // Linger 0, then Close: the peer sees a reset instead of an orderly end.
  void Abort() override;

  AddrPort LocalAddr() const override { return local_; }
  AddrPort RemoteAddr() const override { return remote_; }

  core::Error SetDeadline(Deadline t) override;
  core::Error SetReadDeadline(Deadline t) override;
  core::Error SetWriteDeadline(Deadline t) override;

 private:
  TCPConn(int fd, std::shared_ptr<Waker> rw, std::shared_ptr<Waker> ww);
  // Waits until fd is ready for `events` or the side's waker fires; ErrTimeout at the deadline.
  core::Error wait(short events, const std::atomic<int64_t>& deadline, Waker& w);

  int fd_;
  AddrPort local_, remote_;
  std::shared_ptr<Waker> rwake_, wwake_;  // one per side: each has at most one waiter
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> rdeadline_{0}, wdeadline_{0};  // steady ns; 0 = none
  std::mutex rmu_;                                    // held by the one reader for the whole Read
  std::mutex wmu_;      // held by the one writer for the whole Write / CloseWrite
  std::mutex closeMu_;  // orders Close against Abort's setsockopt
};

class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next connection. Ends with ctx's error when ctx is done and with ErrClosed
  // after Close.
  core::Result<std::unique_ptr<TCPConn>> Accept(const core::Context& ctx);
  // Idempotent; wakes a blocked Accept and closes the socket after it has left.
  core::Error Close();
  // The bound address (with the real port when port 0 was asked for).
  AddrPort Addr() const { return addr_; }

 private:
  friend core::Result<std::unique_ptr<Listener>> Listen(AddrPort addr);
  Listener(int fd, AddrPort addr, std::shared_ptr<Waker> w);
  int fd_;
  AddrPort addr_;
  std::shared_ptr<Waker> wake_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;  // held by Accept; Close takes it to know Accept has left
};

// Connects to `remote`, from `local` (port 0) when that address is valid. Ends early with ctx's
// error (wrapped, so err.is(core::ErrCanceled / ErrDeadlineExceeded) holds) when ctx is done.
// A non-zero `mark` is put on every packet of the connection, the first SYN included
// (SO_MARK, needs CAP_NET_ADMIN).
core::Result<std::unique_ptr<TCPConn>> Dial(const core::Context& ctx, AddrPort remote,
                                            Addr local = {}, uint32_t mark = 0);

// Listens on addr with SO_REUSEADDR.
core::Result<std::unique_ptr<Listener>> Listen(AddrPort addr);

// Two connected local stream sockets (AF_UNIX), for tests: the same code paths as TCP,
// including half-close, but addresses are empty and Abort has no reset to send.
core::Result<std::pair<std::unique_ptr<TCPConn>, std::unique_ptr<TCPConn>>> SocketPair();

}  // namespace vb::net
