/*
 * Checks the impairment model on a made-up clock and the forwarder on real loopback sockets. The
 * model tests feed Decide with rising arrival times and fixed seeds, then compare shares, delays
 * and order with values worked out from the profile; tolerances cover the randomness of a draw,
 * while a given seed repeats its result. The parser and the delay line get small exact cases. The
 * last test runs a forwarder and an echo socket on their own threads and reads counters and
 * timelines only after the forwarder's thread has been joined.
 */
#include "internal/impair/forwarder.h"
#include "internal/impair/impair.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <thread>

namespace vb::impair {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int kN = 100'000;
// Datagrams arrive every millisecond of a made-up clock: nothing here sleeps.
constexpr nanoseconds kGap = milliseconds(1);

// A text that does not parse is recorded as a failure and replaced by a default profile. EXPECT is
// used because ASSERT cannot leave a function that returns a value.
Profile profile(std::string_view text) {
  auto s = ParseProfile(text);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
  return s ? *s : Profile{};
}

TEST(Impairment, LossRateMatchesTheSettingForEachSeed) {
  struct Case {
    const char* Text;
    uint64_t Seed;
    double Want;
  } cases[] = {
      {"loss=0.02", 1, 0.02},   {"loss=0.02", 99, 0.02}, {"loss=0.1", 7, 0.1},
      {"loss=0.5", 12345, 0.5}, {"loss=1", 3, 1.0},      {"", 3, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.Text << " seed " << c.Seed);
    TimePoint t0{};
    Impairment imp(profile(c.Text), c.Seed, t0);
    int lost = 0;
    for (int i = 0; i < kN; ++i) lost += !imp.Decide(t0 + i * kGap);
    double got = static_cast<double>(lost) / kN;
    // Five standard deviations of a binomial share: a correct generator fails this about once
    // in a few million runs, a wrong threshold (or a skewed draw) every time.
    double tol = 5 * std::sqrt(c.Want * (1 - c.Want) / kN) + 1e-9;
    // For a share of 0.02 the tolerance is about 0.0022, so 1,779 to 2,221 losses pass. For shares
    // 0 and 1 the deviation is zero, and the 1e-9 leaves room for rounding alone.
    EXPECT_NEAR(got, c.Want, tol);
    EXPECT_EQ(imp.Counts().Lost, static_cast<uint64_t>(lost));
    EXPECT_EQ(imp.Counts().Seen, static_cast<uint64_t>(kN));
  }
}

TEST(Impairment, SameSeedRepeatsDifferentSeedDoesNot) {
  auto run = [](uint64_t seed) {
    Impairment imp(profile("loss=0.3,delay=5ms,jitter=4ms,reorder=1"), seed, TimePoint{});
    std::vector<int64_t> out;
    for (int i = 0; i < 1000; ++i) {
      auto at = imp.Decide(TimePoint{} + i * kGap);
      // -1 stands for a drop. It cannot be mistaken for a departure, since arrivals start at the
      // epoch and a delay is never negative, so one comparison covers both fates and times.
      out.push_back(at ? at->time_since_epoch().count() : -1);
    }
    return out;
  };
  EXPECT_EQ(run(42), run(42));
  EXPECT_NE(run(42), run(43));
}

TEST(Impairment, BurstsHaveTheAskedShareAndMeanLength) {
  struct Case {
    const char* Text;
    double Share, Len;
  } cases[] = {
      {"burst-loss=0.05,burst-len=4", 0.05, 4},
      {"burst-loss=0.2,burst-len=10", 0.2, 10},
      {"burst-loss=0.05,burst-len=1", 0.05, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    Impairment imp(profile(c.Text), 11, TimePoint{});
    int lost = 0, bursts = 0;
    bool prevLost = false;
    for (int i = 0; i < kN; ++i) {
      bool l = !imp.Decide(TimePoint{} + i * kGap);
      lost += l;
      // A burst is counted at its first lost datagram, so lost / bursts is the mean run length.
      bursts += l && !prevLost;
      prevLost = l;
    }
    double share = static_cast<double>(lost) / kN;
    double meanLen = static_cast<double>(lost) / bursts;
    // Losses come in runs, so the share wanders more than a binomial one: allow a quarter of it.
    EXPECT_NEAR(share, c.Share, c.Share * 0.25);
    // The first case expects about 5,000 losses in about 1,250 bursts. With length 1 the bad state
    // ends at the next datagram, so two losses never touch and the mean is exactly 1.
    EXPECT_NEAR(meanLen, c.Len, c.Len * 0.12);
    EXPECT_EQ(imp.Counts().BurstLost, static_cast<uint64_t>(lost));
  }
}

TEST(Impairment, FixedDelayIsExact) {
  // Without jitter delayFor returns before it draws anything, and departures rise with arrivals,
  // so holding datagrams in order changes nothing and exact equality can be asked for.
  Impairment imp(profile("delay=30ms"), 1, TimePoint{});
  for (int i = 0; i < 100; ++i) {
    TimePoint now = TimePoint{} + i * kGap;
    auto at = imp.Decide(now);
    ASSERT_TRUE(at);
    EXPECT_EQ(*at - now, milliseconds(30));
  }
}

// Delays of kN datagrams, in arrival order (every one must pass: no loss configured).
std::vector<double> delaysMs(const char* text) {
  Impairment imp(profile(text), 5, TimePoint{});
  std::vector<double> d;
  d.reserve(kN);
  for (int i = 0; i < kN; ++i) {
    TimePoint now = TimePoint{} + i * kGap;
    auto at = imp.Decide(now);
    // EXPECT rather than ASSERT, as this function returns a value; a dropped datagram simply
    // leaves the vector shorter.
    EXPECT_TRUE(at);
    if (at) d.push_back(std::chrono::duration<double, std::milli>(*at - now).count());
  }
  return d;
}

TEST(Impairment, UniformJitterSpreadsEvenlyAroundTheDelay) {
  // reorder=1 exposes the delays as drawn. Without it a datagram would wait behind a later-leaving
  // predecessor, and with arrivals 1 ms apart that would push the mean above 30 ms.
  auto d = delaysMs("delay=30ms,jitter=10ms,reorder=1");
  double sum = 0;
  int quarter[4] = {0, 0, 0, 0};
  for (double x : d) {
    ASSERT_GE(x, 20.0);
    ASSERT_LE(x, 40.0);
    sum += x;
    // Buckets are 5 ms wide from 20 ms up: 27 ms falls into bucket 1. The minimum keeps a delay of
    // exactly 40 ms in the last bucket instead of past the array.
    ++quarter[std::min(3, static_cast<int>((x - 20.0) / 5.0))];
  }
  EXPECT_NEAR(sum / d.size(), 30.0, 0.1);
  for (int q : quarter) EXPECT_NEAR(q, kN / 4, kN / 100);
}

TEST(Impairment, ParetoJitterHasTheAskedMeanAndALongTail) {
  auto d = delaysMs("delay=20ms,jitter=10ms,jitter-dist=pareto,pareto-shape=3,reorder=1");
  for (double x : d) ASSERT_GE(x, 20.0);
  double mean = 0;
  for (double x : d) mean += (x - 20.0) / d.size();
  std::sort(d.begin(), d.end());
  // Both indexes rely on the sort above. p999 sits at index 99,900, with only about a hundred
  // samples beyond it, which is why its tolerance is far wider than the median's.
  double median = d[d.size() / 2] - 20.0, p999 = d[d.size() * 999 / 1000] - 20.0;
  // Shape 3, mean 10 ms: scale 20 ms, median 20·(2^(1/3) − 1) ≈ 5.2 ms, 99.9th percentile
  // 20·(1000^(1/3) − 1) = 180 ms. A uniform spread of the same mean would end at 20 ms.
  EXPECT_NEAR(mean, 10.0, 0.5);
  EXPECT_NEAR(median, 5.2, 0.3);
  EXPECT_NEAR(p999, 180.0, 30.0);
}

TEST(Impairment, WithoutReorderingNothingOvertakes) {
  for (const char* text : {"delay=30ms,jitter=10ms", "delay=30ms,jitter=10ms,reorder=1",
                           "jitter=10ms,jitter-dist=pareto"}) {
    SCOPED_TRACE(text);
    Profile s = profile(text);
    Impairment imp(s, 9, TimePoint{});
    TimePoint last{};
    int overtaken = 0;
    for (int i = 0; i < 10'000; ++i) {
      TimePoint now = TimePoint{} + i * kGap;
      auto at = imp.Decide(now);
      ASSERT_TRUE(at);
      ASSERT_GE(*at, now);
      // last holds the latest departure so far, not the previous one, so a datagram counts as
      // overtaking if it leaves before any earlier arrival.
      overtaken += *at < last;
      last = std::max(last, *at);
    }
    if (s.Reorder) {
      EXPECT_GT(overtaken, 1000);  // 1 ms apart with ±10 ms: most neighbours may swap
    } else {
      EXPECT_EQ(overtaken, 0);
    }
  }
}

TEST(Impairment, BlackholeWindowIsExact) {
  // The start lies 5 s after the epoch, so windows measured from the epoch instead of the start
  // would fail. The cases step 1 ns around each edge, because From is inside a window and To is
  // outside, and they run in rising time as Decide requires.
  Impairment imp(profile("blackhole=10s-20s,blackhole=30s-30001ms"), 1, TimePoint{} + seconds(5));
  TimePoint start = TimePoint{} + seconds(5);
  struct Case {
    nanoseconds At;
    bool Passes;
  } cases[] = {
      {seconds(0), true},
      {seconds(10) - nanoseconds(1), true},
      {seconds(10), false},
      {seconds(15), false},
      {seconds(20) - nanoseconds(1), false},
      {seconds(20), true},
      {seconds(30) - nanoseconds(1), true},
      {seconds(30), false},
      {milliseconds(30001) - nanoseconds(1), false},
      {milliseconds(30001), true},
  };
  uint64_t dropped = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.At.count());
    EXPECT_EQ(imp.Decide(start + c.At).has_value(), c.Passes);
    dropped += !c.Passes;
  }
  EXPECT_EQ(imp.Counts().Blackholed, dropped);
}

