// The in-memory driver keeps the API's promises: priority order, pass-on, consume, inbound
// injection, shutdown and close.
#include "internal/windivert/sim.h"

#include "internal/windivert/testing.h"

#include <cerrno>
#include <gtest/gtest.h>

#include <thread>

namespace vb::windivert::sim {
namespace {

using testing::UDP4;

constexpr const char* kUDP = "outbound and ip and udp";

struct Fixture : ::testing::Test {
  Network net;
  std::vector<uint8_t> buf = std::vector<uint8_t>(65535);
  Address addr;

  std::unique_ptr<Handle> open(const char* f, int16_t prio) {
    auto h = net.Open(f, LayerNetwork, prio, 0);
    EXPECT_TRUE(h) << (h ? "" : h.error().text());
    return h ? std::move(*h) : nullptr;
  }
  std::vector<uint8_t> recv(Handle& h) {
    auto n = h.Recv(buf, addr);
    EXPECT_TRUE(n) << (n ? "" : n.error().text());
    return n ? std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(*n))
             : std::vector<uint8_t>{};
  }
};

using SimDriver = Fixture;

TEST_F(SimDriver, HigherPriorityFirstAndBothPassOn) {
  auto low = open(kUDP, -1);
  auto high = open(kUDP, 5);
  auto mid = open("outbound and udp.DstPort == 9999", 0);  // matches nothing here
  auto pkt = UDP4("10.0.0.2", 5000, "8.8.8.8", 7000, {1, 2, 3});
  net.Outbound(pkt, 3);

  EXPECT_EQ(recv(*high), pkt);
  EXPECT_TRUE(addr.Outbound());
  EXPECT_EQ(addr.IfIdx(), 3u);
  EXPECT_TRUE(net.Wire().empty());
  ASSERT_FALSE(high->Send(pkt, addr));

  Address lowAddr;
  auto n = low->Recv(buf, lowAddr);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, pkt.size());
  ASSERT_FALSE(low->Send({buf.data(), *n}, lowAddr));

  ASSERT_TRUE(net.WaitWire(1));
  EXPECT_EQ(net.Wire()[0].data, pkt);
  EXPECT_EQ(net.Dropped(), 0u);
  EXPECT_EQ(net.Queued(), 0u);
}

TEST_F(SimDriver, EqualPrioritiesInOpeningOrder) {
  auto first = open(kUDP, 0);
  auto second = open(kUDP, 0);
  net.Outbound(UDP4("10.0.0.2", 5000, "8.8.8.8", 7000));
  EXPECT_EQ(net.Queued(), 1u);
  recv(*first);  // would block forever if the packet had gone to `second`
  ASSERT_FALSE(first->Send({buf.data(), 28}, addr));
  Address a2;
  ASSERT_TRUE(second->Recv(buf, a2));
}

TEST_F(SimDriver, NotSentBackIsDroppedAtTheNextRecv) {
  auto h = open(kUDP, 0);
  net.Outbound(UDP4("10.0.0.2", 5000, "8.8.8.8", 7000));
  net.Outbound(UDP4("10.0.0.2", 5000, "8.8.8.8", 7001));
  recv(*h);  // consumed: never sent back
  EXPECT_EQ(net.Dropped(), 0u);
  recv(*h);  // the first one is gone now
  EXPECT_EQ(net.Dropped(), 1u);
  ASSERT_FALSE(h->Shutdown());  // and so is the second
  EXPECT_EQ(net.Dropped(), 2u);
  EXPECT_TRUE(net.Wire().empty());
}

