// The failover's decisions on a fake clock: scripted probes answer or not, and the test sees
// which node each step uses, when it goes direct and how long it waits between probes.
#include "internal/booster/failover.h"

#include "internal/core/log_capture.h"
#include "internal/testutil/testutil.h"

#include <gtest/gtest.h>

#include <map>

namespace vb::booster {
namespace {

using namespace std::chrono_literals;
using settings::FailoverMode;

settings::Server node(std::string id, bool offline, double load) {
  settings::Server n;
  n.ID = id;
  n.Name = "node " + id;
  n.Exit = "192.0.2.1:7000";
  n.Offline = offline;
  n.Load = load;
  return n;
}

// Group "g": a (online, 20 %), b (online, 50 %), c (offline).
settings::Server group() {
  settings::Server g;
  g.ID = "group-g";
  g.Name = "g";
  g.Nodes = {node("c", true, 0.0), node("b", false, 0.5), node("a", false, 0.2)};
  return g;
}

// A failover over scripted hooks. Use starts a "session" on the node the way the controller
// does (Prepare, then Running), so stranding reports of the new session are accepted.
class Rig {
 public:
  explicit Rig(FailoverMode mode) : log_(std::make_shared<core::LogCapture>()) {
    FailoverConfig cfg;
    cfg.Mode = mode;
    cfg.Clock = &clock;
    cfg.Logger = core::Logger(log_, core::Level::Info);
    FailoverHooks h;
    h.Probe = [this](const core::Context&, const settings::Server& n, core::Duration hold) {
      std::lock_guard lk(mu);
      probes.push_back({since(), n.ID, hold});
      return answering.contains(n.ID);
    };
    h.Use = [this](const settings::Server& n, bool back) {
      {
        std::lock_guard lk(mu);
        uses.push_back({since(), n.ID, back});
      }
      start(n.ID);
      return core::Error();
    };
    h.Direct = [this] {
      std::lock_guard lk(mu);
      directs.push_back(since());
    };
    h.Changed = [this](FailoverState s) {
      std::lock_guard lk(mu);
      states.push_back(s);
    };
    f = std::make_unique<Failover>(cfg, h);
  }

  void start(const std::string& id) {
    uint64_t g = f->Prepare();
    f->Running(g, group(), id);
    std::lock_guard lk(mu);
    gen = g;
  }
  void strand() { f->Stranded(current()); }
  uint64_t current() {
    std::lock_guard lk(mu);
    return gen;
  }
  core::Duration since() const { return clock.Now() - t0; }
  template <class F>
  bool until(F cond) {
    return testutil::Eventually([&] {
      std::lock_guard lk(mu);
      return cond();
    });
  }
  std::string journal() const { return log_->Text(); }
  size_t count(std::string_view s) const { return log_->CountOf(s); }

  struct Probe {
    core::Duration at;
    std::string node;
    core::Duration hold;
  };
  struct Use {
    core::Duration at;
    std::string node;
    bool back;
  };

  core::FakeClock clock;
  const core::TimePoint t0 = clock.Now();
  std::mutex mu;
  std::set<std::string> answering;  // guarded by mu
  std::vector<Probe> probes;        // guarded by mu
  std::vector<Use> uses;            // guarded by mu
  std::vector<core::Duration> directs;
  std::vector<FailoverState> states;
  uint64_t gen = 0;
  std::unique_ptr<Failover> f;  // last: its worker stops before the rest goes

