// Servers: where the controller's relays come from — the built-in list and the user's own
// servers without a backend, the backend's lists (game, browser, voice relays and the networks
// of the automatic second exit) with one — and the views the page shows of them.
//
// Thread safety: the lists and the mode are guarded by the controller's `mu`; start-up sets the
// built-in list and the mode once, before anything reads them.
#pragma once

#include "cmd/gui/views.h"
#include "internal/net/addr.h"
#include "internal/settings/settings.h"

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

class Servers {
 public:
  // With a backend the servers are its relays alone; without one, the built-in list followed
  // by the user's own.
  void setBackendLocked(bool on) { backend_ = on; }
  void setBuiltinLocked(std::vector<settings::Server> list) { builtin_ = std::move(list); }
  void setRelaysLocked(std::vector<settings::Server> routes,
                       std::vector<settings::Server> appRoutes,
                       std::vector<settings::Server> voiceRoutes, std::vector<net::Prefix> ruNets);
  // The login is gone: its game and voice relays go with it; the browser relays stay until the
  // next refresh.
  void forgetAccountLocked() {
    routes_.clear();
    voiceRoutes_.clear();
  }

  // The server with this id among those the user may choose.
  std::optional<settings::Server> findLocked(const settings::Settings& s,
                                             const std::string& id) const;
  // The selected server, else the first one offered; empty when there is none.
  std::string selectedLocked(const settings::Settings& s) const;
  std::vector<ServerView> viewsLocked(const settings::Settings& s) const;

  const std::vector<settings::Server>& routesLocked() const { return routes_; }
  const std::vector<settings::Server>& appRoutesLocked() const { return appRoutes_; }
  const std::vector<settings::Server>& voiceRoutesLocked() const { return voiceRoutes_; }
  const std::vector<net::Prefix>& ruNetsLocked() const {
    return ruNets_.empty() ? defaultRuNets() : ruNets_;
  }

 private:
  bool backend_ = false;                                   // guarded by mu
  std::vector<settings::Server> builtin_;                  // guarded by mu
  std::vector<settings::Server> routes_;                   // guarded by mu
  std::vector<settings::Server> appRoutes_, voiceRoutes_;  // guarded by mu
  std::vector<net::Prefix> ruNets_;                        // guarded by mu
};

}  // namespace vb::gui