TEST(ParseProfile, AcceptsAndRefuses) {
  struct Case {
    const char* Text;
    const char* Err;  // nullptr: accepted
  } cases[] = {
      {"", nullptr},
      {"loss=0.02,delay=20ms,jitter=500us,reorder=1,jitter-dist=pareto,pareto-shape=2", nullptr},
      {"burst-loss=0.05,burst-len=4,blackhole=1.5s-2s", nullptr},
      {"loss=1.5", "loss=1.5: нужно число от 0 до 1"},
      {"loss=abc", "loss=abc: нужно число от 0 до 1"},
      {"delay=30", "delay=30: нужна длительность вида 30ms (ns, us, ms, s)"},
      {"delay=-3ms", "delay=-3ms: нужна длительность вида 30ms (ns, us, ms, s)"},
      {"burst-loss=0.1", "burst-loss: нужна и burst-len (средняя длина серии)"},
      {"burst-loss=1,burst-len=4", "burst-loss=1: нужно число от 0 до 0.999"},
      {"pareto-shape=1", "pareto-shape=1: нужно число от 1.01 до 1000000"},
      {"blackhole=20s-10s", "blackhole=20s-10s: конец должен быть позже начала"},
      {"blackhole=20s", "blackhole=20s: нужно НАЧАЛО-КОНЕЦ, например 10s-20s"},
      {"jitter-dist=normal", "jitter-dist=normal: нужно uniform или pareto"},
      {"reorder=yes", "reorder=yes: нужно 0 или 1"},
      {"speed=10", "неизвестный параметр speed"},
      {"loss", "loss: нужно ключ=значение"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    auto s = ParseProfile(c.Text);
    if (c.Err == nullptr) {
      EXPECT_TRUE(s.has_value()) << s.error().text();
    } else {
      ASSERT_FALSE(s.has_value());
      // The full text is compared, so the message must repeat the offending item as it was written
      // as well as give the right reason.
      EXPECT_EQ(s.error().text(), c.Err);
    }
  }
  auto s = ParseProfile("loss=0.1,delay=20ms,delay=35ms,blackhole=1s-2s,blackhole=3s-4s");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Delay, milliseconds(35));  // a later key overrides: --up adds to --both
  EXPECT_EQ(s->Blackholes.size(), 2u);
  EXPECT_DOUBLE_EQ(s->Loss, 0.1);
}

