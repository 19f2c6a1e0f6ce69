#include "internal/capture/owners.h"

#include "internal/core/text.h"

#include <fmt/format.h>

#include <sstream>

namespace vb::capture {

NameSet lowerSet(const std::vector<std::string>& names) {
  NameSet s;
  for (const auto& n : names) s.insert(core::ToLower(n));
  return s;
}

bool matchProcess(std::string_view loweredPath, const NameSet& set) {
  std::string path(loweredPath);
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  size_t slash = path.rfind('\\');
  std::string_view name = slash == std::string::npos ? std::string_view(path)
                                                     : std::string_view(path).substr(slash + 1);
  if (set.count(std::string(name))) return true;
  for (const auto& entry : set) {
    if (entry.find('\\') == std::string::npos) continue;
    if (path.size() < entry.size() + 1) continue;
    size_t at = path.size() - entry.size();
    if (path[at - 1] == '\\' && path.compare(at, entry.size(), entry) == 0) return true;
  }
  return false;
}

bool ownedBy(uint32_t pid, uint32_t self, const NameSet& set, const PathFunc& path) {
  if (pid == self || pid <= 4) return false;
  auto p = path(pid);
  if (!p) return false;
  return matchProcess(*p, set);
}

core::Result<std::optional<uint32_t>> ownerTable::owner(uint16_t port, core::TimePoint now) {
  if (m_ && now - at_ <= ttl_) {
    auto it = m_->find(port);
    if (it != m_->end()) return std::optional<uint32_t>(it->second);
  }
  auto fresh = fetch_();
  if (!fresh) return core::Fail(fresh.error());
  m_ = std::move(*fresh);
  at_ = now;
  auto it = m_->find(port);
  if (it == m_->end()) return std::optional<uint32_t>();
  return std::optional<uint32_t>(it->second);
}

core::Result<std::vector<SocketRow>> parseSocketTable(std::string_view text,
                                                      std::string_view name) {
  std::vector<SocketRow> rows;
  std::istringstream in{std::string(text)};
  std::string line;
  bool header = true;
  auto broken = [&] { return core::Fail(core::Errorf("{}: битая таблица", name)); };
  while (std::getline(in, line)) {
    if (header) {  // the column names
      header = false;
      continue;
    }
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
    if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) {
      return broken();
    }
    size_t colon = local.rfind(':');
    if (colon == std::string::npos || colon + 1 >= local.size()) return broken();
    SocketRow r;
    try {
      size_t used = 0;
      unsigned long port = std::stoul(local.substr(colon + 1), &used, 16);
      if (used != local.size() - colon - 1 || port > 0xFFFF) return broken();
      r.port = static_cast<uint16_t>(port);
      r.inode = std::stoull(inode, &used, 10);
      if (used != inode.size()) return broken();
      r.listening = std::stoul(st, &used, 16) == 0x0A;
    } catch (const std::exception&) {
      return broken();
    }
    rows.push_back(r);
  }
  return rows;
}

}  // namespace vb::capture
