// Servers: where the controller's relays come from — the built-in list and the user's own
// servers without a backend, the backend's lists (game, browser, voice relays and the networks
// of the automatic second exit) with one — and the views the page shows of them.
//
// Thread safety: the lists are guarded by the part's own `mu_` (see runtime.h for the order);
// readers take a copy (Snapshot) and never hold the lock while they use it.
#pragma once

#include "cmd/gui/views.h"
#include "internal/net/addr.h"
#include "internal/settings/settings.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vb::gui {

// The DNS resolver reached through the exit for games that need it and for browsers.
net::AddrPort dnsResolver();
// IPv4 prefixes of the texts, host bits cleared; anything else skipped; order kept.
std::vector<net::Prefix> parseNets(const std::vector<std::string>& texts);
// The networks of the automatic second exit while the backend has sent none.
const std::vector<net::Prefix>& defaultRuNets();
// The test relay of a build-time text "name|region|host:port"; none unless all three are set.
std::vector<settings::Server> testServers(const std::string& relayText);
// The relay a browser or voice session uses: the first online one, else the first.
const settings::Server* chooseRelay(const std::vector<settings::Server>& list);

// The relay lists as one consistent copy: what a reconcile, a command or the State reads.
struct ServerLists {
  bool backend = false;  // with a backend the servers are its relays alone
  std::vector<settings::Server> builtin;
  std::vector<settings::Server> routes;
  std::vector<settings::Server> appRoutes, voiceRoutes;
  std::vector<net::Prefix> ruNets;  // empty: defaultRuNets

  // The server with this id among those the user may choose.
  std::optional<settings::Server> find(const settings::Settings& s, const std::string& id) const;
  // The selected server, else the first one offered; empty when there is none.
  std::string selected(const settings::Settings& s) const;
  std::vector<ServerView> views(const settings::Settings& s) const;
  // The networks of the automatic second exit's home side.
  const std::vector<net::Prefix>& homeNets() const {
    return ruNets.empty() ? defaultRuNets() : ruNets;
  }
};

class Servers {
 public:
  // With a backend the servers are its relays alone; without one, the built-in list followed
  // by the user's own.
  void setBackend(bool on);
  void setBuiltin(std::vector<settings::Server> list);
  void setRelays(std::vector<settings::Server> routes, std::vector<settings::Server> appRoutes,
                 std::vector<settings::Server> voiceRoutes, std::vector<net::Prefix> ruNets);
  // The login is gone: its game and voice relays go with it; the browser relays stay until the
  // next refresh.
  void forgetAccount();
  ServerLists Snapshot() const;

 private:
  friend struct AppPeer;
  mutable std::mutex mu_;
  ServerLists lists_;  // guarded by mu_
};

}  // namespace vb::gui
