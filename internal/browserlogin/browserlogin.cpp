#include "internal/browserlogin/browserlogin.h"

#include "internal/core/pkce.h"
#include "internal/core/query.h"
#include "internal/core/rand.h"
#include "internal/procs/procs.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

namespace vb::browserlogin {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const core::Error ErrTimedOut =
    core::Error::New("Не дождались входа в браузере. Попробуйте ещё раз.");
const core::Error ErrCancelled = core::Error::New("Вход отменён.");

namespace {

// The browser's callback is a GET of a few hundred bytes; anything much larger is not it.
constexpr uint32_t kMaxRequestBytes = 16 * 1024;
// Writing the answer to a browser on this computer takes no time; a stuck reader is dropped.
constexpr auto kWriteTimeout = 5s;

constexpr std::string_view kBadLink = "Неверная ссылка входа.";

constexpr std::string_view kDonePage = R"(<!doctype html>
<html lang="ru">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Vorna Zever — вход выполнен</title>
<style>
  html, body { height: 100%; margin: 0; }
  body { display: flex; align-items: center; justify-content: center; background: #0e1116;
         font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; color: #e8ebf0; }
  .card { background: #181c24; border-radius: 16px; padding: 40px 48px; text-align: center;
          box-shadow: 0 12px 40px rgba(0, 0, 0, .45); max-width: 420px; }
  .check { width: 64px; height: 64px; margin: 0 auto 20px; border-radius: 50%;
           background: #1fbf6a; display: flex; align-items: center; justify-content: center; }
  h1 { margin: 0 0 12px; font-size: 26px; }
  p { margin: 0; line-height: 1.5; color: #aab2c0; }
</style>
</head>
<body>
<div class="card">
  <div class="check"><svg width="34" height="34" viewBox="0 0 24 24" fill="none" stroke="#fff"
    stroke-width="3" stroke-linecap="round" stroke-linejoin="round"><path d="M5 12.5l4.5 4.5L19 7.5"/></svg></div>
  <h1>Готово!</h1>
  <p>Вы вошли в Vorna Zever. Вернитесь в программу — эту вкладку можно закрыть.</p>
</div>
</body>
</html>
)";

// The first value of `key` in the query of `target`; nullopt when absent or malformed.
std::optional<std::string> firstValue(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return core::QueryFirst(target.substr(q + 1), key);
}

// SECURITY: the state is compared in constant time, so answer times tell a page on another
// origin nothing about how much of a guessed state was right.
bool sameState(std::string_view got, std::string_view want) {
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

// The one-place queue between the callback handler and the waiter.
struct Mailbox {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> code;  // guarded by mu
  void offer(std::string c) {
    {
      std::lock_guard lk(mu);
      if (code) return;  // the first accepted code wins
      code = std::move(c);
    }
    cv.notify_all();
  }
};

// What the local server knows of the sign-in it serves. Touched on the server's one thread only,
// except the mailbox.
struct Flow {
  uint16_t port = 0;
  std::string state;
  std::string signInURL;  // the backend's page, with the state and the challenge
  std::chrono::steady_clock::time_point startUntil;
  bool started = false;  // the start page has sent a browser on
  std::function<bool(uint32_t)> trust;
  core::Duration headerTimeout{};
  Mailbox box;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(tcp::socket s, Flow& flow) : stream_(std::move(s)), flow_(flow) {}

  void start() {
    parser_.header_limit(kMaxRequestBytes);
    parser_.body_limit(kMaxRequestBytes);
    stream_.expires_after(flow_.headerTimeout);
    http::async_read(stream_, buf_, parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (!ec) self->answer();
                     });
  }

 private:
  // SECURITY: only the browser of this program's user may take the start page or bring a code.
  bool trusted() {
    beast::error_code ec;
    auto peer = stream_.socket().remote_endpoint(ec);
    if (ec) return false;
    auto uid = LoopbackPeerUID(peer.port(), flow_.port);
    return uid && flow_.trust(*uid);
  }

  void answer() {
    const auto& req = parser_.get();
    std::string_view target = req.target();
    std::string_view path = target.substr(0, target.find('?'));
    res_.version(req.version());
    res_.keep_alive(false);
    res_.set(http::field::cache_control, "no-store");
    // The start page's answer holds the state: it must not travel on in a Referer.
    res_.set("Referrer-Policy", "no-referrer");
    if (!trusted()) {
      reply(http::status::forbidden, "text/plain; charset=utf-8", kBadLink);
    } else if (path == "/start" && req.method() == http::verb::get) {
      if (flow_.started || std::chrono::steady_clock::now() > flow_.startUntil) {
        reply(http::status::bad_request, "text/plain; charset=utf-8", kBadLink);
      } else {
        flow_.started = true;
        res_.set(http::field::location, flow_.signInURL);
        reply(http::status::found, "text/plain; charset=utf-8", "");
      }
    } else {
      auto state = firstValue(target, "state");
      auto code = firstValue(target, "code");
      if (path == "/callback" && state && sameState(*state, flow_.state) && code &&
          !code->empty()) {
        flow_.box.offer(*code);
        reply(http::status::ok, "text/html; charset=utf-8", kDonePage);
      } else {
        reply(http::status::bad_request, "text/plain; charset=utf-8", kBadLink);
      }
    }
  }

  void reply(http::status st, std::string_view type, std::string_view body) {
    res_.result(st);
    res_.set(http::field::content_type, type);
    res_.body() = body;
    res_.prepare_payload();
    stream_.expires_after(kWriteTimeout);
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code, size_t) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  http::request_parser<http::string_body> parser_;
  http::response<http::string_body> res_;
  Flow& flow_;
};

void acceptNext(tcp::acceptor& acc, Flow& flow) {
  acc.async_accept([&acc, &flow](beast::error_code ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted || !acc.is_open()) return;
    if (!ec) std::make_shared<Conn>(std::move(s), flow)->start();
    acceptNext(acc, flow);
  });
}

// This process's user and, for a program raised to root, the user who raised it.
bool ownUser(uint32_t uid) {
  if (uid == ::getuid()) return true;
  if (::geteuid() != 0) return false;
  auto inv = procs::InvokingUID();
  return inv && *inv == uid;
}

// 127.0.0.1:PORT as /proc/net/tcp writes it ("0100007F:1F90"), or /proc/net/tcp6 when a
// dual-stack socket reached it as ::ffff:127.0.0.1.
std::string procNetAddr(uint16_t port, bool v6) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s:%04X", v6 ? "0000000000000000FFFF00000100007F" : "0100007F",
                static_cast<unsigned>(port));
  return buf;
}

}  // namespace