 private:
  std::shared_ptr<core::LogCapture> log_;
};

TEST(Failover, CandidatesPreferOnlineThenLeastLoaded) {
  auto ids = [](const std::vector<settings::Server>& v) {
    std::vector<std::string> out;
    for (const auto& n : v) out.push_back(n.ID);
    return out;
  };
  EXPECT_EQ(ids(Failover::Candidates(group(), {})), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ids(Failover::Candidates(group(), {"a"})), (std::vector<std::string>{"b", "c"}));
  // A single server is its own one node.
  settings::Server single = node("s1", false, 0);
  EXPECT_EQ(ids(Failover::Candidates(single, {})), (std::vector<std::string>{"s1"}));
  EXPECT_TRUE(Failover::Candidates(single, {"s1"}).empty());
}

// The whole way: a dead node's session moves to the next node that answers; when that one dies
// too and nothing else answers, direct; the probes back wait 1, 2, 4 … 30 s; the first node to
// answer for the hold brings the boost back, and may be the one that failed first.
TEST(Failover, GroupNodeThenDirectThenBack) {
  Rig r(FailoverMode::Group);
  r.start("a");
  {
    std::lock_guard lk(r.mu);
    r.answering = {"b"};
  }
  r.strand();
  ASSERT_TRUE(r.until([&] { return r.states.size() == 2; })) << r.journal();
  {
    std::lock_guard lk(r.mu);
    // b answers at once (online before the offline c), and the failed a is not asked.
    ASSERT_EQ(r.probes.size(), 1u);
    EXPECT_EQ(r.probes[0].node, "b");
    EXPECT_EQ(r.probes[0].hold, 0s);
    EXPECT_EQ(r.uses[0].node, "b");
    EXPECT_FALSE(r.uses[0].back);
    EXPECT_TRUE(r.directs.empty());
    r.answering.clear();
    r.probes.clear();
  }
  EXPECT_EQ(r.f->State(), FailoverState::Normal);

  // b dies as well: c (offline, still tried) does not answer, a stranded this boost already.
  r.strand();
  ASSERT_TRUE(r.until([&] { return r.directs.size() == 1; })) << r.journal();
  ASSERT_TRUE(r.until([&] { return r.states.size() == 4; }));
  EXPECT_EQ(r.f->State(), FailoverState::Direct);
  {
    std::lock_guard lk(r.mu);
    ASSERT_EQ(r.probes.size(), 1u);
    EXPECT_EQ(r.probes[0].node, "c");
    EXPECT_EQ(r.states,
              (std::vector<FailoverState>{FailoverState::Stranded, FailoverState::Normal,
                                          FailoverState::Stranded, FailoverState::Direct}));
    r.probes.clear();
  }

  // Probing back: rounds over every node at 1, 3, 7, 15, 31, 61, 91 s after going direct.
  std::vector<core::Duration> rounds;
  core::Duration directAt = r.since();
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(r.clock.WaitForSleepers(1));
    // Not a moment early.
    size_t before;
    {
      std::lock_guard lk(r.mu);
      before = r.probes.size();
    }
    core::Duration wait = std::min<core::Duration>(1s * (1 << i), 30s);
    r.clock.Advance(wait - 1ms);
    ASSERT_TRUE(r.clock.WaitForSleepers(1));
    {
      std::lock_guard lk(r.mu);
      EXPECT_EQ(r.probes.size(), before) << "probed before the wait of " << wait.count();
    }
    r.clock.Advance(1ms);
    ASSERT_TRUE(r.until([&] { return r.probes.size() == before + 3; }));
    std::lock_guard lk(r.mu);
    rounds.push_back(r.probes.back().at - directAt);
    EXPECT_EQ(r.probes.back().hold, 2s);
  }
  EXPECT_EQ(rounds, (std::vector<core::Duration>{1s, 3s, 7s, 15s, 31s, 61s, 91s}));

  // a answers again: the boost comes back on it.
  {
    std::lock_guard lk(r.mu);
    r.answering = {"a"};
  }
  ASSERT_TRUE(r.clock.WaitForSleepers(1));
  r.clock.Advance(30s);
  ASSERT_TRUE(r.until([&] { return r.uses.size() == 2; })) << r.journal();
  {
    std::lock_guard lk(r.mu);
    EXPECT_EQ(r.uses[1].node, "a");
    EXPECT_TRUE(r.uses[1].back);
  }
  ASSERT_TRUE(r.until([&] { return r.states.size() == 5; }));
  {
    std::lock_guard lk(r.mu);
    EXPECT_EQ(r.states, (std::vector<FailoverState>{FailoverState::Stranded, FailoverState::Normal,
                                                    FailoverState::Stranded, FailoverState::Direct,
                                                    FailoverState::Normal}));
  }
  EXPECT_EQ(r.f->State(), FailoverState::Normal);
  // One warning per stranding; an info line for each end, with how long it lasted.
  EXPECT_EQ(r.count("level=WARN msg=\"сервер Vorna не отвечает\""), 2u) << r.journal();
  EXPECT_EQ(r.count("msg=\"переход на другой сервер группы\""), 1u) << r.journal();
  EXPECT_EQ(r.count("трафик идёт напрямую"), 1u) << r.journal();
  EXPECT_EQ(r.count("ускорение снова включено"), 1u) << r.journal();
  EXPECT_NE(r.journal().find("direct=2m1s"), std::string::npos) << r.journal();