TEST(DelayLine, ReleasesByTimeThenArrivalAndRefusesWhenFull) {
  DelayLine line(4, 8);
  TimePoint t0{};
  uint8_t a[] = {1}, b[] = {2}, c[] = {3}, d[] = {4}, big[9] = {};
  ASSERT_TRUE(line.Push(t0 + milliseconds(30), a));
  ASSERT_TRUE(line.Push(t0 + milliseconds(10), b));
  ASSERT_TRUE(line.Push(t0 + milliseconds(30), c));
  // One slot is still free here, so this refusal is about length alone. The push of d below then
  // shows that the refused datagram used up no slot.
  EXPECT_FALSE(line.Push(t0, big));  // longer than a slot
  ASSERT_TRUE(line.Push(t0 + milliseconds(20), d));
  EXPECT_FALSE(line.Push(t0, a));  // full
  EXPECT_EQ(line.Due(t0 + milliseconds(9)), nullptr);
  std::vector<int> order;
  while (const auto* it = line.Due(t0 + milliseconds(30))) {
    order.push_back(it->Bytes()[0]);
    line.Pop();
  }
  // 2 is due at 10 ms and 4 at 20 ms; 1 and 3 share 30 ms, so the order of their pushes decides.
  EXPECT_EQ(order, (std::vector<int>{2, 4, 1, 3}));
  EXPECT_EQ(line.Size(), 0u);
  EXPECT_TRUE(line.Push(t0, a));  // slots come back
}

