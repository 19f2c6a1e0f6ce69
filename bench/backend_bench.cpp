// backend_bench: the backend as the program meets it — HTTP on loopback with keep-alive, a
// SQLite file on disk, the real Argon2id cost. Prints sign-ins per second, ticket requests per
// second and /api/ticket latency percentiles with 50 clients at once (median of 3 rounds).
//
//   build/default/bin/backend_bench [clients] [requests-per-client]
#include "internal/backend/server.h"
#include "internal/backend/service.h"
#include "internal/core/rand.h"
#include "internal/ticket/ticket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

using namespace vb::backend;
using Clock = std::chrono::steady_clock;

namespace {

// Discards each letter, so the service can run without a mail server.
class NullMailer : public Mailer {
 public:
  vb::core::Error Send(const Letter&) override { return {}; }
};

// A keep-alive HTTP/1.1 client over one blocking socket: just enough for the benchmark.
class Client {
 public:
  // Aborts when the connection fails, so a Client that exists has been connected. A failed socket
  // call ends up here too, because connect then gets a bad descriptor.
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With Nagle's algorithm on, a small request could be held back until earlier data is
    // acknowledged, and that wait would show up as latency.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  }
  ~Client() { ::close(fd_); }

  // Returns the status and fills body.
  int Do(const std::string& method, const std::string& path, const std::string& body,
         const std::string& token, std::string* out = nullptr) {
    std::string req = method + " " + path +
                      " HTTP/1.1\r\nHost: b\r\nUser-Agent: VornaBoost/0.6.10\r\n"
                      "X-Vorna-Device: bench\r\nContent-Type: application/json\r\n";
    if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // The request goes out in one send, and a short send counts as failure. MSG_NOSIGNAL turns a
    // connection closed by the server into an error return instead of a SIGPIPE that would kill
    // the benchmark.
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
      return -1;
    std::string in;
    size_t headEnd = std::string::npos, need = 0;
    char buf[8192];
    // A reply may arrive in several pieces, so input gathers until the blank line is found and
    // then until the body is complete. With the header end at 100 and a length of 25, need is 100
    // + 4 + 25 = 129. Reading to the end of the body leaves the connection ready for the next
    // request.
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return -1;
      in.append(buf, static_cast<size_t>(n));
      if (headEnd == std::string::npos) {
        headEnd = in.find("\r\n\r\n");
        if (headEnd == std::string::npos) continue;
        // The header must be spelled exactly like this in the reply. The 16 skips its name, colon
        // and space, and stoul stops at the line end.
        auto cl = in.find("Content-Length: ");
        need = headEnd + 4 + std::stoul(in.substr(cl + 16));
      }
      if (in.size() >= need) break;
    }
    if (out) *out = in.substr(headEnd + 4, need - headEnd - 4);
    // The status follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200.
    return std::stoi(in.substr(9, 3));
  }

 private:
  int fd_ = -1;
};

// A plain text search instead of a JSON parser: {"token":"abc"} gives abc, and a body without the
// field gives an empty string. It relies on there being no space after the colon.
std::string tokenOf(const std::string& body) {
  auto p = body.find("\"token\":\"");
  if (p == std::string::npos) return "";
  p += 9;
  return body.substr(p, body.find('"', p) - p);
}

