// The hosts of a boost through one exit, for the namespace tests that run VornaBoost itself:
//
//   client ── exit ── server
//
// The exit routes between its two links, so traffic that is not tunnelled reaches the server
// showing the client's address and tunnelled traffic the exit's. The server's address is from
// a public range (only routable destinations are tunnelled) that exists only inside these
// namespaces.
//
//   ExitChain c("10.234.1.1", "10.234.1.2", "44.234.2.1", "44.234.2.2", "psk");
//   c.Build(topo, dir + "/exit.log");
//   std::ofstream(settings) << c.Settings("netns-exit", "cs2").dump(2);
//   EXPECT_EQ(c.Echo->Peers(), std::set<std::string>{c.ExitOut});
//
// Thread safety: build and read from one thread; the echo serves on its own.
#pragma once

#include "tests/netns/netns.h"
#include "tests/netns/testutil.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace vb::netns {

struct ExitChain {
  ExitChain(std::string client, std::string exit, std::string exitOut, std::string server,
            std::string psk)
      : Client(std::move(client)),
        Exit(std::move(exit)),
        ExitOut(std::move(exitOut)),
        Server(std::move(server)),
        PSK(std::move(psk)) {}

  std::string Client, Exit;     // the client's link, each end a /24
  std::string ExitOut, Server;  // the server's link
  std::string PSK;              // the relay's key
  // When set, the relay opens the tickets sealed under this secret file (a backend's) instead
  // of taking the PSK.
  std::string TicketSecret;
  std::unique_ptr<PeerEcho> Echo;  // UDP on Server:9000
  std::unique_ptr<Process> Relay;  // vorna-exit on Exit:7000

  std::string RelayAddr() const { return Exit + ":7000"; }
  std::string EchoAddr() const { return Server + ":9000"; }

  // Makes the hosts "client", "exit" and "server" in `t`, then starts the echo and the relay
  // (its output into `relayLog`).
  void Build(Topology& t, const std::string& relayLog) {
    for (const char* h : {"client", "exit", "server"}) t.AddHost(h);
    t.Link("client", Client + "/24", "exit", Exit + "/24");
    t.Link("exit", ExitOut + "/24", "server", Server + "/24");
    t.Run("client", {"ip", "route", "add", "default", "via", Exit});
    t.Run("server", {"ip", "route", "add", "default", "via", ExitOut});
    t.Run("exit", {"sysctl", "-qw", "net.ipv4.ip_forward=1"});
    {
      auto g = t.Enter("server");
      Echo = std::make_unique<PeerEcho>(Server, 9000);
    }
    const bool tickets = !TicketSecret.empty();
    Relay = t.Spawn("exit",
                    {BinDir() + "/vorna-exit", "--listen", RelayAddr(),
                     tickets ? "--ticket-secret" : "--psk", tickets ? TicketSecret : PSK},
                    relayLog);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the relay is bound
  }

  // The settings of a VornaBoost whose one server is this exit.
  nlohmann::json Settings(const std::string& serverID, const std::string& selectedGame) const {
    nlohmann::json server = {{"id", serverID},
                             {"name", "Выход в пространстве имён"},
                             {"region", "DE"},
                             {"exit", RelayAddr()},
                             {"psk", PSK}};
    return {{"servers", nlohmann::json::array({server})},
            {"selectedGame", selectedGame},
            {"selectedServer", serverID},
            {"mode", "duplicate"}};
  }
};

}  // namespace vb::netns
