// Socket owners from sock_diag, processes and executable paths from /proc.
#include "internal/capture/owners.h"

#include "internal/core/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vb::capture {

namespace {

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

core::Result<std::string> processPath(uint32_t pid) {
  std::string base = "/proc/" + std::to_string(pid);
  char buf[4096];
  ssize_t n = readlink((base + "/exe").c_str(), buf, sizeof buf - 1);
  if (n < 0) return core::Fail(core::ErrnoError(base + "/exe", errno));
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

namespace {

constexpr size_t kDiagBuf = 32768;

// Asks for the sockets of one family and protocol on one local port. The port is matched by
// the kernel (a filter of two comparisons, sport >= port and sport <= port), so the answer
// holds only those sockets however many the machine has.
core::Result<std::vector<DiagRow>> diagPort(int fd, uint8_t family, uint8_t protocol,
                                            uint16_t port) {
  struct {
    nlmsghdr nh;
    inet_diag_req_v2 req;
    nlattr attr;
    inet_diag_bc_op ops[4];
  } msg{};
  constexpr uint16_t kLen = sizeof msg.ops;
  msg.nh.nlmsg_len = sizeof msg;
  msg.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.req.sdiag_family = family;
  msg.req.sdiag_protocol = protocol;
  msg.req.idiag_states = protocol == IPPROTO_TCP ? ~(1u << TCP_LISTEN) : ~0u;
  msg.attr.nla_len = sizeof msg.attr + kLen;
  msg.attr.nla_type = INET_DIAG_REQ_BYTECODE;
  // A jump past the end by 4 rejects the socket; reaching the end exactly accepts it.
  msg.ops[0] = {INET_DIAG_BC_S_GE, 8, kLen + 4};
  msg.ops[1] = {INET_DIAG_BC_NOP, 0, port};
  msg.ops[2] = {INET_DIAG_BC_S_LE, 8, kLen - 8 + 4};
  msg.ops[3] = {INET_DIAG_BC_NOP, 0, port};
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return core::Fail(core::ErrnoError("sock_diag", errno));
  }
  std::vector<DiagRow> rows;
  alignas(nlmsghdr) static thread_local uint8_t buf[kDiagBuf];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::ErrnoError("sock_diag", errno));
    }
    auto done = parseDiag({buf, static_cast<size_t>(n)}, rows);
    if (!done) return core::Fail(done.error());
    if (*done) return rows;
  }
}

