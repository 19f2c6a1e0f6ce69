// sim::Network: an in-memory diversion driver with the semantics of the real one, for tests
// that must run without root. It stands for the local network stack: tests feed packets as if
// a program sent them (Outbound) or the network delivered them (Inbound), and look at what
// left the machine (Wire), what reached local programs (Delivered, Injected) and what the
// handles kept (Dropped).
//
//   sim::Network net;
//   auto h = *net.Open("outbound and udp", windivert::LayerNetwork, 0, 0);
//   net.Outbound(packet);                      // queued to h: its filter matches
//   auto n = h->Recv(buf, addr);               // the packet, addr.Outbound() is true
//   h->Send({buf.data(), *n}, addr);           // passed on
//   net.WaitWire(1);                           // now it is on the wire
//   addr.SetOutbound(false);
//   h->Send(reply, addr);                      // net.Injected() holds the reply
//
// Same rules as the system driver (windivert.h): priority order, pass-on by Send of a received
// packet, consume by not sending it back before the next Recv, fresh outbound packets go
// straight to the wire, inbound injections are recorded and seen by no handle. A handle's
// queue holds at most kQueueLimit packets; past that packets skip it, as the kernel queue does
// when full.
//
// Thread safety: every method may be called from any thread; handles follow windivert.h.
// Recorded packets are copies owned by the Network.
#pragma once

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/windivert/windivert.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vb::windivert::sim {

struct Packet {
  std::vector<uint8_t> data;
  Address addr;
};

inline constexpr size_t kQueueLimit = 4096;

class Network : public Driver {
 public:
  Network();
  ~Network() override;
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  core::Result<std::unique_ptr<Handle>> Open(std::string_view filter, uint32_t layer,
                                             int16_t priority, uint64_t flags) override;
  core::Error CheckElevated() override;

  // The local stack sends a packet out on interface ifIdx.
  void Outbound(std::span<const uint8_t> packet, uint32_t ifIdx = 1);
  // A packet arrives from the network on interface ifIdx.
  void Inbound(std::span<const uint8_t> packet, uint32_t ifIdx = 1);

  // Packets that left the machine: outbound packets every matching handle passed on, and
  // fresh outbound packets sent by handles.
  std::vector<Packet> Wire() const;
  // Inbound packets that reached the local stack past every handle.
  std::vector<Packet> Delivered() const;
  // Packets handles sent with the outbound flag cleared (delivered inbound).
  std::vector<Packet> Injected() const;
  // Packets a handle received and never passed on.
  size_t Dropped() const;
  // Handles open now (not yet closed).
  size_t OpenHandles() const;
  // Packets waiting in handle queues, not yet received.
  size_t Queued() const;
  // Forgets Wire, Delivered, Injected and Dropped.
  void ClearRecords();

  // Block until the record holds at least n packets or the timeout passes; true on success.
  bool WaitWire(size_t n, core::Duration timeout = std::chrono::seconds(5)) const;
  bool WaitInjected(size_t n, core::Duration timeout = std::chrono::seconds(5)) const;
  bool WaitDropped(size_t n, core::Duration timeout = std::chrono::seconds(5)) const;
  // Blocks until some thread waits in Recv on a handle of this network (n of them).
  bool WaitReceivers(size_t n, core::Duration timeout = std::chrono::seconds(5)) const;

  // Failure injection: Open, Send and Recv fail with the given error until reset with an
  // empty one; CheckElevated fails when elevated is false.
  void FailOpen(core::Error e);
  void FailSend(core::Error e);
  // Every Recv (blocked ones too) fails with e until reset with an empty error.
  void FailRecv(core::Error e);
  void SetElevated(bool elevated);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace vb::windivert::sim