// A real forwarder on loopback: an echo socket behind it, replies delayed by 20 ms.
TEST(Forwarder, ForwardsBothWaysWithTheDownDelayAndStopsOnCancel) {
  int echo = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in ea{};
  ea.sin_family = AF_INET;
  ea.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(echo, reinterpret_cast<sockaddr*>(&ea), sizeof ea), 0);
  // The bind left the port at zero, so the system chose one; getsockname reads it back for cfg.To.
  socklen_t el = sizeof ea;
  getsockname(echo, reinterpret_cast<sockaddr*>(&ea), &el);

  ForwarderConfig cfg;
  cfg.Listen = *net::AddrPort::Parse("127.0.0.1:0");
  cfg.To = {net::Addr::From4(INADDR_LOOPBACK), ntohs(ea.sin_port)};
  cfg.Down = profile("delay=20ms");
  cfg.Slots = 64;
  cfg.Timeline = 4;  // fewer than the datagrams: the record stops at its room
  auto f = Forwarder::New(cfg);
  ASSERT_TRUE(f) << f.error().text();
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // The thread gets its own copy of the context, while f is captured by reference and has to
  // outlive the join below.
  std::jthread runner([&f, ctx = ctx] { (*f)->Run(ctx); });
  std::jthread echoer([echo](std::stop_token st) {
    uint8_t buf[64];
    while (!st.stop_requested()) {
      pollfd p{echo, POLLIN, 0};
      // The 20 ms timeout brings the loop back to its stop check even when no datagram arrives;
      // otherwise joining this thread could wait for ever.
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(echo, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n > 0) sendto(echo, buf, n, 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });

  int cl = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in fa{};
  fa.sin_family = AF_INET;
  fa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  fa.sin_port = htons((*f)->LocalAddr().port);
  // Connecting a UDP socket sends nothing; it fixes the peer, so send and recv below need no
  // address.
  ASSERT_EQ(connect(cl, reinterpret_cast<sockaddr*>(&fa), sizeof fa), 0);
  constexpr int kCount = 10;
  // Each answer is awaited before the next question goes out. The timeline checks below depend on
  // this alternation, and ten rounds take at least 200 ms.
  for (int i = 0; i < kCount; ++i) {
    uint8_t b = static_cast<uint8_t>(i);
    auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(send(cl, &b, 1, 0), 1);
    pollfd p{cl, POLLIN, 0};
    // A lost datagram fails the test after 5 s instead of blocking it in recv.
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    // The values sent are 0 to 9, so 0xff left in place could not pass for an answer.
    uint8_t got = 0xff;
    ASSERT_EQ(recv(cl, &got, 1, 0), 1);
    EXPECT_EQ(got, b);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, milliseconds(20));
  }
  cancel();
  runner.join();  // a forwarder that ignored the cancel would hang the test here
  echoer.request_stop();
  echoer.join();
  EXPECT_EQ((*f)->Up().Sent, static_cast<uint64_t>(kCount));
  EXPECT_EQ((*f)->Down().Sent, static_cast<uint64_t>(kCount));
  EXPECT_EQ((*f)->Down().Seen, static_cast<uint64_t>(kCount));
  const auto& up = (*f)->UpTimeline();
  const auto& down = (*f)->DownTimeline();
  ASSERT_EQ(up.size(), 4u);
  ASSERT_EQ(down.size(), 4u);
  for (size_t i = 0; i < up.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(up[i].Len, 1);
    EXPECT_TRUE(up[i].Passed);
    // Each answer reached the forwarder after its question and before the next question.
    EXPECT_GE(down[i].AtUs, up[i].AtUs);
    if (i + 1 < up.size()) {
      // The client asks again only once the answer is out, and that answer spends at least 20 ms
      // in the down line after its arrival, hence the 20,000 µs.
      EXPECT_GE(up[i + 1].AtUs, down[i].AtUs + 20'000);
    }
  }
  // Closed only now, after the joins, because the echo thread was still polling its descriptor
  // until then.
  close(cl);
  close(echo);
}

}  // namespace
}  // namespace vb::impair
