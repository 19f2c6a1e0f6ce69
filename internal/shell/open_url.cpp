#include "internal/shell/shell.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace vb::shell {

namespace {

std::string FindInPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    auto dir = dirs.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + std::string(name);
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return "";
}

}  // namespace

core::Error OpenURL(std::string_view url) {
  // SECURITY: only web addresses reach the system's opener; a file: or custom scheme could
  // start arbitrary handlers. Control characters have no place in an address.
  bool web = url.starts_with("https://") || url.starts_with("http://");
  if (!web)
    return core::Errorf("адрес {} не открыть: нужен адрес http или https", core::quote(url));
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f)
      return core::Errorf("адрес {} не открыть: в нём служебные символы", core::quote(url));
  }
  std::string opener = FindInPath("xdg-open");
  if (opener.empty()) {
    return core::Errorf(
        "не удалось открыть браузер: не найдена программа xdg-open (откройте {} вручную)",
        core::quote(url));
  }
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::string arg(url);
  char* argv[] = {const_cast<char*>("xdg-open"), arg.data(), nullptr};

  pid_t pid = ::fork();
  if (pid < 0) return core::Errorf("не удалось открыть браузер: {}", std::strerror(errno));
  if (pid == 0) {
    // The middle process exits at once, so the browser is nobody's child here and we never
    // wait for it (xdg-open may run the browser in the foreground).
    pid_t g = ::fork();
    if (g != 0) ::_exit(g < 0 ? 1 : 0);
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    // Our sockets, lock and pipes must not live on in the browser.
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    // SECURITY: the program may hold its capture rights as ambient capabilities; the browser
    // runs as the plain desktop user, without them.
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(opener.c_str(), argv, environ);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return core::Errorf("не удалось открыть браузер: не запустился xdg-open");
  }
  return {};
}

}  // namespace vb::shell
