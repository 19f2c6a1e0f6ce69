// The service side: the socket, one thread per connection, and launch's checks.
#include "internal/install/install.h"
#include "internal/launcher/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

namespace vb::launcher {

using namespace std::chrono_literals;

const core::Error errNotAdmin = core::Error::New("not-admin");

const std::set<std::string>& allowedArgs() {
  // "--headless": a page for a browser, on a machine or in a session without a window of ours.
  static const std::set<std::string> a = {"", "--autostart", "--headless"};
  return a;
}

std::string SocketPath() { return install::Root() + "/run/vornaboost/launcher.sock"; }

namespace {

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Descriptors a request passed along; closed when the connection ends.
class passedFds {
 public:
  passedFds() = default;
  passedFds(const passedFds&) = delete;
  passedFds& operator=(const passedFds&) = delete;
  ~passedFds() {
    for (int fd : fds_) ::close(fd);
  }
  // Takes the descriptors of one message's control data; the first message that carries any
  // sets them, later ones are closed at once.
  void take(msghdr& m) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < n; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        if (fds_.size() < 2 && !closed_) {
          fds_.push_back(fd);
        } else {
          ::close(fd);
        }
      }
      closed_ = closed_ || !fds_.empty();
    }
  }
  // Standard output and error as passed; both or neither.
  Output output() const { return fds_.size() == 2 ? Output{fds_[0], fds_[1]} : Output{}; }

 private:
  std::vector<int> fds_;
  bool closed_ = false;
};

// Reads one line within the deadline and the length limit; nothing when the peer overran the
// limit, stopped before the line feed, stayed silent, or the service is stopping.
std::optional<std::string> readLine(int fd, int wake, core::TimePoint deadline, passedFds* fds) {
  std::string line;
  char buf[kMaxRequest + 1];
  // SECURITY: room for two descriptors; the kernel discards whatever more a peer sends.
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int r = ::poll(p, 2, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || p[1].revents) return std::nullopt;
    // SECURITY: never take more than the limit from the socket, so an endless line costs
    // nothing.
    iovec iov{buf, kMaxRequest + 1 - line.size()};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n > 0) fds->take(m);
    if (n <= 0) return std::nullopt;
    line.append(buf, static_cast<size_t>(n));
    auto nl = line.find('\n');
    if (nl != std::string::npos) {
      if (nl + 1 > kMaxRequest) return std::nullopt;
      return line.substr(0, nl);
    }
    if (line.size() >= kMaxRequest) return std::nullopt;
  }
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the peer went away or does not read: it gets no reply
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void handle(int fd, int wake, const ServerConfig& cfg, Platform& sys) {
  passedFds fds;
  auto line = readLine(fd, wake, std::chrono::steady_clock::now() + cfg.Limit, &fds);
  if (!line) return;
  std::string req = trim(*line);
  std::string reply;
  if (req == "version") {
    reply = "ok " + cfg.Version;
  } else if (req.rfind("launch", 0) == 0) {
    core::Error err = launch(fd, cfg.Exe, trim(std::string_view(req).substr(6)), sys, fds.output());
    if (!err) {
      reply = "ok";
    } else {
      // A refused user is not a fault of the service; everything else is worth a line.
      if (!err.is(errNotAdmin)) cfg.Log.Warn("не удалось открыть программу", {{"err", err}});
      reply = err.text();
      std::replace(reply.begin(), reply.end(), '\n', ' ');
    }
  } else {
    reply = "unknown";
  }
  writeAll(fd, reply + "\n");
}

}  // namespace

core::Error startFor(const Peer& peer, const std::string& exe, const std::string& arg,
                     bool needGroup, Platform& sys, Output out) {
  if (!allowedArgs().count(arg)) return core::Error::New("bad-arg");
  std::vector<std::string> env;
  auto same = sys.RunsExe(peer, exe, &env);
  if (!same || !*same) return core::Error::New("foreign-client");
  if (!hasSession(env)) return core::Error::New("no-session");
  LaunchSpec s;
  auto may = sys.MayElevate(peer.Uid, &s.Gid, &s.Groups);
  if (!may) return core::Errorf("токен пользователя: {}", may.error());
  if (needGroup && !*may) return errNotAdmin;
  s.Exe = exe;
  if (!arg.empty()) s.Args.push_back(arg);
  s.Uid = peer.Uid;
  s.Env = allowedEnv(env);
  s.Stdout = out.Stdout;
  s.Stderr = out.Stderr;
  if (auto err = sys.Start(s)) return core::Errorf("запуск: {}", err);
  return {};
}

core::Error launch(int fd, const std::string& exe, const std::string& arg, Platform& sys,
                   Output out) {
  if (!allowedArgs().count(arg)) return core::Error::New("bad-arg");
  auto peer = sys.PeerOf(fd);
  if (!peer) return core::Errorf("кто просит: {}", peer.error());
  return startFor(*peer, exe, arg, true, sys, out);
}

core::Error Serve(const core::Context& ctx, const ServerConfig& cfg) {
  Platform& sys = cfg.Sys ? *cfg.Sys : RealPlatform();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (cfg.Socket.size() >= sizeof addr.sun_path)
    return core::Error::New("слишком длинный путь сокета");
  std::memcpy(addr.sun_path, cfg.Socket.c_str(), cfg.Socket.size() + 1);

  // The folder is root's and readable by all; who may ask is decided per request.
  std::string dir = cfg.Socket.substr(0, cfg.Socket.rfind('/'));
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0755);
  }
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0) return core::ErrnoError("сокет", errno);
  ::unlink(cfg.Socket.c_str());  // a socket left by a crashed run
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(cfg.Socket.c_str(), 0666) != 0 || ::listen(lfd, 64) != 0) {
    int e = errno;
    ::close(lfd);
    return core::ErrnoError(cfg.Socket, e);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(lfd);
    ::unlink(cfg.Socket.c_str());
    return core::ErrnoError("eventfd", e);
  }
  auto stop = ctx.AfterFunc([wake] {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });

  struct Conn {
    std::jthread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Conn> conns;
  core::Error result;
  while (!ctx.Done()) {
    pollfd p[2] = {{lfd, POLLIN, 0}, {wake, POLLIN, 0}};
    int r = ::poll(p, 2, 1000);
    // Finished connections are reaped here, so a long-lived service keeps no dead threads.
    conns.remove_if([](Conn& c) { return c.done->load(); });
    if (r < 0 && errno != EINTR) {
      result = core::ErrnoError("ожидание клиента", errno);
      break;
    }
    if (r <= 0 || p[1].revents) continue;
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;  // the client gave up before we took it
    auto done = std::make_shared<std::atomic<bool>>(false);
    conns.push_back({std::jthread([fd, wake, &cfg, &sys, done] {
                       handle(fd, wake, cfg, sys);
                       ::close(fd);
                       done->store(true);
                     }),
                     done});
  }
  conns.clear();  // joins: every connection watches `wake` and ends at once
  stop.Stop();
  ::close(wake);
  ::close(lfd);
  ::unlink(cfg.Socket.c_str());
  return result;
}

void RunService(const core::Context& ctx, const ServerConfig& cfg) {
  while (!ctx.Done()) {
    if (auto err = Serve(ctx, cfg)) cfg.Log.Error("служба запуска остановилась", {{"err", err}});
    if (!ctx.Done()) ctx.Wait(1s);
  }
}

}  // namespace vb::launcher
