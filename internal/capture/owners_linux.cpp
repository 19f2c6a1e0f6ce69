// Socket owners and executable paths from /proc.
#include "internal/capture/owners.h"

#include "internal/core/text.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vb::capture {

namespace {

core::Error sysErr(std::string_view what, int e) {
  return core::Errorf("{}: {}", what, std::strerror(e));
}

// The whole of a /proc file; nullopt (and errno kept) when it cannot be opened.
std::optional<std::string> readProc(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool isPid(const char* s) {
  if (!*s) return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// Finds the processes holding the given socket inodes by walking /proc/<pid>/fd. Processes
// we may not look into are passed over: their sockets simply have no known owner.
std::unordered_map<uint64_t, uint32_t> inodeOwners(
    const std::unordered_map<uint64_t, uint16_t>& wanted) {
  std::unordered_map<uint64_t, uint32_t> found;
  if (wanted.empty()) return found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  char link[64];
  while (dirent* pe = readdir(proc)) {
    if (!isPid(pe->d_name)) continue;
    std::string fddir = std::string("/proc/") + pe->d_name + "/fd";
    DIR* fds = opendir(fddir.c_str());
    if (!fds) continue;
    while (dirent* fe = readdir(fds)) {
      if (fe->d_name[0] == '.') continue;
      std::string p = fddir + "/" + fe->d_name;
      ssize_t n = readlink(p.c_str(), link, sizeof link - 1);
      if (n <= 8) continue;
      link[n] = '\0';
      if (std::strncmp(link, "socket:[", 8) != 0) continue;
      uint64_t inode = std::strtoull(link + 8, nullptr, 10);
      if (wanted.count(inode) && !found.count(inode)) {
        found[inode] = static_cast<uint32_t>(std::strtoul(pe->d_name, nullptr, 10));
      }
    }
    closedir(fds);
    if (found.size() == wanted.size()) break;
  }
  closedir(proc);
  return found;
}

// Reads the IPv6 table first and the IPv4 one second, so an IPv4 row wins a shared port. The
// IPv6 table counts because a dual-stack socket carries IPv4 traffic but is listed there only;
// it may be missing altogether when IPv6 is off.
core::Result<PortOwners> portOwners(const char* proto, bool skipListeners) {
  std::string v4 = std::string("/proc/net/") + proto;
  std::string v6 = v4 + "6";
  std::vector<SocketRow> rows;
  if (auto t6 = readProc(v6)) {
    auto r = parseSocketTable(*t6, v6);
    if (!r) return core::Fail(r.error());
    rows = std::move(*r);
  }
  auto t4 = readProc(v4);
  if (!t4) return core::Fail(sysErr(v4, errno));
  auto r4 = parseSocketTable(*t4, v4);
  if (!r4) return core::Fail(r4.error());
  rows.insert(rows.end(), r4->begin(), r4->end());

  std::unordered_map<uint64_t, uint16_t> wanted;
  for (const auto& r : rows) {
    if (r.inode == 0 || (skipListeners && r.listening)) continue;
    wanted[r.inode] = r.port;
  }
  auto owners = inodeOwners(wanted);
  PortOwners m;
  for (const auto& r : rows) {
    if (r.inode == 0 || (skipListeners && r.listening)) continue;
    auto it = owners.find(r.inode);
    if (it != owners.end()) m[r.port] = it->second;
  }
  return m;
}

// "C:\…", "z:/…" or "\\server\share\…": a Windows path.
bool windowsPath(std::string_view s) {
  if (s.size() >= 3 && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')) &&
      s[1] == ':' && (s[2] == '\\' || s[2] == '/')) {
    return true;
  }
  return s.size() > 2 && s[0] == '\\' && s[1] == '\\';
}

bool endsWithExe(std::string_view s) {
  if (s.size() < 4) return false;
  std::string tail = core::ToLower(s.substr(s.size() - 4));
  return tail == ".exe";
}

}  // namespace

core::Result<PortOwners> udpPortOwners() { return portOwners("udp", false); }
core::Result<PortOwners> tcpPortOwners() { return portOwners("tcp", true); }

core::Result<std::string> processPath(uint32_t pid) {
  std::string base = "/proc/" + std::to_string(pid);
  char buf[4096];
  ssize_t n = readlink((base + "/exe").c_str(), buf, sizeof buf - 1);
  if (n < 0) return core::Fail(sysErr(base + "/exe", errno));
  std::string exe(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";  // the file was replaced while running
  if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) {
    exe.resize(exe.size() - kDeleted.size());
  }

  // Wine and Proton rewrite the command line to the Windows path of the program they run.
  std::vector<std::string> argv;
  if (auto cmd = readProc(base + "/cmdline")) {
    size_t start = 0;
    while (start < cmd->size() && argv.size() < 2) {
      size_t end = cmd->find('\0', start);
      if (end == std::string::npos) end = cmd->size();
      argv.push_back(cmd->substr(start, end - start));
      start = end + 1;
    }
  }
  if (!argv.empty() && windowsPath(argv[0])) return core::ToLower(argv[0]);
  // A loader that has not rewritten it yet: "wine64 C:\…\game.exe" or "wine game.exe".
  std::string exeName = core::ToLower(exe.substr(exe.rfind('/') + 1));
  if (exeName.rfind("wine", 0) == 0 && argv.size() >= 2 &&
      (windowsPath(argv[1]) || endsWithExe(argv[1]))) {
    return core::ToLower(argv[1]);
  }
  return core::ToLower(exe);
}

}  // namespace vb::capture