std::optional<uint32_t> LoopbackPeerUID(uint16_t peerPort, uint16_t ourPort) {
  for (bool v6 : {false, true}) {
    std::ifstream f(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    const std::string local = procNetAddr(peerPort, v6), remote = procNetAddr(ourPort, v6);
    std::string line;
    std::getline(f, line);  // the column names
    while (std::getline(f, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
      char sl[16], loc[64], rem[64], st[8], queues[64], timer[64], retr[16];
      unsigned uid = 0;
      if (std::sscanf(line.c_str(), "%15s %63s %63s %7s %63s %63s %15s %u", sl, loc, rem, st,
                      queues, timer, retr, &uid) != 8) {
        continue;
      }
      if (local == loc && remote == rem) return uid;
    }
  }
  return std::nullopt;
}

core::Result<Handoff> WaitCode(const core::Context& ctx, std::string_view base,
                               std::string_view via,
                               const std::function<void(const std::string&)>& open, Options opts) {
  asio::io_context io;
  tcp::acceptor acc(io);
  beast::error_code ec;
  const tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
  if (!acc.open(ep.protocol(), ec)) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::Fail(core::Error::New("не получилось подготовить вход: " + ec.message()));

  // Shared with the wake-up below, which may still run on the cancelling thread after we left.
  auto flow = std::make_shared<Flow>();
  flow->port = acc.local_endpoint().port();
  flow->state = core::RandBase64URL(24);
  const std::string verifier = core::RandBase64URL(32);
  flow->signInURL = std::string(base) + "/app-login?port=" + std::to_string(flow->port) +
                    "&state=" + core::QueryEscape(flow->state) +
                    "&challenge=" + core::S256Challenge(verifier) +
                    "&via=" + core::QueryEscape(via);
  flow->startUntil =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts.StartTimeout);
  flow->trust = opts.TrustPeer ? opts.TrustPeer : ownUser;
  flow->headerTimeout = opts.HeaderTimeout;
  Mailbox& box = flow->box;
  acceptNext(acc, *flow);
  std::jthread server([&io] { io.run(); });
  // Every return below stops the loop and joins it before `io`, the acceptor and the
  // connections it still holds are destroyed, which closes them all.
  struct Stop {
    asio::io_context& io;
    std::jthread& t;
    ~Stop() {
      io.stop();
      if (t.joinable()) t.join();
    }
  } stop{io, server};

  if (open) open("http://127.0.0.1:" + std::to_string(flow->port) + "/start");

  auto wake = ctx.AfterFunc([flow] {
    std::lock_guard lk(flow->box.mu);
    flow->box.cv.notify_all();
  });
  std::unique_lock lk(box.mu);
  box.cv.wait(lk, [&] { return box.code.has_value() || ctx.Done(); });
  std::optional<std::string> code = box.code;
  lk.unlock();
  wake.Stop();
  if (code) return Handoff{*code, verifier};
  if (ctx.Err().is(core::ErrDeadlineExceeded)) return core::Fail(ErrTimedOut);
  return core::Fail(ErrCancelled);
}

}  // namespace vb::browserlogin
