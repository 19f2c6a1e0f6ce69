#include "internal/shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace vb::shell {

const core::Error ErrAlreadyRunning = core::Error::New("программа уже запущена");

namespace {

// How long a second launch keeps trying to reach a first copy that holds the lock but may
// still be opening its socket, and how long either side waits for the other's line.
constexpr int kConnectTries = 40;
constexpr auto kConnectPause = std::chrono::milliseconds(50);
constexpr int kLineTimeoutMs = 2000;

core::Error SysErr(std::string_view what, int err) {
  return core::Errorf("{}: {}", what, std::strerror(err));
}

// SECURITY: a folder for our lock and socket that nobody else can write to.
core::Error CheckPrivateDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return SysErr(dir, errno);
  if (!S_ISDIR(st.st_mode)) return core::Errorf("{} — не папка", core::quote(dir));
  if (st.st_uid != ::geteuid())
    return core::Errorf("папка {} принадлежит другому пользователю", core::quote(dir));
  if ((st.st_mode & 077) != 0)
    return core::Errorf("папка {} открыта другим пользователям", core::quote(dir));
  return {};
}

core::Result<std::string> RuntimeDir() {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x == '/') {
    if (!CheckPrivateDir(x)) return std::string(x);
  }
  std::string dir = "/tmp/vorna-" + std::to_string(::geteuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return core::Fail(SysErr(dir, errno));
  if (auto err = CheckPrivateDir(dir)) return core::Fail(err);
  return dir;
}

bool FillAddr(const std::string& path, sockaddr_un& sa) {
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, path.data(), path.size());
  return true;
}

// Reads one short line with a time limit; empty on timeout, error or end of stream.
std::string ReadLine(int fd) {
  std::string line;
  char buf[32];
  while (line.size() < 64) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kLineTimeoutMs) <= 0) return "";
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    line.append(buf, static_cast<size_t>(n));
    if (auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
  }
  return "";
}

// The second launch: ask the holder to show its window.
void AskToShow(const std::string& sockPath) {
  sockaddr_un sa{};
  if (!FillAddr(sockPath, sa)) return;
  for (int i = 0; i < kConnectTries; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      static constexpr char kShow[] = "show\n";
      (void)::send(fd, kShow, sizeof kShow - 1, MSG_NOSIGNAL);
      (void)ReadLine(fd);  // wait for "ok", so the window is up before we exit
      ::close(fd);
      return;
    }
    ::close(fd);
    std::this_thread::sleep_for(kConnectPause);
  }
}

}  // namespace

struct SingleInstance::Impl {
  std::function<void()> onShow;
  std::string sockPath;
  int lockFd = -1;
  int listenFd = -1;
  int wakeFd = -1;
  std::jthread thread;

  void Serve() {
    for (;;) {
      pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ucred cred{};
      socklen_t len = sizeof cred;
      // SECURITY: only our own user may bring our window forward.
      bool ours =
          ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
      if (ours && ReadLine(c) == "show") {
        if (onShow) onShow();
        static constexpr char kOk[] = "ok\n";
        (void)::send(c, kOk, sizeof kOk - 1, MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  ~Impl() {
    if (thread.joinable()) {
      uint64_t one = 1;
      (void)::write(wakeFd, &one, sizeof one);
      thread.join();
    }
    if (listenFd >= 0) {
      ::close(listenFd);
      ::unlink(sockPath.c_str());
    }
    if (wakeFd >= 0) ::close(wakeFd);
    // Closing the descriptor releases the lock. The lock file itself stays: removing it would
    // let two launches lock two different files of the same name.
    if (lockFd >= 0) ::close(lockFd);
  }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstance::~SingleInstance() = default;

core::Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(std::string_view id,
                                                                      std::function<void()> onShow,
                                                                      std::string dir) {
  if (id.empty() || id.find('/') != std::string_view::npos) {
    return core::Fail(core::Errorf("неверное имя блокировки {}", core::quote(id)));
  }
  if (dir.empty()) {
    auto d = RuntimeDir();
    if (!d) return core::Fail(core::Errorf("папка блокировки: {}", d.error()));
    dir = *d;
  }
  auto impl = std::make_unique<Impl>();
  impl->onShow = std::move(onShow);
  std::string lockPath = dir + "/" + std::string(id) + ".lock";
  impl->sockPath = dir + "/" + std::string(id) + ".sock";
  sockaddr_un sa{};
  if (!FillAddr(impl->sockPath, sa)) {
    return core::Fail(core::Errorf("слишком длинный путь {}", core::quote(impl->sockPath)));
  }

  impl->lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (impl->lockFd < 0) return core::Fail(SysErr(lockPath, errno));
  if (::flock(impl->lockFd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e != EWOULDBLOCK) return core::Fail(SysErr(lockPath, e));
    AskToShow(impl->sockPath);
    return core::Fail(ErrAlreadyRunning);
  }

  // We hold the lock, so a socket file left here belongs to a copy that has ended.
  ::unlink(impl->sockPath.c_str());
  impl->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listenFd < 0) return core::Fail(SysErr("socket", errno));
  if (::bind(impl->listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::chmod(impl->sockPath.c_str(), 0600) != 0 || ::listen(impl->listenFd, 4) != 0) {
    int e = errno;
    return core::Fail(SysErr(impl->sockPath, e));
  }
  impl->wakeFd = ::eventfd(0, EFD_CLOEXEC);
  if (impl->wakeFd < 0) return core::Fail(SysErr("eventfd", errno));
  impl->thread = std::jthread([p = impl.get()] { p->Serve(); });
  return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
}

}  // namespace vb::shell