TEST_F(SimDriver, DeferredPacketsWaitUntilPassedOnDroppedOrShutDown) {
  auto high = open(kUDP, 1);
  auto low = open(kUDP, 0);
  std::vector<Address> addrs;
  for (uint8_t i = 0; i < 4; ++i) {
    net.Outbound(UDP4("10.0.0.2", 5000, "8.8.8.8", 7000, {i}));
    recv(*high);
    addrs.push_back(addr);
    if (i != 2) {
      ASSERT_FALSE(high->Defer(addr));
    }
  }
  // Only the one not deferred was dropped, by the Recv after it.
  EXPECT_EQ(net.Dropped(), 1u);
  auto first = UDP4("10.0.0.2", 5000, "8.8.8.8", 7000, {0});
  ASSERT_FALSE(high->Send(first, addrs[0]));
  Address la;
  ASSERT_TRUE(low->Recv(buf, la));  // passed on: the lower handle still sees it
  EXPECT_EQ(buf[28], 0);
  ASSERT_FALSE(high->Drop(addrs[1]));
  EXPECT_EQ(net.Dropped(), 2u);
  EXPECT_TRUE(high->Defer(addrs[0]));  // no longer the handle's
  EXPECT_TRUE(high->Drop(addrs[2]));
  ASSERT_FALSE(high->Shutdown());  // passes on what is still deferred
  ASSERT_TRUE(low->Recv(buf, la));
  EXPECT_EQ(buf[28], 3);
  EXPECT_EQ(net.Dropped(), 3u);  // the first one, left with `low`
}

TEST_F(SimDriver, UnmatchedPacketsGoStraightOut) {
  auto h = open("outbound and udp.DstPort == 53", 0);
  auto pkt = UDP4("10.0.0.2", 5000, "8.8.8.8", 7000);
  net.Outbound(pkt);
  ASSERT_EQ(net.Wire().size(), 1u);
  EXPECT_EQ(net.Wire()[0].data, pkt);
  EXPECT_TRUE(net.Wire()[0].addr.Outbound());
  // Inbound traffic is not outbound: the filter does not see it either.
  net.Inbound(UDP4("8.8.8.8", 53, "10.0.0.2", 5000));
  EXPECT_EQ(net.Delivered().size(), 1u);
}

TEST_F(SimDriver, InboundInjectionIsRecordedAndSeenByNoHandle) {
  auto high = open(kUDP, 1);
  auto any = open("true", 0);
  net.Outbound(UDP4("10.0.0.2", 5000, "8.8.8.8", 7000));
  recv(*high);
  Address replyAddr = addr;
  replyAddr.SetOutbound(false);
  auto reply = UDP4("8.8.8.8", 7000, "10.0.0.2", 5000, {4, 2});
  ASSERT_FALSE(high->Send(reply, replyAddr));
  ASSERT_TRUE(net.WaitInjected(1));
  EXPECT_EQ(net.Injected()[0].data, reply);
  EXPECT_FALSE(net.Injected()[0].addr.Outbound());
  EXPECT_EQ(net.Injected()[0].addr.IfIdx(), 1u);
  EXPECT_EQ(net.Queued(), 0u);  // `any` saw nothing
}

TEST_F(SimDriver, PassOnCarriesChangesAndFreshPacketsSkipEveryHandle) {
  auto high = open(kUDP, 1);
  auto low = open(kUDP, 0);
  net.Outbound(UDP4("10.0.0.2", 5000, "8.8.8.8", 7000, {1}));
  auto got = recv(*high);
  got[28] = 9;  // rewrite the payload
  ASSERT_FALSE(CalcChecksums(got, &addr));
  ASSERT_FALSE(high->Send(got, addr));
  Address la;
  auto n = low->Recv(buf, la);
  ASSERT_TRUE(n);
  EXPECT_EQ(buf[28], 9);
  ASSERT_FALSE(low->Send({buf.data(), *n}, la));

  // The same packet sent again is no longer the received one: a fresh packet, straight out.
  ASSERT_FALSE(high->Send(got, addr));
  ASSERT_TRUE(net.WaitWire(2));
  EXPECT_EQ(net.Queued(), 0u);
  // And a packet this handle never received goes out the same way.
  ASSERT_FALSE(low->Send(UDP4("10.0.0.2", 5000, "8.8.8.8", 7000), testing::OutboundAddr()));
  EXPECT_EQ(net.Wire().size(), 3u);
}

TEST_F(SimDriver, ShutdownWakesABlockedRecv) {
  auto h = open(kUDP, 0);
  core::Error err;
  std::thread t([&] {
    Address a;
    std::vector<uint8_t> b(100);
    auto n = h->Recv(b, a);
    if (!n) err = n.error();
  });
  ASSERT_TRUE(net.WaitReceivers(1));
  ASSERT_FALSE(h->Shutdown());
  t.join();
  EXPECT_EQ(ErrorCode(err), ErrNoData);
  EXPECT_EQ(ErrorCode(h->Send(UDP4("10.0.0.2", 1, "8.8.8.8", 2), addr)), ErrNoData);
  // Shut down, the handle no longer takes packets: they go past it.
  net.Outbound(UDP4("10.0.0.2", 5000, "8.8.8.8", 7000));
  EXPECT_EQ(net.Wire().size(), 1u);
  EXPECT_FALSE(h->Close());
  EXPECT_FALSE(h->Close());  // idempotent
  EXPECT_EQ(ErrorCode(h->Shutdown()), ErrInvalidHandle);
}