// Takes its own copy because it sorts. The index is p times the size, cut down to the last
// element: three values at 0.5 give index 1, the middle one, and 1.0 gives the maximum. The vector
// must not be empty.
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 50;
  const int perClient = argc > 2 ? std::atoi(argv[2]) : 200;
  // The process id in the name keeps two benchmarks running at once from sharing a database.
  std::string dir =
      std::filesystem::temp_directory_path() / ("vbbench" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // The enclosing block ends before remove_all, so the store and server are destroyed before
    // their directory is deleted.
    auto store = OpenSqliteStore(dir + "/db.sqlite");
    if (!store) return std::fprintf(stderr, "%s\n", store.error().text().c_str()), 1;
    NullMailer mail;
    RouteTable routes(0);
    ServiceOptions so;
    so.Devices = 0;  // every bench client is its own session
    // The issuer the program runs: a fresh key per ticket, sealed under a ticket secret.
    vb::ticket::Secret secret;
    vb::core::RandBytes(secret);
    auto ring = vb::ticket::Keyring::New({secret});
    if (!ring) return std::fprintf(stderr, "%s\n", ring.error().text().c_str()), 1;
    TicketIssuer issuer =
        KeyringIssuer(std::make_shared<const vb::ticket::Keyring>(std::move(*ring)));
    Service svc(so, **store, mail, routes, issuer, vb::core::Logger());
    Router router;
    svc.Register(router);
    // Routes must be registered before the router is moved in here. Being declared after the store
    // and the service, the server is also destroyed before them.
    auto srv = Server::Start(ServerOptions{}, std::move(router), vb::core::Logger());
    if (!srv) return std::fprintf(stderr, "%s\n", srv.error().text().c_str()), 1;
    // Drops the first ten characters, the length of a dotted loopback host and its colon, to leave
    // the port. A host text of another length would break this.
    uint16_t port = static_cast<uint16_t>(std::stoi((*srv)->Addr().substr(10)));

    // One confirmed account, made straight in the store.
    auto hash = HashPassword("bench-password", HashCost::Interactive);
    auto u = (*store)->CreateUser("bench@example.ru", *hash, 1);
    (void)(*store)->SetVerified(u->ID);

    // The password must match the one hashed above, or the sign-ins below fail and abort the run.
    const std::string creds = R"({"email":"bench@example.ru","password":"bench-password"})";
    // Sign-ins: two clients at once (the machine's cores), Argon2id verification included.
    const int signIns = 20;
    std::vector<std::string> tokens(static_cast<size_t>(clients));
    auto t0 = Clock::now();
    {
      std::vector<std::jthread> ts;
      std::atomic<int> next{0};
      for (int k = 0; k < 2; ++k)
        ts.emplace_back([&] {
          Client c(port);
          // Both threads claim work from one counter, so a faster thread takes more of the 20
          // sign-ins. Each stops on drawing a number of 20 or more.
          for (int i; (i = next++) < signIns;) {
            std::string body;
            if (c.Do("POST", "/api/auth/login", creds, "", &body) != 200) std::abort();
          }
        });
    }
    // The block above has joined both threads by now, so the time covers every sign-in.
    double signInSec = std::chrono::duration<double>(Clock::now() - t0).count();
    // Signs in once per client, one after another and outside any timing. The tokens are only read
    // from here on, so threads can share them without a lock.
    for (auto& t : tokens) {
      Client c(port);
      std::string body;
      c.Do("POST", "/api/auth/login", creds, "", &body);
      t = tokenOf(body);
    }

    std::vector<double> rates, p50s, p99s, maxes;
    for (int round = 0; round < 3; ++round) {
      // Each thread fills its own inner vector, so no lock disturbs the timing; they are merged
      // once the threads have joined.
      std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
      std::atomic<int> failures{0};
      auto start = Clock::now();
      {
        std::vector<std::jthread> ts;
        for (int k = 0; k < clients; ++k)
          ts.emplace_back([&, k] {
            Client c(port);
            auto& mine = lat[static_cast<size_t>(k)];
            mine.reserve(static_cast<size_t>(perClient));
            for (int i = 0; i < perClient; ++i) {
              auto a = Clock::now();
              if (c.Do("POST", "/api/ticket", "", tokens[static_cast<size_t>(k)]) != 200)
                ++failures;
              // Failed requests are timed as well, so a round holds clients x perClient samples.
              mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
            }
          });
      }
      double sec = std::chrono::duration<double>(Clock::now() - start).count();
      std::vector<double> all;
      for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
      if (failures) std::fprintf(stderr, "round %d: %d failed requests\n", round, failures.load());
      // For example, 50 clients x 200 requests in 2 s give 5000 requests per second.
      rates.push_back(static_cast<double>(all.size()) / sec);
      p50s.push_back(pct(all, 0.50));
      p99s.push_back(pct(all, 0.99));
      maxes.push_back(pct(all, 1.0));
    }
    // Other users' tickets while N clients sign in at once, non-stop (the hashes compete with
    // everything else for the cores): quiet first, then with 8 and with 32 signing in.
    for (int storm : {0, 8, 32}) {
      std::atomic<bool> stop{false};
      std::atomic<int> signedIn{0}, busy{0};
      std::vector<std::jthread> hogs;
      for (int k = 0; k < storm; ++k)
        hogs.emplace_back([&] {
          Client c(port);
          while (!stop) {
            // A 503 is counted and followed by a 50 ms pause, so a refused client doesn't spin. A
            // negative result means the exchange failed, and the thread gives up.
            int st = c.Do("POST", "/api/auth/login", creds, "");
            if (st == 200) ++signedIn;
            if (st == 503) {
              ++busy;
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (st < 0) break;
          }
        });
      // Gives the signing-in clients half a second to build up load before measuring; the quiet
      // case needs no wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(storm ? 500 : 0));
      std::vector<double> lat;
      auto s0 = Clock::now();
      {
        std::vector<std::jthread> ts;
        std::mutex mu;
        for (int k = 0; k < 4; ++k)
          ts.emplace_back([&, k] {
            Client c(port);
            std::vector<double> mine;
            for (int i = 0; i < 300; ++i) {
              auto a = Clock::now();
              c.Do("POST", "/api/ticket", "", tokens[static_cast<size_t>(k)]);
              mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
            }
            // Each thread merges once, after its last request, so waiting for the lock never
            // enters a sample.
            std::lock_guard lk(mu);
            lat.insert(lat.end(), mine.begin(), mine.end());
          });
      }
      double sec = std::chrono::duration<double>(Clock::now() - s0).count();
      stop = true;
      // Clearing joins the threads, which would not end unless stop was set first. Only then are
      // the counters final; they also include sign-ins from the warm-up.
      hogs.clear();
      std::printf(
          "/api/ticket (4 clients x 300) while %2d clients sign in: %6.0f /s  p50 %.2f ms  p99 "
          "%.2f ms  (sign-ins %d, answered busy %d)\n",
          storm, static_cast<double>(lat.size()) / sec, pct(lat, 0.5), pct(lat, 0.99),
          signedIn.load(), busy.load());
    }
    std::printf("sign-in (Argon2id interactive, 2 clients): %.1f /s  (%d in %.2f s)\n",
                signIns / signInSec, signIns, signInSec);
    std::printf("/api/ticket, %d clients x %d requests, median of 3 rounds:\n", clients, perClient);
    // Each median is picked on its own, so the figures on this line may come from different
    // rounds.
    std::printf("  requests/s %.0f   p50 %.2f ms   p99 %.2f ms   max %.2f ms\n", pct(rates, 0.5),
                pct(p50s, 0.5), pct(p99s, 0.5), pct(maxes, 0.5));
    // The verdict is only printed; missing the target does not change the exit code.
    std::printf("  target p99 < 20 ms: %s\n", pct(p99s, 0.5) < 20 ? "met" : "NOT met");
    (*srv)->Shutdown(std::chrono::seconds(5));
  }
  std::filesystem::remove_all(dir);
  return 0;
}