  // Back from direct, the nodes that failed are candidates again.
  {
    std::lock_guard lk(r.mu);
    r.answering = {"b"};
  }
  r.strand();
  ASSERT_TRUE(r.until([&] { return r.uses.size() == 3; })) << r.journal();
  std::lock_guard lk(r.mu);
  EXPECT_EQ(r.uses[2].node, "b");
}

TEST(Failover, ModesDirectAndOff) {
  {
    SCOPED_TRACE("direct: no group node is asked");
    Rig r(FailoverMode::Direct);
    r.start("a");
    {
      std::lock_guard lk(r.mu);
      r.answering = {"b"};
    }
    r.strand();
    ASSERT_TRUE(r.until([&] { return r.directs.size() == 1; }));
    std::lock_guard lk(r.mu);
    EXPECT_TRUE(r.probes.empty());
    EXPECT_TRUE(r.uses.empty());
  }
  {
    SCOPED_TRACE("off: never moves, only tells");
    Rig r(FailoverMode::Off);
    r.start("a");
    {
      std::lock_guard lk(r.mu);
      r.answering = {"a", "b", "c"};
    }
    r.strand();
    for (int i = 0; i < 10; ++i) r.clock.Advance(30s);
    std::this_thread::sleep_for(50ms);  // a worker that wrongly acted has had its chance
    {
      std::lock_guard lk(r.mu);
      EXPECT_TRUE(r.probes.empty());
      EXPECT_TRUE(r.uses.empty());
      EXPECT_TRUE(r.directs.empty());
      EXPECT_EQ(r.states, std::vector<FailoverState>{FailoverState::Stranded});
    }
    EXPECT_EQ(r.f->State(), FailoverState::Stranded);
    r.f->Recovered(r.current(), 300s);
    EXPECT_EQ(r.f->State(), FailoverState::Normal);
    EXPECT_EQ(r.count("level=WARN msg=\"сервер Vorna не отвечает\""), 1u) << r.journal();
    EXPECT_EQ(r.count("level=INFO msg=\"сервер Vorna снова отвечает\""), 1u) << r.journal();
    EXPECT_NE(r.journal().find("lasted=5m0s"), std::string::npos) << r.journal();
  }
}

// Reports of a replaced session are ignored; Stop ends the probing back.
TEST(Failover, StaleReportsAndStop) {
  Rig r(FailoverMode::Group);
  r.start("a");
  const uint64_t old = r.current();
  r.start("b");
  r.f->Stranded(old);
  EXPECT_EQ(r.f->State(), FailoverState::Normal);
  r.f->Stranded(0);
  EXPECT_EQ(r.f->State(), FailoverState::Normal);

  r.strand();  // b: nothing answers, direct
  ASSERT_TRUE(r.until([&] { return r.directs.size() == 1; }));
  ASSERT_TRUE(r.clock.WaitForSleepers(1));
  r.f->Stop();
  EXPECT_EQ(r.f->State(), FailoverState::Normal);
  {
    std::lock_guard lk(r.mu);
    r.answering = {"a"};
  }
  for (int i = 0; i < 5; ++i) r.clock.Advance(30s);
  std::this_thread::sleep_for(50ms);
  std::lock_guard lk(r.mu);
  EXPECT_EQ(r.probes.size(), 2u);  // a and c before direct; none after Stop
  EXPECT_TRUE(r.uses.empty());
}

}  // namespace
}  // namespace vb::booster