TEST_F(SimDriver, CloseHandsQueuedPacketsOnAndDestructorCloses) {
  auto high = open(kUDP, 1);
  auto low = open(kUDP, 0);
  net.Outbound(UDP4("10.0.0.2", 5000, "8.8.8.8", 7000));
  net.Outbound(UDP4("10.0.0.2", 5000, "8.8.8.8", 7001));
  EXPECT_EQ(net.OpenHandles(), 2u);
  high.reset();  // never received: both go on to `low`
  EXPECT_EQ(net.OpenHandles(), 1u);
  EXPECT_EQ(net.Queued(), 2u);
  low.reset();
  EXPECT_EQ(net.OpenHandles(), 0u);
  EXPECT_EQ(net.Wire().size(), 2u);
  EXPECT_EQ(net.Dropped(), 0u);
}

TEST_F(SimDriver, SmallBufferFailsWithoutLosingThePacket) {
  auto h = open(kUDP, 0);
  auto pkt = UDP4("10.0.0.2", 5000, "8.8.8.8", 7000, std::vector<uint8_t>(100, 1));
  net.Outbound(pkt);
  std::vector<uint8_t> small(50);
  auto n = h->Recv(small, addr);
  ASSERT_FALSE(n);
  EXPECT_EQ(ErrorCode(n.error()), ErrInsufficientBuffer);
  ASSERT_EQ(net.Wire().size(), 1u);
  EXPECT_EQ(net.Wire()[0].data, pkt);
}

TEST_F(SimDriver, OpenErrorsAndFailureInjection) {
  auto bad = net.Open("outbound and foo", LayerNetwork, 0, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "перехват пакетов не открыт: фильтр перехвата: неизвестное поле «foo» (позиция 13 в "
            "\"outbound and foo\")");
  EXPECT_EQ(ErrnoOf(bad.error()), EINVAL);
  EXPECT_NE(bad.error().as<FilterError>(), nullptr);
  EXPECT_FALSE(net.Open(std::string_view("udp\0", 4), LayerNetwork, 0, 0));
  EXPECT_FALSE(net.Open("udp", 2, 0, 0));
  EXPECT_FALSE(net.Open("udp", LayerNetwork, 0, 1));

  core::Error boom = core::Error::New("boom");
  net.FailOpen(boom);
  auto f = net.Open(kUDP, LayerNetwork, 0, 0);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().is(boom));
  net.FailOpen({});

  auto h = open(kUDP, 0);
  net.Outbound(UDP4("10.0.0.2", 5000, "8.8.8.8", 7000));
  auto got = recv(*h);
  net.FailSend(boom);
  EXPECT_TRUE(h->Send(got, addr).is(boom));
  net.FailSend({});
  EXPECT_FALSE(h->Send(got, addr));

  // A receive failure reaches a receiver already blocked, and the next one, until reset.
  core::Error recvErr;
  std::thread blocked([&] {
    Address ra;
    std::vector<uint8_t> rb(100);
    auto r = h->Recv(rb, ra);
    if (!r) recvErr = r.error();
  });
  ASSERT_TRUE(net.WaitReceivers(1));
  net.FailRecv(boom);
  blocked.join();
  EXPECT_TRUE(recvErr.is(boom));
  EXPECT_FALSE(h->Recv(buf, addr));
  net.FailRecv({});
  net.Outbound(UDP4("10.0.0.2", 5000, "8.8.8.8", 7001));
  EXPECT_TRUE(h->Recv(buf, addr));

  EXPECT_FALSE(net.CheckElevated());
  net.SetElevated(false);
  EXPECT_EQ(ErrnoOf(net.CheckElevated()), EPERM);
}

}  // namespace
}  // namespace vb::windivert::sim
