/*
 * Runs the backend's HTTP server on real loopback sockets and checks routing, limits, timeouts,
 * shutdown and TLS from the client's side. Most tests start a server through start(), take the
 * port it was given from Addr() with portOf(), and then talk to it either with get(), which makes
 * one whole request, or with Raw, which gives control over single bytes and open connections. The
 * server accepts and closes connections on its own schedule, so tests poll Connections() up to a
 * deadline before they rely on a count.
 */
#include "internal/backend/server.h"
#include "internal/testutil/testutil.h"

#include <arpa/inet.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <thread>

namespace vb::backend {
namespace {

using namespace std::chrono_literals;

// A blocking loopback TCP client, enough to send broken requests a real client never would.
class Raw {
 public:
  explicit Raw(uint16_t port, uint32_t from = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
      sockaddr_in b{};
      b.sin_family = AF_INET;
      b.sin_addr.s_addr = htonl(from);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&b), sizeof b);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // Raw owns its descriptor, so the tests keep groups of them behind unique_ptr: a copy would
  // close the same descriptor twice.
  ~Raw() { ::close(fd_); }
  bool Ok() const { return ok_; }
  // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would end
  // the whole test process. A partial send counts as failure.
  bool Send(std::string_view s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Reads until the peer closes or `wait` passes; returns what came.
  std::string ReadAll(std::chrono::milliseconds wait, bool* closed = nullptr) {
    std::string out;
    // The deadline is set once, so a peer that trickles bytes cannot stretch the wait.
    auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      // Leaving here also keeps a negative timeout away from poll, which would take it as "wait
      // forever".
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or a poll error ends the read without touching `closed`.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative result covers a reset; both count as closed. The
      // flag is only ever set to true, so the caller must start it at false.
      if (n <= 0) {
        if (closed) *closed = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

uint16_t portOf(const std::string& addr) {
  return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

// Returns the raw reply, status line and headers included, or an empty string when nothing came.
// Connection: close makes the server end the connection, so ReadAll returns then and not after the
// full 5 s. Each line in `extra` must end in CRLF, because the blank line that ends the header
// follows it directly.
std::string get(uint16_t port, const std::string& path, const std::string& extra = "") {
  Raw c(port);
  c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + "\r\n");
  return c.ReadAll(5s);
}

// The handlers send back what the server parsed (client IP, decoded query value, body, path), so a
// test can check the parsing by looking at the reply.
Router echoRouter() {
  Router r;
  r.Handle("GET", "/ping", [](const Request& q) {
    return Response::Json(200, {{"ip", q.ClientIP}, {"q", q.QueryValue("v")}});
  });
  r.Handle("POST", "/echo", [](const Request& q) {
    return Response{200, "text/plain", q.Body, {}};
  });
  r.HandlePrefix("GET", "/files/", [](const Request& q) {
    return Response{200, "text/plain", q.Path, {}};
  });
  return r;
}

// Uses EXPECT because gtest's ASSERT macros work only in functions that return void. A failed
// start therefore yields nullptr, and callers must ASSERT on the result before using it.
std::unique_ptr<Server> start(ServerOptions o, Router r = echoRouter()) {
  auto s = Server::Start(std::move(o), std::move(r), core::Logger());
  EXPECT_TRUE(s) << (s ? "" : s.error().text());
  return s ? std::move(*s) : nullptr;
}

TEST(Server, ServesRoutesAndPicksAPort) {
  auto s = start({});
  ASSERT_TRUE(s);
  uint16_t port = portOf(s->Addr());
  EXPECT_NE(port, 0);
  EXPECT_EQ(s->Addr().rfind("127.0.0.1:", 0), 0u);
  // The value is percent-decoded and the first of two equal keys wins: v=a%20b&v=2 reads as "a b".
  std::string r = get(port, "/ping?v=a%20b&v=2");
  EXPECT_NE(r.find("200 OK"), std::string::npos) << r;
  EXPECT_NE(r.find(R"({"ip":"127.0.0.1","q":"a b"})"), std::string::npos) << r;
  EXPECT_NE(get(port, "/files/x/y").find("/files/x/y"), std::string::npos);
  EXPECT_NE(get(port, "/nope").find("404"), std::string::npos);
  // The path is known but only for POST, so GET gets 405 and not 404.
  EXPECT_NE(get(port, "/echo").find("405"), std::string::npos);
  // Keep-alive: two requests on one connection.
  Raw c(port);
  c.Send(
      "GET /ping HTTP/1.1\r\nHost: x\r\n\r\nGET /ping HTTP/1.1\r\nHost: x\r\nConnection: "
      "close\r\n\r\n");
  std::string both = c.ReadAll(5s);
  // Each reply body is one flat JSON object, so two opening braces mean two replies.
  EXPECT_EQ(std::count(both.begin(), both.end(), '{'), 2) << both;
}

TEST(Server, PlainHttpOnlyOnLoopbackUnlessBehindAProxy) {
  ServerOptions o;
  o.Listen = "0.0.0.0:0";
  // Without TLS or a proxy in front, Start must refuse to listen on all interfaces.
  EXPECT_FALSE(Server::Start(o, Router(), core::Logger()));
  o.BehindProxy = true;
  auto s = start(o);
  ASSERT_TRUE(s);
  // The proxy on this machine names the client; only its own (last) entry counts.
  std::string r = get(portOf(s->Addr()), "/ping", "X-Forwarded-For: 6.6.6.6, 203.0.113.7\r\n");
  EXPECT_NE(r.find("203.0.113.7"), std::string::npos) << r;
  ServerOptions half;
  // A certificate without a key, at a path that does not exist: Start must return an error and not
  // fall back to plain HTTP.
  half.TlsCert = "/nonexistent.pem";
  EXPECT_FALSE(Server::Start(half, Router(), core::Logger()));
}

TEST(Server, LimitsBodiesAndConnections) {
  ServerOptions o;
  o.MaxBodyBytes = 1024;
  o.MaxConnections = 3;
  auto s = start(o);
  ASSERT_TRUE(s);
  uint16_t port = portOf(s->Addr());
  Raw big(port);
  // The declared 5000 bytes exceed the limit of 1024, so the answer is 413.
  big.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" +
           std::string(5000, 'a'));
  EXPECT_NE(big.ReadAll(5s).find("413"), std::string::npos);

  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<Raw>(port));
  // connect() succeeds once the kernel has queued the connection, perhaps before the server has
  // counted it, hence the wait of up to 1 s.
  for (int i = 0; i < 100 && s->Connections() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(s->Connections(), 3u);
  Raw extra(port);
  bool closed = false;
  extra.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  // The fourth connection is still accepted by the kernel, so the refusal shows as a close without
  // a single byte of reply.
  EXPECT_EQ(extra.ReadAll(5s, &closed), "");
  EXPECT_TRUE(closed);
  idle.clear();
  // Closing the clients frees their slots only once the server notices, so the next request waits
  // for that.
  for (int i = 0; i < 200 && s->Connections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_NE(get(port, "/ping").find("200 OK"), std::string::npos);
}

// One client's idle sockets fill only its own share: others still get in, and a socket that
// says nothing is closed after the first-byte wait.
TEST(Server, OneAddressCannotHoldTheDoor) {
  ServerOptions o;
  o.MaxConnectionsPerAddr = 5;
  o.FirstByteTimeout = 300ms;
  auto s = start(o);
  ASSERT_TRUE(s);
  uint16_t port = portOf(s->Addr());
  // Host byte order, as Raw converts them itself.
  const uint32_t hog = 0x7f000002, other = 0x7f000003;  // 127.0.0.2, 127.0.0.3
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 5; ++i) idle.push_back(std::make_unique<Raw>(port, hog));
  ASSERT_TRUE(testutil::Eventually([&] { return s->Connections() == 5; }));
  Raw sixth(port, hog);
  bool closed = false;
  sixth.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(sixth.ReadAll(2s, &closed), "");
  EXPECT_TRUE(closed) << "past its own cap";
  Raw neighbour(port, other);
  neighbour.Send("GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(neighbour.ReadAll(2s).find("200 OK"), std::string::npos);
  // Silent sockets do not stay: after the first-byte wait the hog's slots are free again.
  ASSERT_TRUE(testutil::Eventually([&] { return s->Connections() == 0; }));
  // The client ends in `idle` are still open here, so the count can only have dropped because the
  // server closed its side.
  Raw again(port, hog);
  again.Send("GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(again.ReadAll(2s).find("200 OK"), std::string::npos);
}

TEST(Server, SurvivesGarbageAndSlowClients) {
  ServerOptions o;
  o.HeaderTimeout = 300ms;
  o.IdleTimeout = 300ms;
  auto s = start(o);
  ASSERT_TRUE(s);
  uint16_t port = portOf(s->Addr());

  // A slow-loris client: a header that never ends, one byte at a time.
  std::atomic<bool> cutOff{false};
  std::thread loris([&] {
    Raw c(port);
    std::string head = "GET /ping HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    // Sends the 37 bytes of `head`, then endless 'a's, about one byte per 50 ms. With a 300 ms
    // limit the cut should come near the sixth byte; a timer restarted by every byte would never
    // fire.
    for (int i = 0; i < 100; ++i) {
      char next = i < static_cast<int>(head.size()) ? head[static_cast<size_t>(i)] : 'a';
      if (!c.Send(std::string(1, next))) break;
      bool closed = false;
      c.ReadAll(50ms, &closed);
      if (closed) {
        cutOff = true;
        break;
      }
    }
  });

  // A fixed seed repeats the same mutations on every run, so a failing round can be replayed.
  std::mt19937 rng(42);
  const std::string seeds[] = {
      "GET / HTTP/1.1\r\n\r\n",
      "POST /echo HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
      "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "GET /ping HTTP/9.9\r\nHost: x\r\n\r\n",
      "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",
      "GET /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
  };
  for (int i = 0; i < 1000; ++i) {
    std::string req = seeds[i % std::size(seeds)];
    // The first round over the seeds sends them unchanged; later rounds overwrite up to three
    // random bytes and keep the length.
    if (i >= static_cast<int>(std::size(seeds)))
      for (int k = 0; k < 3; ++k) req[rng() % req.size()] = static_cast<char>(rng());
    Raw c(port);
    ASSERT_TRUE(c.Ok()) << i;
    c.Send(req);
    // Most rounds hang up right after sending, so the server also meets clients that leave before
    // their reply.
    if (i % 50 == 0) c.ReadAll(20ms);
  }
  std::string good = get(port, "/ping");
  EXPECT_NE(good.find("200 OK"), std::string::npos) << good;
  loris.join();
  EXPECT_TRUE(cutOff) << "a header that never ends must be cut off";
  for (int i = 0; i < 300 && s->Connections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s->Connections(), 0u) << "garbage connections must all be closed";
}

TEST(Server, ShutdownLetsRequestsInProgressFinish) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  Router r;
  // `entered` tells the test that the request is in progress, and `release` lets it finish. The
  // captured locals are declared before the server, so they outlive it.
  r.Handle("GET", "/slow", [&](const Request&) {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    return Response::Json(200, {{"done", true}});
  });
  auto s = start({}, std::move(r));
  ASSERT_TRUE(s);
  uint16_t port = portOf(s->Addr());
  Raw idle(port);
  // std::launch::async is needed: a deferred task would not run before slow.get(), and `entered`
  // would never be set.
  auto slow = std::async(std::launch::async, [&] { return get(port, "/slow"); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return entered; }));
  }
  // Shutdown blocks while the request runs, so it gets its own thread.
  auto stopped = std::async(std::launch::async, [&] { s->Shutdown(5s); });
  bool closed = false;
  idle.ReadAll(3s, &closed);
  EXPECT_TRUE(closed) << "an idle connection is closed at once";
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout) << "must wait for the request";
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  std::string reply = slow.get();
  EXPECT_NE(reply.find(R"({"done":true})"), std::string::npos) << reply;
  EXPECT_NE(reply.find("Connection: close"), std::string::npos);
  stopped.get();
  // Only after Shutdown has returned is the listener sure to be gone, so that connecting fails.
  Raw after(port);
  EXPECT_FALSE(after.Ok());
}

TEST(Server, ServesHttpsWithACertificateMadeNow) {
  std::string dir = testing::TempDir() + "/vbtls" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  // Needs the openssl tool on the PATH. -nodes leaves the key unencrypted, so it loads without a
  // passphrase.
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
      "-subj /CN=localhost -keyout " +
      dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ServerOptions o;
  o.TlsCert = dir + "/cert.pem";
  o.TlsKey = dir + "/key.pem";
  auto s = start(o);
  ASSERT_TRUE(s);

  namespace asio = boost::asio;
  namespace beast = boost::beast;
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // The certificate is self-signed, so it serves as its own trust root. The context is set up
  // before the stream is made, because an SSL object takes its verify mode from the context at
  // creation.
  ctx.load_verify_file(o.TlsCert);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> st(io, ctx);
  st.next_layer().connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), portOf(s->Addr())));
  st.handshake(asio::ssl::stream_base::client);
  // 11 is Beast's notation for HTTP/1.1.
  beast::http::request<beast::http::string_body> req(beast::http::verb::get, "/ping", 11);
  req.set(beast::http::field::host, "localhost");
  beast::http::write(st, req);
  beast::flat_buffer buf;
  beast::http::response<beast::http::string_body> res;
  beast::http::read(st, buf, res);
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_NE(res.body().find("127.0.0.1"), std::string::npos);
  beast::error_code ec;
  // Drops the TCP connection without a TLS goodbye; the error code overload keeps a failure from
  // throwing.
  st.next_layer().socket().close(ec);

  // Plain HTTP to the TLS port gets no answer.
  EXPECT_EQ(get(portOf(s->Addr()), "/ping").find("200"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vb::backend
