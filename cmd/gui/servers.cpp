/*
 * Keeps the relay lists and answers which server is meant by an id, which one is selected and how
 * they look on the page. Setters change the lists under mu_; readers take one Snapshot and ask
 * that copy, so the lists and the backend flag in it belong together. The backend flag decides
 * where find, selected and views look, and the three must agree on it.
 */
#include "cmd/gui/servers.h"

namespace vb::gui {

net::AddrPort dnsResolver() { return {net::Addr::From4({1, 1, 1, 1}), 53}; }

std::vector<net::Prefix> parseNets(const std::vector<std::string>& texts) {
  std::vector<net::Prefix> out;
  for (const auto& t : texts) {
    auto p = net::Prefix::Parse(t);
    if (!p || !p->addr().Is4()) continue;
    out.push_back(p->Masked());
  }
  return out;
}

const std::vector<net::Prefix>& defaultRuNets() {
  // Built on the first call and kept until the program ends, so homeNets can return a reference to
  // it.
  static const std::vector<net::Prefix> nets = parseNets(
      {"51.250.0.0/17", "62.84.112.0/20", "81.26.176.0/20", "84.201.128.0/18", "84.252.128.0/20",
       "89.169.128.0/18", "93.77.160.0/19", "130.193.32.0/19", "158.160.0.0/16", "178.154.192.0/18",
       "213.130.80.0/21", "213.165.192.0/19", "217.28.224.0/20"});
  return nets;
}

std::vector<settings::Server> testServers(const std::string& relayText) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    auto bar = relayText.find('|', start);
    parts.push_back(
        relayText.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  // Two bars give three parts; "a|b" gives two and "a|b|c|d" four, so neither yields a server, nor
  // does an empty exit.
  if (parts.size() != 3 || parts[2].empty()) return {};
  settings::Server s;
  s.ID = "test-exit";
  s.Name = parts[0];
  s.Region = parts[1];
  s.Exit = parts[2];
  return {s};
}

// The result points into `list`: copy the relay if it must outlive the list, as the session plans
// do for their start functions.
const settings::Server* chooseRelay(const std::vector<settings::Server>& list) {
  for (const auto& r : list) {
    if (!r.Offline) return &r;
  }
  return list.empty() ? nullptr : &list.front();
}

void Servers::setBackend(bool on) {
  std::lock_guard lk(mu_);
  lists_.backend = on;
}

void Servers::setBuiltin(std::vector<settings::Server> list) {
  std::lock_guard lk(mu_);
  lists_.builtin = std::move(list);
}

void Servers::setRelays(std::vector<settings::Server> r, std::vector<settings::Server> a,
                        std::vector<settings::Server> v, std::vector<net::Prefix> nets) {
  std::lock_guard lk(mu_);
  lists_.routes = std::move(r);
  lists_.appRoutes = std::move(a);
  lists_.voiceRoutes = std::move(v);
  // An empty `nets` keeps the networks already held, while the three relay lists are replaced even
  // by empty ones.
  if (!nets.empty()) lists_.ruNets = std::move(nets);
}

void Servers::forgetAccount() {
  std::lock_guard lk(mu_);
  lists_.routes.clear();
  lists_.voiceRoutes.clear();
}

ServerLists Servers::Snapshot() const {
  std::lock_guard lk(mu_);
  return lists_;
}

std::optional<settings::Server> ServerLists::find(const settings::Settings& st,
                                                  const std::string& id) const {
  // With a backend the search ends here, so an id of the user's own server counts as unknown even
  // though the settings still hold it.
  if (backend) {
    for (const auto& r : routes) {
      if (r.ID == id) return r;
    }
    return std::nullopt;
  }
  for (const auto& b : builtin) {
    if (b.ID == id) return b;
  }
  for (const auto& s : st.Servers) {
    if (s.ID == id) return s;
  }
  return std::nullopt;
}

std::string ServerLists::selected(const settings::Settings& st) const {
  // A stored id that is no longer offered falls through to the first server; the settings
  // themselves are not changed. With a backend, routes {b1, b2} and a stored "s1", the result is
  // "b1".
  if (find(st, st.SelectedServer)) return st.SelectedServer;
  if (backend) return routes.empty() ? std::string() : routes.front().ID;
  if (!builtin.empty()) return builtin.front().ID;
  if (!st.Servers.empty()) return st.Servers.front().ID;
  return {};
}

std::vector<ServerView> ServerLists::views(const settings::Settings& st) const {
  std::vector<ServerView> out;
  auto add = [&](const settings::Server& s, bool isBuiltin) {
    ServerView v;
    v.ID = s.ID;
    v.Name = s.Name;
    v.Region = s.Region;
    v.Online = !s.Offline;
    v.Builtin = isBuiltin;
    auto paths = s.Paths();
    for (size_t i = 0; i < paths.size(); ++i) {
      // Starts with the server's own region, which stays when no forwarder region is known. With
      // three paths and ForwarderRegions {"PL"}, path 0 keeps the server's region, path 1 shows PL
      // and path 2 keeps the server's.
      RouteView r{paths[i].Name, s.Region};
      // Path i > 0 goes through forwarder i - 1.
      if (i > 0 && i - 1 < s.ForwarderRegions.size()) r.Region = s.ForwarderRegions[i - 1];
      v.Routes.push_back(std::move(r));
    }
    out.push_back(std::move(v));
  };
  if (backend) {
    for (const auto& r : routes) add(r, true);
  } else {
    for (const auto& b : builtin) add(b, true);
    for (const auto& s : st.Servers) add(s, false);
  }
  return out;
}

}  // namespace vb::gui
