// Conn: a byte-stream connection with half-close, reset and deadlines — what the TCP proxy,
// the exit and the encrypted stream need from "a connection", whether it is a plain TCP socket
// (tcp.h) or an encrypted stream layered on one (protocol/stream.h).
//
//   auto c = Dial(ctx, *AddrPort::Parse("127.0.0.1:7000"));   // Result<unique_ptr<TCPConn>>
//   (*c)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
//   auto r = (*c)->Read(buf);            // r.n bytes, or r.err (ErrEOF at a clean end)
//   if (r.err.is(ErrTimeout)) ...
//
// Contract of every implementation:
//   - Read returns either data (n > 0) or an error, never both; ErrEOF marks a clean end of input.
//     A Read of an empty buffer returns {0, no error}.
//   - Write writes all bytes or returns how many went out before the error.
//   - Deadlines are points on the steady clock; NoDeadline (the zero point) clears one. A deadline
//     that has passed makes pending and future calls on that side fail at once with ErrTimeout,
//     even if data is waiting. Changing a deadline takes effect on calls already blocked.
//   - Close wakes every blocked call (they return ErrClosed) and releases the connection after
//     they have left; later calls return ErrClosed. Close is idempotent.
//   - CloseWrite ends the sending direction; a connection that cannot do that returns
//     ErrNoHalfClose. Abort closes so that the peer sees a reset where the transport has one.
//
// Thread safety: one reader and one writer may use a connection at once, and any thread may call
// Close, Abort and the deadline setters concurrently with them.
#pragma once

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/net/addr.h"

#include <chrono>
#include <cstdint>
#include <span>

namespace vb::net {

using View = std::span<const uint8_t>;
using MutView = std::span<uint8_t>;
using core::Deadline;

// The zero point of the steady clock: "no deadline".
inline constexpr Deadline NoDeadline{};
// A moment long past (one second after the steady clock's zero): setting it as a deadline makes
// any blocked call fail at once. Distinct from NoDeadline on purpose.
inline constexpr Deadline LongPast = Deadline{} + std::chrono::seconds(1);

extern const core::Error ErrEOF;            // "net: конец данных"
extern const core::Error ErrUnexpectedEOF;  // "net: данные оборвались на середине"
extern const core::Error ErrTimeout;  // "net: время ожидания истекло"
extern const core::Error ErrClosed;   // "net: соединение закрыто"
extern const core::Error ErrNoHalfClose;  // "net: соединение не поддерживает полузакрытие"

// The system error number behind an error, reachable with err.as<SysError>().
struct SysError {
  int Code = 0;
};

// Outcome of Read and Write: a byte count and, when something went wrong, an error.
struct [[nodiscard]] IOResult {
  size_t n = 0;
  core::Error err;
};

class Conn {
 public:
  virtual ~Conn() = default;

  virtual IOResult Read(MutView buf) = 0;
  virtual IOResult Write(View data) = 0;
  virtual core::Error Close() = 0;
  virtual core::Error CloseWrite() { return ErrNoHalfClose; }
  // Without a reset in the transport this is Close.
  virtual void Abort() { (void)Close(); }

  virtual AddrPort LocalAddr() const = 0;
  virtual AddrPort RemoteAddr() const = 0;

  virtual core::Error SetDeadline(Deadline t) = 0;
  virtual core::Error SetReadDeadline(Deadline t) = 0;
  virtual core::Error SetWriteDeadline(Deadline t) = 0;
};

// Reads exactly buf.size() bytes. A clean end before the first byte is ErrEOF, an end after
// some bytes is ErrUnexpectedEOF; other errors are returned as they are. n is what was read.
IOResult ReadFull(Conn& c, MutView buf);

// An error for a failed system call: "<what>: <reason>", with the errno as a SysError payload.
// Common network errnos read in Russian; the rest use the system's text.
core::Error SysErr(std::string_view what, int code);

}  // namespace vb::net
