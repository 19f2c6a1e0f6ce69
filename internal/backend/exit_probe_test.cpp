// The exit probe against a real relay on loopback (opening the probe's tickets under the shared
// secret) and an address where nothing answers; the backend's clock is a counter the test moves.
#include "internal/backend/exit_probe.h"

#include "internal/net/udp.h"
#include "internal/relay/udp_relay.h"

#include <gtest/gtest.h>

#include <atomic>

namespace vb::backend {
namespace {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& pred) {
  for (int i = 0; i < 3000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
  return pred();
}

// A vorna-exit in-process: it opens tickets sealed under `ring`.
class exitRunner {
 public:
  explicit exitRunner(const ticket::Keyring& ring) {
    relay::Config cfg;
    cfg.Listen = *net::AddrPort::Parse("127.0.0.1:0");
    cfg.TicketSecrets = ring;
    cfg.Workers = 1;
    relay_ = std::move(*relay::UDPRelay::New(std::move(cfg)));
    th_ = std::jthread([this] { relay_->Run(core::Context::Background()); });
  }
  ~exitRunner() { Stop(); }
  void Stop() {
    if (!th_.joinable()) return;
    relay_->Close();
    th_.join();
  }
  std::string Addr() const { return relay_->LocalAddr().ToString(); }
  relay::Stats S() const { return relay_->GetStats(); }

 private:
  std::unique_ptr<relay::UDPRelay> relay_;
  std::jthread th_;
};

TEST(ExitProbe, ARouteIsOnlineWhileItsExitAnsweredInTheLast90Seconds) {
  ticket::Secret secret;
  secret.fill(0x21);
  auto ring = std::make_shared<const ticket::Keyring>(*ticket::Keyring::New({secret}));
  exitRunner exit(*ring);
  // Something listens here but never answers: an exit that hangs.
  auto silent = net::udp::Socket::Listen(*net::AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(silent);
  RouteTable table(90);
  auto file = ParseRoutes(R"({"routes": [{"id": 1, "name": "up", "exit": ")" + exit.Addr() +
                          R"("}, {"id": 2, "name": "hung", "exit": ")" +
                          silent->LocalAddr().ToString() + R"("}]})");
  ASSERT_TRUE(file) << file.error().text();
  table.Set(std::move(*file));

  std::atomic<int64_t> now{1'000'000};
  ExitProbe probe({.Routes = &table,
                   .Keyring = ring,
                   .Log = core::Logger(),
                   .Every = 20ms,
                   .Wait = 100ms,
                   .Now = [&] { return now.load(); }});
  auto online = [&](int64_t at) {
    std::vector<bool> v;
    const auto reply = table.Reply(at);
    for (const auto& r : reply["routes"]) v.push_back(r["online"].get<bool>());
    return v;
  };
  ASSERT_TRUE(waitFor([&] { return probe.Rounds() >= 2; }));
  EXPECT_EQ(online(now), (std::vector<bool>{true, false}));
  // It went through the tunnel protocol: a session opened by the probe's ticket, no refusals.
  EXPECT_GE(exit.S().Sessions, 1u);
  EXPECT_EQ(exit.S().DropTicket, 0u);
  EXPECT_EQ(exit.S().DropAuth, 0u);

  // The exit stops answering: its route stays online 90 s after the last answer, then not.
  exit.Stop();
  const uint64_t r = probe.Rounds();
  ASSERT_TRUE(waitFor([&] { return probe.Rounds() >= r + 2; }));
  EXPECT_EQ(online(now + 90), (std::vector<bool>{true, false}));
  EXPECT_EQ(online(now + 91), (std::vector<bool>{false, false}));
  now += 91;
  ASSERT_TRUE(waitFor([&] { return probe.Rounds() >= r + 4; }));
  EXPECT_EQ(online(now), (std::vector<bool>{false, false}));
  probe.Stop();
}

}  // namespace
}  // namespace vb::backend
