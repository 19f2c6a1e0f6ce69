// Server: paths, node choice and the field checks shared by Validate and UpsertServer.
#include "internal/settings/checks.h"
#include "internal/settings/settings.h"
#include "internal/core/text.h"

#include <fmt/format.h>

namespace vb::settings {

namespace {

// Region codes are short labels such as "RU" or "DE"; three letters leave room for codes like
// "RUS" or a Cyrillic abbreviation.
constexpr size_t kMaxRegionChars = 3;
// Loads at or above this fraction are taken only when no online node is below it.
constexpr double kBusyLoad = 0.9;
// The relay refuses shorter pre-shared keys.
constexpr size_t kMinPSKBytes = 8;

const core::Error ErrHostPortFormat = core::Error::New("нужен формат host:port");
const core::Error ErrNoHost = core::Error::New("не указан хост");
const core::Error ErrBadPort = core::Error::New("неверный порт");

bool validPort(std::string_view p) {
  if (p.empty()) return false;
  uint32_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return false;  // also stops long digit strings before they overflow
  }
  return v >= 1;
}

}  // namespace

core::Error validateHostPort(std::string_view text) {
  // Only host:port or [v6-host]:port; any other shape is refused rather than guessed at.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return ErrHostPortFormat;
  std::string_view host;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return ErrHostPortFormat;
    host = text.substr(1, close - 1);
    if (text.find('[', 1) != std::string_view::npos ||
        text.find(']', close + 1) != std::string_view::npos) {
      return ErrHostPortFormat;
    }
  } else {
    host = text.substr(0, colon);
    // Another colon means an IPv6 address without brackets: the port cannot be told apart.
    if (host.find(':') != std::string_view::npos) return ErrHostPortFormat;
    if (text.find_first_of("[]") != std::string_view::npos) return ErrHostPortFormat;
  }
  if (host.empty()) return ErrNoHost;
  if (!validPort(text.substr(colon + 1))) return ErrBadPort;
  return {};
}

core::Error validateFields(const Server& s) {
  if (core::TrimSpace(s.Name).empty()) return core::Error::New("укажите название сервера");
  if (core::RuneCount(s.Region) > kMaxRegionChars) {
    return core::Error::New("код региона — не длиннее 3 символов");
  }
  if (auto err = validateHostPort(s.Exit)) return core::Errorf("адрес exit-узла: {}", err);
  for (const auto& f : s.Forwarders) {
    if (auto err = validateHostPort(f)) return core::Errorf("форвардер {}: {}", f, err);
  }
  return {};
}

core::Error checkKey(std::string_view psk) {
  if (psk.size() < kMinPSKBytes) return core::Error::New("ключ должен быть не короче 8 символов");
  return {};
}

core::Error Server::Validate() const {
  if (auto err = validateFields(*this)) return err;
  return checkKey(PSK);
}

std::vector<tunnel::PathConfig> Server::Paths() const {
  std::vector<tunnel::PathConfig> out;
  out.reserve(1 + Forwarders.size());
  out.push_back({"Напрямую", Exit, ""});
  for (size_t i = 0; i < Forwarders.size(); ++i) {
    std::string name = i < ForwarderNames.size() && !ForwarderNames[i].empty()
                           ? "Через " + ForwarderNames[i]
                           : fmt::format("Маршрут {}", i + 2);
    out.push_back({std::move(name), Forwarders[i], ""});
  }
  return out;
}

Server Server::PickNode() const {
  if (Nodes.empty()) return *this;
  auto least = [&](bool belowBusy) {
    int best = -1;
    for (size_t i = 0; i < Nodes.size(); ++i) {
      const Server& n = Nodes[i];
      if (n.Offline || (belowBusy && !(n.Load < kBusyLoad))) continue;
      // Strictly smaller: on equal load the earlier node stays.
      if (best < 0 || n.Load < Nodes[static_cast<size_t>(best)].Load) best = static_cast<int>(i);
    }
    return best;
  };
  int pick = least(true);
  if (pick < 0) pick = least(false);
  if (pick < 0) pick = 0;
  Server out = Nodes[static_cast<size_t>(pick)];
  out.ID = ID;
  out.Nodes.clear();
  return out;
}

}  // namespace vb::settings