// Asks for the one socket of a connection: the kernel looks it up in its tables, as it would for
// a packet of that connection. A TCP listener that the look-up falls back to is not an owner.
core::Result<std::vector<DiagRow>> diagConn(int fd, uint8_t protocol, uint16_t port,
                                            const Peers& conn) {
  struct {
    nlmsghdr nh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nh.nlmsg_len = sizeof msg;
  msg.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = protocol;
  msg.req.idiag_states = ~0u;
  // The UDP look-up reads the pair as a packet arriving at the socket would carry it: the far
  // end as source (checked against this kernel; the TCP one takes the socket's own view).
  bool asArriving = protocol == IPPROTO_UDP;
  msg.req.id.idiag_sport = htons(asArriving ? conn.RemotePort : port);
  msg.req.id.idiag_dport = htons(asArriving ? port : conn.RemotePort);
  std::memcpy(&msg.req.id.idiag_src[0], (asArriving ? conn.RemoteIP : conn.LocalIP).data(), 4);
  std::memcpy(&msg.req.id.idiag_dst[0], (asArriving ? conn.LocalIP : conn.RemoteIP).data(), 4);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return core::Fail(core::ErrnoError("sock_diag", errno));
  }
  alignas(nlmsghdr) static thread_local uint8_t buf[kDiagBuf];
  ssize_t n;
  do {
    n = recv(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return core::Fail(core::ErrnoError("sock_diag", errno));
  std::vector<DiagRow> rows;
  if (static_cast<size_t>(n) >= NLMSG_HDRLEN + sizeof(nlmsgerr)) {
    nlmsghdr nh;
    nlmsgerr e;
    std::memcpy(&nh, buf, sizeof nh);
    std::memcpy(&e, buf + NLMSG_HDRLEN, sizeof e);
    if (nh.nlmsg_type == NLMSG_ERROR && e.error == -ENOENT) return rows;  // no such connection
  }
  auto r = parseDiag({buf, static_cast<size_t>(n)}, rows);
  if (!r) return core::Fail(r.error());
  if (protocol == IPPROTO_TCP) {
    std::erase_if(rows, [](const DiagRow& x) { return x.state == TCP_LISTEN; });
  }
  return rows;
}

class systemSockets : public SocketSource {
 public:
  core::Result<std::vector<uint64_t>> PortSockets(Proto p, uint16_t port,
                                                  const Peers& conn) override {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return core::Fail(core::ErrnoError("sock_diag", errno));
    uint8_t protocol = p == Proto::TCP ? IPPROTO_TCP : IPPROTO_UDP;
    std::vector<uint64_t> inodes;
    core::Error err;
    if (conn.RemotePort != 0) {
      auto rows = diagConn(fd, protocol, port, conn);
      close(fd);
      if (!rows) return core::Fail(rows.error());
      for (const auto& r : *rows) {
        if (r.inode != 0) inodes.push_back(r.inode);
      }
      return inodes;
    }
    // IPv4 first; IPv6 (dual-stack sockets carry IPv4 too) may be missing on this machine.
    for (uint8_t family : {uint8_t(AF_INET), uint8_t(AF_INET6)}) {
      auto rows = diagPort(fd, family, protocol, port);
      if (!rows) {
        if (family == AF_INET) err = rows.error();
        continue;
      }
      for (const auto& r : *rows) {
        if (r.port == port && r.inode != 0) inodes.push_back(r.inode);
      }
    }
    close(fd);
    if (err) return core::Fail(err);
    return inodes;
  }

  std::optional<uint64_t> LastPid() override {
    // "0.10 0.20 0.30 1/163 4242": read on every look-up that misses, so without streams.
    int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[128];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return std::nullopt;
    buf[n] = '\0';
    const char* sp = std::strrchr(buf, ' ');
    if (!sp) return std::nullopt;
    return std::strtoull(sp + 1, nullptr, 10);
  }

  std::vector<ProcTag> Pids() override {
    std::vector<ProcTag> pids;
    DIR* d = opendir("/proc");
    if (!d) return pids;
    while (dirent* e = readdir(d)) {
      if (!isPid(e->d_name)) continue;
      pids.push_back({static_cast<uint32_t>(std::strtoul(e->d_name, nullptr, 10)), e->d_ino});
    }
    closedir(d);
    return pids;
  }

  std::optional<uint64_t> StartTime(uint32_t pid) override {
    auto stat = readProc("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    // The command name may hold spaces and parentheses: fields are counted after the last ')'.
    size_t paren = stat->rfind(')');
    if (paren == std::string::npos) return std::nullopt;
    std::istringstream f(stat->substr(paren + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i) {
      if (!(f >> field)) return std::nullopt;
    }
    return std::strtoull(field.c_str(), nullptr, 10);
  }

  core::Result<std::string> Path(uint32_t pid) override { return processPath(pid); }

  std::vector<uint64_t> SocketInodes(uint32_t pid) override {
    std::vector<uint64_t> inodes;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = opendir(dir.c_str());
    if (!fds) return inodes;
    char link[64];
    while (dirent* e = readdir(fds)) {
      if (e->d_name[0] == '.') continue;
      std::string p = dir + "/" + e->d_name;
      ssize_t n = readlink(p.c_str(), link, sizeof link - 1);
      if (n <= 8) continue;
      link[n] = '\0';
      if (std::strncmp(link, "socket:[", 8) != 0) continue;
      inodes.push_back(std::strtoull(link + 8, nullptr, 10));
    }
    closedir(fds);
    return inodes;
  }
};

}  // namespace

SocketSource& SystemSockets() {
  static systemSockets s;
  return s;
}

core::Result<bool> parseDiag(std::span<const uint8_t> msgs, std::vector<DiagRow>& rows) {
  auto broken = [] { return core::Fail(core::Error::New("sock_diag: битый ответ")); };
  size_t off = 0;
  while (off + sizeof(nlmsghdr) <= msgs.size()) {
    nlmsghdr nh;
    std::memcpy(&nh, msgs.data() + off, sizeof nh);
    if (nh.nlmsg_len < sizeof nh || nh.nlmsg_len > msgs.size() - off) return broken();
    const uint8_t* body = msgs.data() + off + sizeof nh;
    size_t bodyLen = nh.nlmsg_len - sizeof nh;
    if (nh.nlmsg_type == NLMSG_DONE) return true;
    if (nh.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr e;
      if (bodyLen < sizeof e) return broken();
      std::memcpy(&e, body, sizeof e);
      if (e.error == 0) return true;  // an acknowledgement
      return core::Fail(core::ErrnoError("sock_diag", -e.error));
    }
    if (nh.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      inet_diag_msg m;
      if (bodyLen < sizeof m) return broken();
      std::memcpy(&m, body, sizeof m);
      rows.push_back({ntohs(m.id.idiag_sport), m.idiag_inode, m.idiag_state});
    }
    off += NLMSG_ALIGN(nh.nlmsg_len);
  }
  if (off != msgs.size() && off < msgs.size()) return broken();
  return false;
}

}  // namespace vb::capture
