/*
 * Runs a tunnel client against scripted relays and records what it delivers. The test adds paths
 * and fills cfg first, because Make builds the client from cfg only once; Start then runs it on a
 * thread, and Pong and Sync send answers through the relays. Deliveries land in vectors under mu,
 * and Sync watches their count to learn that the client has caught up.
 */
#include "internal/tunnel/tunneltest/harness.h"

#include "internal/testutil/testutil.h"

#include <gtest/gtest.h>

namespace vb::tunnel::tunneltest {

ClientHarness::ClientHarness() {
  cfg.Clock = &clock;
  cfg.OnData = [this](const protocol::Flow& f, protocol::View p) {
    std::lock_guard lk(mu);
    flows.push_back(f);
    delivered.emplace_back(p.begin(), p.end());
  };
}

ClientHarness::~ClientHarness() { Stop(); }

void ClientHarness::AddPath(std::string name, std::unique_ptr<FakeRelay> r) {
  cfg.Paths.push_back({std::move(name), r->Addr(), ""});
  relays.push_back(std::move(r));
}

void ClientHarness::Make() {
  if (client) return;
  auto c = Client::New(cfg);
  ASSERT_TRUE(c) << c.error().text();
  client = std::move(*c);
}

std::vector<FakeRelay::Got> ClientHarness::Start() {
  Make();
  // A failed ASSERT_TRUE leaves only Make, not its caller, so a refused config shows up here as a
  // null client.
  if (!client) return {};
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  cancel_ = cancel;
  runner_ = std::jthread([this, ctx = ctx] { runErr = client->Run(ctx); });
  return Pings();
}

void ClientHarness::Stop() {
  if (cancel_) cancel_();
  if (runner_.joinable()) runner_.join();
}

std::vector<FakeRelay::Got> ClientHarness::Pings() {
  std::vector<FakeRelay::Got> out;
  for (auto& r : relays) {
    auto g = r->NextOf(protocol::TypePing);
    EXPECT_TRUE(g) << "no ping";
    if (g) out.push_back(std::move(*g));
  }
  return out;
}

void ClientHarness::Pong(size_t i, const FakeRelay::Got& ping) {
  relays[i]->Reply(protocol::TypePong, ping.plain);
}

protocol::Flow ClientHarness::MarkerFlow() { return {{*net::Addr::Parse("203.0.113.1"), 1}, 1}; }

void ClientHarness::Sync(size_t i) {
  // Counted before the marker is sent; a later count could already include it, and the wait would
  // fail.
  size_t before = Delivered();
  protocol::Bytes marker;
  protocol::AppendData(marker, MarkerFlow(), {});
  relays[i]->Reply(protocol::TypeData, marker);
  EXPECT_TRUE(testutil::Eventually([&] { return Delivered() > before; }))
      << "relay " << i << " not synced";
}

void ClientHarness::PongSync(size_t i, const FakeRelay::Got& ping) {
  Pong(i, ping);
  Sync(i);
}

size_t ClientHarness::Delivered() {
  std::lock_guard lk(mu);
  return delivered.size();
}

}  // namespace vb::tunnel::tunneltest
