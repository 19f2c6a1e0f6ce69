// The packet diversion API used by capture: open a handle with a filter, receive the matching
// outbound packets, send them back (pass on), keep them (consume) or inject new ones.
//
//   auto h = windivert::Open("outbound and !loopback and ip and udp", windivert::LayerNetwork,
//                            0, 0);
//   if (!h) return h.error();                   // "не найдена …", "перехват пакетов не открыт: …"
//   std::vector<uint8_t> buf(65535);
//   windivert::Address addr;
//   auto n = (*h)->Recv(buf, addr);             // blocks; ErrNoData after Shutdown
//   (*h)->Send({buf.data(), *n}, addr);         // pass it on unchanged
//   addr.SetOutbound(false);                     // or: deliver a packet inbound
//
// Semantics every driver keeps:
//   - Handles see packets in priority order, highest first; equal priorities in order of
//     opening. A handle sees only what its filter matches.
//   - Send of a received packet with the outbound flag set passes it on: handles of lower
//     priority still see it, then it leaves. A received packet that has not been passed on
//     when the handle's next Recv starts, or when the handle is shut down, is dropped
//     (consumed) — unless it was deferred: then it waits in the handle until Send passes it
//     on or Drop consumes it, and shutting the handle down passes it on.
//   - Send with the outbound flag cleared delivers the packet inbound to the local stack.
//     Send of a packet that was not received (a fresh outbound packet) sends it out past all
//     handles.
//   - Shutdown wakes a blocked Recv, which fails with ErrNoData; later Recv and Send fail the
//     same way. Close releases everything; the handle's destructor closes it too.
//
// Drivers: SystemDriver() is the operating system's (NFQUEUE on Linux, nfqueue_linux.h);
// sim::Network (sim.h) is an in-memory one for tests. Capture code takes a Driver& so the
// same code runs on both.
//
// Thread safety: one thread may block in Recv while others Send and any thread calls Shutdown.
// Close must not race with Recv (Shutdown first, then let the receiver leave). Recv writes
// into the caller's buffer, which it owns; Send only reads the packet during the call.
#pragma once

#include "internal/core/error.h"
#include "internal/windivert/address.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vb::windivert {

inline constexpr uint32_t LayerNetwork = 0;
inline constexpr uint64_t FlagsNone = 0;
inline constexpr int ShutdownBoth = 3;

// The conditions a caller acts on, told apart with ErrorCode(err). The numbers are the API's
// own; every other failure has code 0 and carries the system's errno when there is one.
inline constexpr int ErrInvalidHandle = 6;         // the handle is closed
inline constexpr int ErrInsufficientBuffer = 122;  // packet longer than the buffer, passed on
inline constexpr int ErrNoData = 232;              // the handle is shut down

// Payload of a diversion error: the condition (or 0) and the errno behind it (or 0).
struct SysError {
  int Code = 0;
  int Errno = 0;
};
core::Error MakeSysError(int code, std::string text, int osErrno = 0);
// The condition of an error, or 0.
int ErrorCode(const core::Error& e);
// The errno behind an error, or 0.
int ErrnoOf(const core::Error& e);

// Payload of a filter rejected by CheckFilter or Open.
struct FilterError {
  std::string Message;
  uint32_t Pos = 0;
};

class Handle {
 public:
  virtual ~Handle() = default;
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // Receives one matching packet into buf and fills addr. A packet longer than buf fails
  // with ErrInsufficientBuffer and is passed on, not lost.
  [[nodiscard]] virtual core::Result<size_t> Recv(std::span<uint8_t> buf, Address& addr) = 0;
  [[nodiscard]] virtual core::Error Send(std::span<const uint8_t> packet, const Address& addr) = 0;
  // Keeps the packet received with `addr` past the next Recv, for a caller that decides it
  // later, on another thread, without holding up the packets after it. Fails when the packet is
  // no longer this handle's (passed on, dropped, or from another handle).
  [[nodiscard]] virtual core::Error Defer(const Address& addr) = 0;
  // Consumes a deferred packet.
  [[nodiscard]] virtual core::Error Drop(const Address& addr) = 0;
  virtual core::Error Shutdown() = 0;
  // Idempotent; later calls return no error.
  virtual core::Error Close() = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  [[nodiscard]] virtual core::Result<std::unique_ptr<Handle>> Open(std::string_view filter,
                                                                   uint32_t layer, int16_t priority,
                                                                   uint64_t flags) = 0;
  // No error when this process may divert packets (Linux: CAP_NET_ADMIN and CAP_NET_RAW).
  virtual core::Error CheckElevated() = 0;
  // A socket mark (SO_MARK) whose packets no handle of this driver ever holds; 0 when the
  // driver has none. The tunnel's own sockets carry it: a capture thread that waits for room in
  // a tunnel socket must not wait on packets that only it can release.
  virtual uint32_t BypassMark() const { return 0; }
};

// The operating system's driver, created on first use.
Driver& SystemDriver();

// Open on the system driver.
[[nodiscard]] core::Result<std::unique_ptr<Handle>> Open(std::string_view filter, uint32_t layer,
                                                         int16_t priority, uint64_t flags);

// Validates a filter without opening anything:
// "фильтр перехвата: <why> (позиция <byte offset> в <quoted filter>)".
core::Error CheckFilter(std::string_view filter, uint32_t layer);

// Rewrites the IPv4 header checksum and the TCP/UDP/ICMP checksum (IPv6: TCP/UDP/ICMPv6) of
// the packet in place. Fragments get the IP checksum only. addr may be null.
core::Error CalcChecksums(std::span<uint8_t> packet, const Address* addr);

}  // namespace vb::windivert
