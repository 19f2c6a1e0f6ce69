#include "internal/browserlogin/browserlogin.h"

#include "internal/core/base64.h"
#include "internal/core/query.h"
#include "internal/core/rand.h"

#include <openssl/crypto.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <optional>
#include <condition_variable>
#include <mutex>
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

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(tcp::socket s, const std::string& state, Mailbox& box, core::Duration headerTimeout)
      : stream_(std::move(s)), state_(state), box_(box), headerTimeout_(headerTimeout) {}

  void start() {
    parser_.header_limit(kMaxRequestBytes);
    parser_.body_limit(kMaxRequestBytes);
    stream_.expires_after(headerTimeout_);
    http::async_read(stream_, buf_, parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (!ec) self->answer();
                     });
  }

 private:
  void answer() {
    const auto& req = parser_.get();
    std::string_view target = req.target();
    std::string_view path = target.substr(0, target.find('?'));
    auto state = firstValue(target, "state");
    auto code = firstValue(target, "code");
    res_.version(req.version());
    res_.keep_alive(false);
    if (path == "/callback" && state && sameState(*state, state_) && code && !code->empty()) {
      box_.offer(*code);
      res_.result(http::status::ok);
      res_.set(http::field::content_type, "text/html; charset=utf-8");
      res_.body() = kDonePage;
    } else {
      res_.result(http::status::bad_request);
      res_.set(http::field::content_type, "text/plain; charset=utf-8");
      res_.body() = kBadLink;
    }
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
  const std::string& state_;
  Mailbox& box_;
  core::Duration headerTimeout_;
};

void acceptNext(tcp::acceptor& acc, const std::string& state, Mailbox& box, core::Duration ht) {
  acc.async_accept([&acc, &state, &box, ht](beast::error_code ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted || !acc.is_open()) return;
    if (!ec) std::make_shared<Conn>(std::move(s), state, box, ht)->start();
    acceptNext(acc, state, box, ht);
  });
}

}  // namespace

core::Result<std::string> WaitCode(const core::Context& ctx, std::string_view base,
                                   std::string_view via,
                                   const std::function<void(const std::string&)>& open,
                                   Options opts) {
  asio::io_context io;
  tcp::acceptor acc(io);
  beast::error_code ec;
  const tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
  if (!acc.open(ep.protocol(), ec)) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::Fail(core::Error::New("не получилось подготовить вход: " + ec.message()));
  const uint16_t port = acc.local_endpoint().port();

  std::array<uint8_t, 24> raw{};
  core::RandBytes(raw);
  const std::string state = core::Base64URL(raw);

  // Shared with the wake-up below, which may still run on the cancelling thread after we left.
  auto box = std::make_shared<Mailbox>();
  acceptNext(acc, state, *box, opts.HeaderTimeout);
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

  const std::string url = std::string(base) + "/app-login?port=" + std::to_string(port) +
                          "&state=" + core::QueryEscape(state) + "&via=" + core::QueryEscape(via);
  if (open) open(url);

  auto wake = ctx.AfterFunc([box] {
    std::lock_guard lk(box->mu);
    box->cv.notify_all();
  });
  std::unique_lock lk(box->mu);
  box->cv.wait(lk, [&] { return box->code.has_value() || ctx.Done(); });
  std::optional<std::string> code = box->code;
  lk.unlock();
  wake.Stop();
  if (code) return *code;
  if (ctx.Err().is(core::ErrDeadlineExceeded)) return core::Fail(ErrTimedOut);
  return core::Fail(ErrCancelled);
}

}  // namespace vb::browserlogin
