// StrandWatch on scripted timelines (what a tunnel hears and when), then the tunnel client
// telling its stranding over scripted relays on a fake clock.
#include "internal/tunnel/stranded.h"

#include "internal/tunnel/client.h"
#include "internal/tunnel/tunneltest/fake_relay.h"
#include "internal/tunnel/tunneltest/harness.h"
#include "internal/testutil/testutil.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vb::tunnel {
namespace {

using namespace std::chrono_literals;
using Change = StrandWatch::Change;

constexpr int64_t kMs = 1'000'000;

// A timeline in milliseconds: 'p' a pong, 'd' game data.
using Script = std::map<int64_t, char>;

// Every stranding and recovery with its time (ms), driving the watch the way the client does:
// answers as they come, Tick whenever NextCheck falls before the next answer.
std::vector<std::pair<int64_t, Change>> play(const Script& s, int64_t untilMs) {
  StrandWatch w({}, 0);
  std::vector<std::pair<int64_t, Change>> out;
  auto tickUntil = [&](int64_t t) {
    for (int64_t at = w.NextCheck(); at != 0 && at <= t; at = w.NextCheck()) {
      Change c = w.Tick(at);
      if (c != Change::None) out.emplace_back(at / kMs, c);
      if (c == Change::None && w.NextCheck() == at) break;
    }
  };
  for (auto [ms, kind] : s) {
    if (ms > untilMs) break;
    tickUntil(ms * kMs);
    Change c = w.Answer(ms * kMs, kind == 'd');
    if (c != Change::None) out.emplace_back(ms, c);
  }
  tickUntil(untilMs * kMs);
  return out;
}

// Pongs 20 ms after every n-th ping of a 1 s interval, from `from` to `to` (ms).
Script pongs(int64_t from, int64_t to, int every = 1) {
  Script s;
  for (int64_t t = from, k = 0; t <= to; t += 1000, ++k) {
    if (k % every == 0) s[t + 20] = 'p';
  }
  return s;
}

Script merged(Script a, const Script& b) {
  a.insert(b.begin(), b.end());
  return a;
}

TEST(StrandWatch, Timelines) {
  using Events = std::vector<std::pair<int64_t, Change>>;
  struct Case {
    std::string name;
    Script script;
    int64_t until;
    Events want;
  };
  const std::vector<Case> cases = {
      {"nothing ever answers: stranded at exactly DeadAfter",
       {},
       10'000,
       {{3000, Change::Stranded}}},
      {"one answering path keeps it", pongs(0, 30'000), 30'000, {}},
      {"answers stop: DeadAfter after the last one",
       pongs(0, 5000),
       20'000,
       {{8020, Change::Stranded}}},
      {"every other ping answered: never 3 s of silence", pongs(0, 30'000, 2), 30'000, {}},
      // An exit answering one ping in three strands once and is never trusted again on pongs
      // this sparse: no flapping.
      {"one ping in three", pongs(0, 60'000, 3), 60'000, {{3020, Change::Stranded}}},
      {"pongs come back: recovered once they held for 2 s",
       merged(pongs(0, 2000), pongs(10'000, 20'000)),
       20'000,
       {{5020, Change::Stranded}, {12'020, Change::Recovered}}},
      {"game data ends it at once",
       Script{{0, 'p'}, {9000, 'd'}},
       10'000,
       {{3000, Change::Stranded}, {9000, Change::Recovered}}},
      {"a streak that breaks starts over",
       merged(Script{{10'000, 'p'}, {11'700, 'p'}}, pongs(13'300, 20'000)),
       20'000,
       {{3000, Change::Stranded}, {15'320, Change::Recovered}}},
      {"stranded again after recovering",
       merged(pongs(4000, 7000), pongs(20'000, 23'000)),
       30'000,
       {{3000, Change::Stranded},
        {6020, Change::Recovered},
        {10'020, Change::Stranded},
        {22'020, Change::Recovered},
        {26'020, Change::Stranded}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(play(c.script, c.until), c.want);
  }
}

TEST(StrandWatch, NotBeforeDeadAfter) {
  StrandWatch w({.DeadAfter = 3s}, 0);
  EXPECT_EQ(w.Answer(1000 * kMs, false), Change::None);
  EXPECT_EQ(w.NextCheck(), 4000 * kMs);
  EXPECT_EQ(w.Tick(4000 * kMs - 1), Change::None);
  EXPECT_FALSE(w.Stranded());
  EXPECT_EQ(w.Tick(4000 * kMs), Change::Stranded);
  EXPECT_EQ(w.Since(), 4000 * kMs);
  EXPECT_EQ(w.NextCheck(), 0);  // nothing to look at until an answer comes
}

// The client over two scripted relays: path 0 answers, path 1 never does; then path 0 stops.
TEST(TunnelStranded, OnePathAnsweringKeepsItThenSilenceStrandsAfterDeadAfter) {
  tunneltest::ClientHarness h;
  const std::string psk = "correct horse battery";
  for (const char* n : {"a", "b"})
    h.AddPath(n, std::make_unique<tunneltest::FakeRelay>(*protocol::NewCodec(psk), h.relaySeq));
  h.cfg.Credentials.PSK = psk;
  std::mutex mu;
  std::vector<std::pair<bool, std::chrono::nanoseconds>> seen;
  std::vector<core::TimePoint> at;
  h.cfg.OnStranded = [&](bool s, std::chrono::nanoseconds lasted) {
    std::lock_guard lk(mu);
    seen.emplace_back(s, lasted);
    at.push_back(h.clock.Now());
  };
  auto count = [&] {
    std::lock_guard lk(mu);
    return seen.size();
  };
  auto pings = h.Start();
  const core::TimePoint t0 = h.clock.Now();
  for (int i = 0; i < 6; ++i) {
    h.clock.Advance(10ms);
    h.PongSync(0, pings[0]);
    ASSERT_TRUE(h.clock.WaitForSleepers(1));
    h.clock.Advance(990ms);
    pings = h.Pings();
  }
  EXPECT_EQ(count(), 0u);
  EXPECT_FALSE(h.client->Stranded());
  // The last pong came at t0 + 5.01 s: stranded at 8.01 s, not a nanosecond earlier.
  const core::TimePoint last = t0 + 5010ms;
  while (h.clock.Now() + 1s < last + 3s) {
    ASSERT_TRUE(h.clock.WaitForSleepers(1));
    h.clock.Advance(1s);
    (void)h.Pings();
  }
  ASSERT_TRUE(h.clock.WaitForSleepers(1));
  h.clock.Advance(last + 3s - 1ns - h.clock.Now());
  ASSERT_TRUE(h.clock.WaitForSleepers(1));
  EXPECT_EQ(count(), 0u);
  h.clock.Advance(1ns);
  ASSERT_TRUE(testutil::Eventually([&] { return count() == 1; }));
  EXPECT_TRUE(h.client->Stranded());
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(seen[0].first);
    EXPECT_EQ(at[0], last + 3s);
  }
  // Game data on the silent path ends it at once, with how long it lasted.
  h.clock.Advance(1500ms);
  h.Sync(1);  // its marker is game data
  ASSERT_TRUE(testutil::Eventually([&] { return count() == 2; }));
  EXPECT_FALSE(h.client->Stranded());
  std::lock_guard lk(mu);
  EXPECT_FALSE(seen[1].first);
  EXPECT_EQ(seen[1].second, 1500ms);
}

}  // namespace
}  // namespace vb::tunnel
