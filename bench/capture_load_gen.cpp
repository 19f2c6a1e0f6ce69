// The desktop around a game, for bench/capture_load.sh: programs that hold many sockets and
// programs that keep opening new ones, none of them the game.
//
//   capture_load_gen idle PROCS SOCKETS
//       starts PROCS processes that each hold SOCKETS sockets (half UDP bound to a free port,
//       half TCP listeners) and sleep; prints "ready" once every one holds its sockets;
//   capture_load_gen churn HOST UDPPORT TCPPORT UDPRATE TCPRATE [PROCS]
//       PROCS processes (default 4) that together open UDPRATE new UDP sockets per second (each
//       sends one datagram to HOST:UDPPORT and stays open for a moment) and TCPRATE new TCP
//       connections per second to HOST:TCPPORT; prints "ready" once they run;
//   capture_load_gen sink HOST:PORT
//       a TCP listener that accepts and closes, the far end of the churn's connections.
//
// Every mode runs until SIGINT/SIGTERM; its child processes die with it (the parent-death
// signal), so a killed benchmark leaves none behind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace {

volatile sig_atomic_t stopping = 0;
void onSignal(int) { stopping = 1; }

// How long a churned socket stays open: long enough for the capture to look its owner up,
// short enough that the machine's socket count stays where the idle processes put it.
constexpr auto kChurnHold = std::chrono::milliseconds(100);

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "capture_load_gen: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

sockaddr_in addrOf(const char* host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host, &a.sin_addr) != 1) {
    std::fprintf(stderr, "capture_load_gen: bad IPv4 address %s\n", host);
    std::exit(2);
  }
  return a;
}

// A child that dies with its parent and leaves the parent's signal handlers behind.
pid_t forkChild() {
  pid_t parent = getpid();
  pid_t p = fork();
  if (p < 0) die("fork");
  if (p == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
  }
  return p;
}

void waitForStop() {
  while (!stopping) pause();
}

void reap(const std::vector<pid_t>& kids) {
  for (pid_t k : kids) kill(k, SIGKILL);
  for (pid_t k : kids) waitpid(k, nullptr, 0);
}

// Each child writes one byte once it is set up; the parent waits for all of them.
void awaitReady(int fd, size_t n) {
  char b;
  for (size_t got = 0; got < n;) {
    ssize_t r = read(fd, &b, 1);
    if (r == 1) {
      ++got;
    } else if (r < 0 && errno == EINTR) {
      if (stopping) return;
    } else {
      die("a child failed to start");
    }
  }
}

int idle(int procs, int sockets) {
  int ready[2];
  if (pipe(ready) != 0) die("pipe");
  std::vector<pid_t> kids;
  for (int i = 0; i < procs && !stopping; ++i) {
    pid_t p = forkChild();
    if (p == 0) {
      close(ready[0]);
      for (int s = 0; s < sockets; ++s) {
        bool tcp = s % 2 == 1;
        int fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        if (fd < 0) die("socket");
        sockaddr_in a = addrOf("0.0.0.0", 0);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
        if (tcp && listen(fd, 1) != 0) die("listen");
      }
      char one = 1;
      if (write(ready[1], &one, 1) != 1) _exit(1);
      for (;;) pause();
    }
    kids.push_back(p);
  }
  close(ready[1]);
  awaitReady(ready[0], kids.size());
  close(ready[0]);
  std::printf("ready\n");
  std::fflush(stdout);
  waitForStop();
  reap(kids);
  return 0;
}

void churnLoop(sockaddr_in udpDst, sockaddr_in tcpDst, double udpRate, double tcpRate) {
  using clock = std::chrono::steady_clock;
  struct held {
    int fd;
    clock::time_point until;
  };
  std::deque<held> open;
  auto udpGap = std::chrono::duration<double>(udpRate > 0 ? 1.0 / udpRate : 1e9);
  auto tcpGap = std::chrono::duration<double>(tcpRate > 0 ? 1.0 / tcpRate : 1e9);
  auto nextUDP = clock::now();
  auto nextTCP = clock::now();
  char payload[32] = "not the game";
  for (;;) {
    auto now = clock::now();
    while (!open.empty() && open.front().until <= now) {
      close(open.front().fd);
      open.pop_front();
    }
    if (udpRate > 0 && now >= nextUDP) {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      if (fd >= 0) {
        sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&udpDst), sizeof udpDst);
        open.push_back({fd, now + kChurnHold});
      }
      nextUDP += std::chrono::duration_cast<clock::duration>(udpGap);
    }
    if (tcpRate > 0 && now >= nextTCP) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd >= 0) {
        // Closed with a reset, so no TIME_WAIT piles up over a minute of churn.
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        connect(fd, reinterpret_cast<sockaddr*>(&tcpDst), sizeof tcpDst);
        open.push_back({fd, now + kChurnHold});
      }
      nextTCP += std::chrono::duration_cast<clock::duration>(tcpGap);
    }
    auto wake = std::min(udpRate > 0 ? nextUDP : now + std::chrono::seconds(1),
                         tcpRate > 0 ? nextTCP : now + std::chrono::seconds(1));
    if (!open.empty()) wake = std::min(wake, open.front().until);
    std::this_thread::sleep_until(wake);
  }
}

int churn(const char* host, int udpPort, int tcpPort, double udpRate, double tcpRate, int procs) {
  sockaddr_in udpDst = addrOf(host, udpPort);
  sockaddr_in tcpDst = addrOf(host, tcpPort);
  std::vector<pid_t> kids;
  for (int i = 0; i < procs && !stopping; ++i) {
    pid_t p = forkChild();
    if (p == 0) churnLoop(udpDst, tcpDst, udpRate / procs, tcpRate / procs);
    kids.push_back(p);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  waitForStop();
  reap(kids);
  return 0;
}

int sink(const char* hostPort) {
  std::string s(hostPort);
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "capture_load_gen: sink HOST:PORT\n");
    return 2;
  }
  sockaddr_in a = addrOf(s.substr(0, colon).c_str(), std::atoi(s.c_str() + colon + 1));
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  if (listen(fd, 1024) != 0) die("listen");
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    int c = accept(fd, nullptr, nullptr);
    if (c >= 0) close(c);
  }
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction sa {};
  sa.sa_handler = onSignal;  // no SA_RESTART: a blocked read returns on the signal
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "idle" && argc == 4) return idle(std::atoi(argv[2]), std::atoi(argv[3]));
  if (mode == "churn" && (argc == 7 || argc == 8)) {
    return churn(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5]),
                 std::atof(argv[6]), argc == 8 ? std::atoi(argv[7]) : 4);
  }
  if (mode == "sink" && argc == 3) return sink(argv[2]);
  std::fprintf(stderr,
               "usage: capture_load_gen idle PROCS SOCKETS | churn HOST UDPPORT TCPPORT UDPRATE "
               "TCPRATE [PROCS] | sink HOST:PORT\n");
  return 2;
}
