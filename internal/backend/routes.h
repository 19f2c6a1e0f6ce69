// Routes: the relay list served by GET /api/routes, read from the operator's routes file, with
// each route's `online` judged from the probe's latest answer of its exit.
//
// The file is the reply without `online` (and `load` optional, 0 when missing):
//   {"routes": [{"id": 1, "name": "Франкфурт", "group": "EU", "region": "de", "exit": "h:p",
//                "purpose": "", "entries": [{"name": "…", "region": "…", "addr": "h:p"}]}],
//    "ruGameNets": ["10.0.0.0/8"]}
//
// Thread safety: every method may be called from any thread; Set replaces the list whole.
#pragma once

#include "internal/core/error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vb::backend {

struct RoutesFile {
  nlohmann::ordered_json Routes = nlohmann::ordered_json::array();  // checked routeDTOs
  nlohmann::ordered_json RuGameNets = nlohmann::ordered_json::array();
  std::vector<std::string> Exits() const;
};

// Checks the shape of every member the client reads; the error names the route at fault.
core::Result<RoutesFile> ParseRoutes(const std::string& text);
core::Result<RoutesFile> LoadRoutes(const std::string& path);

class RouteTable {
 public:
  // offlineAfter: seconds without an answer after which an exit counts as offline; 0 marks every
  // route online (no probe runs).
  explicit RouteTable(int64_t offlineAfter) : offlineAfter_(offlineAfter) {}
  void Set(RoutesFile f);
  std::vector<std::string> Exits() const;
  void MarkAnswered(const std::string& exit, int64_t now);
  nlohmann::ordered_json Reply(int64_t now) const;

 private:
  const int64_t offlineAfter_;
  mutable std::mutex mu_;
  std::shared_ptr<const RoutesFile> file_ = std::make_shared<RoutesFile>();  // guarded by mu_
  std::map<std::string, int64_t> answered_;                                  // guarded by mu_
};

}  // namespace vb::backend
