// The echo measurement: summary of round trips, matching echoes to what was sent, and the
// closed loop's end on a dead path.
#include "internal/meter/echo_meter.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vb::meter {
namespace {

using namespace std::chrono_literals;

TEST(EchoMeter, SummaryOfRoundTrips) {
  struct Case {
    std::vector<int64_t> Rtts;  // ns in sending order, -1: lost
    double P50, P95, Max, Jitter;
    uint64_t Run;
  };
  std::vector<Case> cases = {
      // Steady round trips: no jitter whatever their size.
      {{5000, 5000, 5000, 5000}, 5, 5, 5, 0, 0},
      // 1 ms, 3 ms, lost ×3, 2 ms, lost: J = 2000/16 = 125, then 125 + (1000 − 125)/16.
      {{1000, 3000, -1, -1, -1, 2000, -1}, 2, 3, 3, (125 + (1000 - 125) / 16.0) / 1000, 3},
      {{-1, -1}, 0, 0, 0, 0, 2},
      {{}, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Rtts));
    EchoResult r;
    Summarize(c.Rtts, r);
    EXPECT_DOUBLE_EQ(r.P50us, c.P50);
    EXPECT_DOUBLE_EQ(r.P95us, c.P95);
    EXPECT_DOUBLE_EQ(r.MaxUs, c.Max);
    EXPECT_NEAR(r.JitterUs, c.Jitter, 1e-9);
    EXPECT_EQ(r.LongestLossRun, c.Run);
  }
  // Twenty round trips of 1…20 µs: the 95th percentile is the 19th.
  std::vector<int64_t> ramp;
  for (int i = 1; i <= 20; ++i) ramp.push_back(i * 1000);
  EchoResult r;
  Summarize(ramp, r);
  EXPECT_DOUBLE_EQ(r.P95us, 19);
  EXPECT_DOUBLE_EQ(r.P50us, 10);
}

TEST(EchoMeter, MatchesEchoesByIndexAndCountsRepeats) {
  EchoMeter m(3, 32);
  std::vector<std::vector<uint8_t>> sent;
  auto r = m.Run(
      core::Context::Background(),
      [&](protocol::View d) {
        sent.emplace_back(d.begin(), d.end());
        if (sent.size() != 2) m.Received(d);  // the second is lost
        if (sent.size() == 3) m.Received(d);  // the third comes back twice
        return core::Error();
      },
      0, 10ms);
  EXPECT_EQ(r.Sent, 3u);
  EXPECT_EQ(r.Received, 2u);
  EXPECT_EQ(r.Repeated, 1u);
  ASSERT_EQ(sent[0].size(), 32u);
  // A foreign datagram (another run) is ignored.
  EchoMeter other(3, 32);
  other.Received(sent[0]);
  auto none = other.Run(
      core::Context::Background(), [](protocol::View) { return core::Error(); }, 0, 1ms);
  EXPECT_EQ(none.Received, 0u);
}

TEST(EchoMeter, ClosedLoopGivesUpOnADeadPath) {
  EchoMeter m(100000, 32, /*window=*/4, /*lossWait=*/std::chrono::milliseconds(2));
  auto r = m.Run(
      core::Context::Background(), [](protocol::View) { return core::Error(); }, 0, 1ms);
  // Four in flight, then one more after each loss wait, until the tenth wait in a row without
  // an echo ends the run.
  EXPECT_EQ(r.Sent, 4u + 9u);
  EXPECT_EQ(r.Received, 0u);
}

}  // namespace
}  // namespace vb::meter
