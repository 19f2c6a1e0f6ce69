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
  static const std::set<std::string> a = {"", "--autostart"};
  return a;
}

std::string SocketPath() { return install::Root() + "/run/vornaboost/launcher.sock"; }

namespace {

core::Error sysErr(std::string_view what, int e) {
  return core::Errorf("{}: {}", what, core::Error::New(std::strerror(e)));
}

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Reads one line within the deadline and the length limit; nothing when the peer overran the
// limit, stopped before the line feed, stayed silent, or the service is stopping.
std::optional<std::string> readLine(int fd, int wake, core::TimePoint deadline) {
  std::string line;
  char buf[kMaxRequest + 1];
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
    ssize_t n = ::recv(fd, buf, kMaxRequest + 1 - line.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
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
  auto line = readLine(fd, wake, std::chrono::steady_clock::now() + cfg.Limit);
  if (!line) return;
  std::string req = trim(*line);
  std::string reply;
  if (req == "version") {
    reply = "ok " + cfg.Version;
  } else if (req.rfind("launch", 0) == 0) {
    core::Error err = launch(fd, cfg.Exe, trim(std::string_view(req).substr(6)), sys);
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
                     bool needGroup, Platform& sys) {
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
  if (auto err = sys.Start(s)) return core::Errorf("запуск: {}", err);
  return {};
}

core::Error launch(int fd, const std::string& exe, const std::string& arg, Platform& sys) {
  if (!allowedArgs().count(arg)) return core::Error::New("bad-arg");
  auto peer = sys.PeerOf(fd);
  if (!peer) return core::Errorf("кто просит: {}", peer.error());
  return startFor(*peer, exe, arg, true, sys);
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
  if (lfd < 0) return sysErr("сокет", errno);
  ::unlink(cfg.Socket.c_str());  // a socket left by a crashed run
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(cfg.Socket.c_str(), 0666) != 0 || ::listen(lfd, 64) != 0) {
    int e = errno;
    ::close(lfd);
    return sysErr(cfg.Socket, e);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(lfd);
    ::unlink(cfg.Socket.c_str());
    return sysErr("eventfd", e);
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
      result = sysErr("ожидание клиента", errno);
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
