// A stand-in for Wine in the process tools' tests: started the way a Windows program is started
// under Wine and looking to Linux the way such a program does.
//
//   wine64 'C:\Games\app.exe' --flag     the loader: sets WINELOADERNOEXEC and starts its
//                                        preloader, as Wine does
//   wine64-preloader wine64 'C:\…' ...   the preloader: rewrites its command line in place to
//                                        read 'C:\Games\app.exe' --flag, as the program's does
//
// The running program then writes one line to $VB_STANDIN_LOG — its pid, user, working folder,
// WINEPREFIX, WINELOADERNOEXEC and command line as /proc shows it — and waits for SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t stop = 0;

std::string field(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "-";
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  const std::string tail = "-preloader";
  const bool preloader =
      self.size() > tail.size() && self.compare(self.size() - tail.size(), tail.size(), tail) == 0;
  if (!preloader) {
    if (argc < 2) return 2;
    std::string next = self + tail;
    std::vector<char*> args{next.data(), argv[0]};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    setenv("WINELOADERNOEXEC", "1", 1);
    execv(next.c_str(), args.data());
    return 127;
  }
  if (argc < 3) return 2;
  // The argument strings lie one after another; move those from argv[2] on to the start and
  // clear the rest, so /proc/<pid>/cmdline shows the Windows program's command line.
  char* begin = argv[0];
  char* end = argv[argc - 1] + std::strlen(argv[argc - 1]) + 1;
  size_t keep = static_cast<size_t>(end - argv[2]);
  std::memmove(begin, argv[2], keep);
  std::memset(begin + keep, 0, static_cast<size_t>(end - begin) - keep);

  // SIGTERM is held back except inside sigsuspend, so it cannot slip in before the wait.
  sigset_t term, none;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigemptyset(&none);
  sigprocmask(SIG_BLOCK, &term, nullptr);
  signal(SIGTERM, [](int) { stop = 1; });
  std::string cmdline;
  {
    std::ifstream f("/proc/self/cmdline");
    std::stringstream ss;
    ss << f.rdbuf();
    cmdline = ss.str();
  }
  while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
  for (auto& c : cmdline) {
    if (c == '\0') c = '|';
  }
  char cwd[4096] = "-";
  if (!getcwd(cwd, sizeof cwd)) std::strcpy(cwd, "-");
  std::ostringstream line;
  line << getpid() << ' ' << getuid() << ' ' << cwd << ' ' << field("WINEPREFIX") << ' '
       << field("WINELOADERNOEXEC") << ' ' << cmdline << '\n';
  const std::string text = line.str();
  int fd = open(field("VB_STANDIN_LOG").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return 3;
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 3;
  close(fd);
  while (!stop) sigsuspend(&none);
  return 0;
}
