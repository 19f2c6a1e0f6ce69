#include "internal/shell/bridge.h"

#include "internal/core/rand.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vb::shell {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

// A page keeps its HTTP connections alive between loads; an idle one is dropped after this.
constexpr auto kHttpIdle = 30s;
// Request line and headers together; the page's requests are a few hundred bytes.
constexpr uint32_t kHeaderLimit = 8 * 1024;
// Pings at half this interval keep a quiet page's socket open and find a dead one.
constexpr auto kSocketIdle = 30s;

// SECURITY: constant-time comparison, so the time a refusal takes tells nothing about how many
// leading characters of a guessed token were right.
bool SameSecret(std::string_view got, std::string_view want) {
  if (got.size() != want.size() || want.empty()) return false;
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

std::string_view PathOf(std::string_view target) {
  auto q = target.find_first_of("?#");
  return q == std::string_view::npos ? target : target.substr(0, q);
}

// The raw value of a query parameter (the token is hex, so it needs no decoding).
std::optional<std::string_view> QueryParam(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  auto query = target.substr(q + 1);
  if (auto h = query.find('#'); h != std::string_view::npos) query = query.substr(0, h);
  while (!query.empty()) {
    auto amp = query.find('&');
    auto part = query.substr(0, amp);
    auto eq = part.find('=');
    if (part.substr(0, eq) == key) {
      return eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return std::nullopt;
}

std::optional<std::string_view> CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    auto part = header.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
    if (semi == std::string_view::npos) break;
    header = header.substr(semi + 1);
  }
  return std::nullopt;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a request path; nullopt for a malformed escape or a NUL byte.
std::optional<std::string> DecodePath(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '%') {
      if (i + 2 >= p.size()) return std::nullopt;
      int hi = HexDigit(p[i + 1]), lo = HexDigit(p[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

std::string Dump(const nlohmann::ordered_json& j) {
  // Invalid UTF-8 in a controller text must not take the answer down with it.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Threads that run bound methods. Started on demand up to a limit, so a call never waits
// behind a slow one while the limit is not reached; kept until Stop.
class Pool {
 public:
  explicit Pool(size_t max) : max_(max == 0 ? 1 : max) {}

  bool Submit(std::function<void()> task) {
    std::lock_guard lk(mu_);
    if (stop_) return false;
    q_.push_back(std::move(task));
    // Compare with the idle count rather than "is anyone idle": a woken thread stays counted
    // as idle until it runs, and two quick calls must not both land on it.
    if (q_.size() > idle_ && threads_.size() < max_) {
      threads_.emplace_back([this] { Loop(); });
    } else {
      cv_.notify_one();
    }
    return true;
  }

  // Drops queued tasks, waits for running ones and joins every thread.
  void Stop() {
    std::deque<std::function<void()>> dropped;
    std::vector<std::jthread> threads;
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      dropped.swap(q_);
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
      --idle_;
      if (stop_) return;
      auto task = std::move(q_.front());
      q_.pop_front();
      lk.unlock();
      task();
      task = nullptr;  // release what it captured before taking the lock again
      lk.lock();
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;  // guarded by mu_
  std::vector<std::jthread> threads_;    // guarded by mu_
  size_t idle_ = 0;                      // guarded by mu_
  bool stop_ = false;                    // guarded by mu_
};

}  // namespace

// Connections live on the one I/O thread; everything below that touches a connection, the
// registry or the acceptor runs there.
struct Conn {
  virtual ~Conn() = default;
  virtual void Shutdown() = 0;
};

struct BridgeImpl {
  BridgeImpl(BridgeOptions o, core::Logger l)
      : opts(std::move(o)), log(std::move(l)), pool(opts.max_workers), acceptor(ioc) {
    token = opts.token.empty() ? core::RandHex(32) : opts.token;
  }

  std::string HostHeader() const { return fmt::format("127.0.0.1:{}", port.load()); }
  std::string OriginText() const { return fmt::format("http://127.0.0.1:{}", port.load()); }
  std::string CookieName() const { return fmt::format("vb_token_{}", port.load()); }

  std::shared_ptr<const Handler> Find(std::string_view name) {
    std::lock_guard lk(methods_mu);
    auto it = methods.find(name);
    return it == methods.end() ? nullptr : it->second;
  }

  void Accept();
  void Register(const std::shared_ptr<Conn>& c) { conns[next_conn++] = c; }
  size_t LiveConns() {
    for (auto it = conns.begin(); it != conns.end();) {
      it = it->second.expired() ? conns.erase(it) : std::next(it);
    }
    return conns.size();
  }

  BridgeOptions opts;
  core::Logger log;
  std::string token;
  std::atomic<uint16_t> port{0};
  std::atomic<bool> listening{false};
  std::atomic<bool> closing{false};
  std::atomic<size_t> calls{0};
  std::atomic<size_t> sockets{0};
  std::mutex close_mu;
  bool closed = false;  // guarded by close_mu

  std::mutex methods_mu;
  std::map<std::string, std::shared_ptr<const Handler>, std::less<>> methods;  // methods_mu

  std::map<uint64_t, std::weak_ptr<Conn>> conns;  // I/O thread only
  uint64_t next_conn = 1;                         // I/O thread only

  Pool pool;
  std::jthread io_thread;
  // Declared last so they go first: pending handlers (and the connections they hold) are
  // destroyed while the registry above still exists.
  net::io_context ioc{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  tcp::acceptor acceptor;
};

namespace {

class WsConn : public Conn, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(BridgeImpl* b, beast::tcp_stream&& s) : b_(b), ws_(std::move(s)) {}

  void Accept(http::request<http::empty_body> req) {
    req_ = std::move(req);                         // kept until the handshake completes
    beast::get_lowest_layer(ws_).expires_never();  // the websocket keeps its own timers
    websocket::stream_base::timeout t{};
    t.handshake_timeout = 10s;
    t.idle_timeout = kSocketIdle;
    t.keep_alive_pings = true;
    ws_.set_option(t);
    ws_.read_message_max(b_->opts.max_message_bytes);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "VornaBoost"); }));
    ws_.async_accept(req_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->Fail(ec, "рукопожатие");
      self->open_ = true;
      self->b_->sockets.fetch_add(1);
      self->Read();
    });
  }

  void Shutdown() override {
    beast::error_code ec;
    auto& s = beast::get_lowest_layer(ws_);
    s.socket().shutdown(tcp::socket::shutdown_both, ec);
    s.close();
    Closed();
  }

  // Queues one outgoing text frame. I/O thread only.
  void Send(std::shared_ptr<const std::string> msg) {
    if (!open_) return;
    if (queued_ + msg->size() > b_->opts.max_pending_output) {
      b_->log.Warn("страница не успевает читать — отключаю её", {{"queued", queued_}});
      Shutdown();
      return;
    }
    queued_ += msg->size();
    out_.push_back(std::move(msg));
    if (!writing_) Write();
  }

 private:
  void Read() {
    ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Fail(ec, "чтение");
      if (!self->ws_.got_text()) {
        // The page sends JSON text only; a binary frame is not ours to guess at.
        self->in_.consume(self->in_.size());
        self->b_->log.Debug("мост: двоичное сообщение отброшено");
      } else {
        std::string text = beast::buffers_to_string(self->in_.data());
        self->in_.consume(self->in_.size());
        self->OnMessage(text);
      }
      self->Read();
    });
  }

  void Write() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(net::buffer(*out_.front()),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      self->queued_ -= self->out_.front()->size();
                      self->out_.pop_front();
                      if (ec) return self->Fail(ec, "запись");
                      if (self->out_.empty()) {
                        self->writing_ = false;
                      } else {
                        self->Write();
                      }
                    });
  }

  void Answer(const nlohmann::json& id, const Reply& r) {
    Send(std::make_shared<const std::string>(Encode(id, r)));
  }

  static std::string Encode(const nlohmann::json& id, const Reply& r) {
    nlohmann::ordered_json out;
    out["id"] = id;
    bool has_error = r.error && !r.error->empty();
    if (!has_error || !r.result.is_null()) out["result"] = r.result;
    if (has_error) out["error"] = *r.error;
    return Dump(out);
  }

  void OnMessage(const std::string& text) {
    auto msg = nlohmann::json::parse(text, nullptr, false);
    // SECURITY: anything that is not a well-formed call is dropped or refused, never thrown.
    if (msg.is_discarded() || !msg.is_object()) {
      b_->log.Debug("мост: сообщение не JSON-объект — отброшено");
      return;
    }
    auto idit = msg.find("id");
    if (idit == msg.end() || !idit->is_number()) {
      b_->log.Debug("мост: вызов без числового id — отброшен");
      return;
    }
    nlohmann::json id = *idit;
    auto mit = msg.find("method");
    if (mit == msg.end() || !mit->is_string() || mit->get_ref<const std::string&>().empty()) {
      return Answer(id, Reply::Fail("неверный вызов: не указан метод"));
    }
    std::string method = mit->get<std::string>();
    nlohmann::json args = nlohmann::json::array();
    if (auto ait = msg.find("args"); ait != msg.end() && !ait->is_null()) {
      if (!ait->is_array()) return Answer(id, Reply::Fail("неверный вызов: аргументы — не список"));
      args = std::move(*ait);
    }
    auto handler = b_->Find(method);
    if (!handler) {
      return Answer(id, Reply::Fail(fmt::format("неизвестный метод {}", core::quote(method))));
    }
    if (b_->calls.fetch_add(1) >= b_->opts.max_calls) {
      b_->calls.fetch_sub(1);
      return Answer(id, Reply::Fail("слишком много вызовов одновременно — попробуйте ещё раз"));
    }
    BridgeImpl* b = b_;
    bool queued = b->pool.Submit([b, self = shared_from_this(), id = std::move(id),
                                  method = std::move(method), args = std::move(args),
                                  handler = std::move(handler)]() mutable {
      Reply r;
      try {
        r = (*handler)(args);
      } catch (const std::exception& e) {
        b->log.Error("мост: метод упал", {{"method", method}, {"err", e.what()}});
        r = Reply::Fail(fmt::format("внутренняя ошибка: {}", e.what()));
      }
      auto text = std::make_shared<const std::string>(Encode(id, r));
      net::post(b->ioc, [self = std::move(self), text = std::move(text)]() mutable {
        self->Send(std::move(text));
      });
      b->calls.fetch_sub(1);
    });
    if (!queued) b->calls.fetch_sub(1);
  }

  void Fail(beast::error_code ec, const char* what) {
    if (ec == websocket::error::message_too_big) {
      b_->log.Warn("мост: слишком большое сообщение — соединение закрыто",
                   {{"limit", b_->opts.max_message_bytes}});
    } else if (ec != websocket::error::closed && ec != net::error::operation_aborted &&
               ec != net::error::eof) {
      b_->log.Debug("мост: соединение закрыто", {{"op", what}, {"err", ec.message()}});
    }
    Closed();
  }

  void Closed() {
    if (open_) b_->sockets.fetch_sub(1);
    open_ = false;
  }

  BridgeImpl* b_;
  http::request<http::empty_body> req_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer in_;
  std::deque<std::shared_ptr<const std::string>> out_;
  size_t queued_ = 0;
  bool writing_ = false;
  bool open_ = false;
};

class HttpConn : public Conn, public std::enable_shared_from_this<HttpConn> {
 public:
  HttpConn(BridgeImpl* b, tcp::socket s) : b_(b), stream_(std::move(s)) {}

  void Start() { Read(); }

  void Shutdown() override {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

 private:
  void Read() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(0);
    stream_.expires_after(kHttpIdle);
    http::async_read(
        stream_, buf_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) {
      if (ec != http::error::end_of_stream && ec != net::error::operation_aborted &&
          ec != beast::error::timeout) {
        b_->log.Debug("мост: неверный HTTP-запрос", {{"err", ec.message()}});
      }
      return Shutdown();
    }
    auto& req = parser_->get();
    if (websocket::is_upgrade(req)) return Upgrade(parser_->release());
    Serve(req);
  }

  // Why a request is refused, or empty when it may go on.
  std::string CheckHostAndOrigin(const http::request<http::empty_body>& req, bool need_origin) {
    // SECURITY: a rebinding DNS name or another site reaches us with its own Host or Origin.
    if (req[http::field::host] != b_->HostHeader()) return "чужой Host";
    auto origin = req.find(http::field::origin);
    if (origin == req.end()) return need_origin ? "нет Origin" : "";
    if (origin->value() != b_->OriginText()) return "чужой Origin";
    return "";
  }

  void Upgrade(http::request<http::empty_body> req) {
    std::string why = CheckHostAndOrigin(req, true);
    auto target = std::string_view(req.target().data(), req.target().size());
    if (why.empty() && PathOf(target) != "/bridge") why = "не тот путь";
    if (why.empty()) {
      auto tok = QueryParam(target, "token");
      if (!tok || !SameSecret(*tok, b_->token)) why = "неверный токен";
    }
    if (!why.empty()) {
      b_->log.Warn("мост: подключение отклонено",
                   {{"reason", why}, {"origin", std::string_view(req[http::field::origin])}});
      return Refuse(req, http::status::forbidden, "доступ запрещён");
    }
    auto ws = std::make_shared<WsConn>(b_, std::move(stream_));
    b_->Register(ws);
    ws->Accept(std::move(req));
  }

  void Serve(const http::request<http::empty_body>& req) {
    auto target = std::string_view(req.target().data(), req.target().size());
    if (std::string why = CheckHostAndOrigin(req, false); !why.empty()) {
      b_->log.Debug("мост: запрос отклонён", {{"reason", why}});
      return Refuse(req, http::status::forbidden, "доступ запрещён");
    }
    auto qtok = QueryParam(target, "token");
    bool by_query = qtok && SameSecret(*qtok, b_->token);
    auto cookie = CookieValue(std::string_view(req[http::field::cookie]), b_->CookieName());
    if (!by_query && !(cookie && SameSecret(*cookie, b_->token))) {
      b_->log.Debug("мост: запрос без токена отклонён");
      return Refuse(req, http::status::forbidden, "доступ запрещён");
    }
    if (req.method() != http::verb::get) {
      return Refuse(req, http::status::method_not_allowed, "метод не поддерживается");
    }
    auto path = DecodePath(PathOf(target));
    if (!path || path->empty() || path->front() != '/') {
      return Refuse(req, http::status::bad_request, "неверный запрос");
    }
    std::string key = path->substr(1);
    if (key.empty()) key = "index.html";
    auto it = b_->opts.files.find(key);
    if (it == b_->opts.files.end()) return Refuse(req, http::status::not_found, "не найдено");

    const PageFile& f = it->second;
    auto res = std::make_shared<http::response<http::span_body<const char>>>(http::status::ok,
                                                                             req.version());
    Decorate(*res);
    res->set(http::field::content_type, f.content_type);
    if (by_query) {
      res->set(http::field::set_cookie, fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict",
                                                    b_->CookieName(), b_->token));
    }
    res->body() =
        beast::span<const char>(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size());
    res->keep_alive(req.keep_alive());
    res->prepare_payload();
    Write(std::move(res));
  }

  template <class Res>
  static void Decorate(Res& res) {
    res.set(http::field::server, "VornaBoost");
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    // The page address holds the token: it must never travel on in a Referer.
    res.set("Referrer-Policy", "no-referrer");
    res.set("Cross-Origin-Resource-Policy", "same-origin");
    res.set("X-Frame-Options", "DENY");
  }

  void Refuse(const http::request<http::empty_body>& req, http::status st, std::string_view text) {
    auto res = std::make_shared<http::response<http::string_body>>(st, req.version());
    Decorate(*res);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->body() = std::string(text) + "\n";
    // A refused client gets no second try on the same connection.
    res->keep_alive(false);
    res->prepare_payload();
    Write(std::move(res));
  }

  template <class Res>
  void Write(std::shared_ptr<Res> res) {
    stream_.expires_after(kHttpIdle);
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, size_t) {
                        if (ec || !res->keep_alive()) return self->Shutdown();
                        self->Read();
                      });
  }

  BridgeImpl* b_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::empty_body>> parser_;
};

}  // namespace

void BridgeImpl::Accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
    if (ec) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
      log.Warn("мост: приём соединения не удался", {{"err", ec.message()}});
      return Accept();
    }
    if (LiveConns() >= opts.max_connections) {
      // SECURITY: a flood of connections must not exhaust descriptors or memory.
      log.Warn("мост: слишком много соединений — новое закрыто");
      beast::error_code ignored;
      s.close(ignored);
      return Accept();
    }
    auto c = std::make_shared<HttpConn>(this, std::move(s));
    Register(c);
    c->Start();
    Accept();
  });
}

Bridge::Bridge(BridgeOptions opts, core::Logger log)
    : impl_(std::make_unique<BridgeImpl>(std::move(opts), std::move(log))) {}

Bridge::~Bridge() { Close(); }

void Bridge::Bind(std::string name, Handler h) {
  std::lock_guard lk(impl_->methods_mu);
  impl_->methods[std::move(name)] = std::make_shared<const Handler>(std::move(h));
}

core::Error Bridge::Listen() {
  auto& b = *impl_;
  if (b.listening.load() || b.closing.load()) return core::Errorf("мост уже запущен");
  beast::error_code ec;
  // SECURITY: loopback only; the page and the controller are on the same machine.
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), b.opts.port);
  b.acceptor.open(ep.protocol(), ec);
  if (!ec && b.opts.port != 0) b.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) b.acceptor.bind(ep, ec);
  if (!ec) b.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    b.acceptor.close(ignored);
    return core::Errorf("не удалось открыть локальный порт для окна программы: {}", ec.message());
  }
  b.port = b.acceptor.local_endpoint().port();
  b.work.emplace(b.ioc.get_executor());
  b.Accept();
  b.io_thread = std::jthread([&b] {
    for (;;) {
      try {
        b.ioc.run();
        return;
      } catch (const std::exception& e) {
        b.log.Error("мост: сбой в цикле ввода-вывода", {{"err", e.what()}});
      }
    }
  });
  b.listening = true;
  b.log.Debug("мост запущен", {{"port", b.port.load()}});
  return {};
}

void Bridge::Emit(std::string_view event, const nlohmann::ordered_json& data) {
  auto& b = *impl_;
  if (!b.listening.load() || b.closing.load() || b.sockets.load() == 0) return;
  nlohmann::ordered_json msg;
  msg["event"] = event;
  msg["data"] = data;
  auto text = std::make_shared<const std::string>(Dump(msg));
  net::post(b.ioc, [&b, text = std::move(text)] {
    for (auto& [id, w] : b.conns) {
      if (auto c = w.lock()) {
        if (auto ws = std::dynamic_pointer_cast<WsConn>(c)) ws->Send(text);
      }
    }
  });
}

std::string Bridge::URL() const {
  return fmt::format("http://127.0.0.1:{}/?token={}", impl_->port.load(), impl_->token);
}
std::string Bridge::Origin() const { return impl_->OriginText(); }
uint16_t Bridge::Port() const { return impl_->port.load(); }
const std::string& Bridge::Token() const { return impl_->token; }
size_t Bridge::Connections() const { return impl_->sockets.load(); }

void Bridge::Close() {
  auto& b = *impl_;
  std::lock_guard lk(b.close_mu);
  if (b.closed) return;
  b.closed = true;
  b.closing = true;
  if (b.listening) {
    // 1. Stop accepting and close every connection, on the I/O thread that owns them.
    std::promise<void> done;
    net::post(b.ioc, [&b, &done] {
      beast::error_code ec;
      b.acceptor.close(ec);
      for (auto& [id, w] : b.conns) {
        if (auto c = w.lock()) c->Shutdown();
      }
      b.conns.clear();
      done.set_value();
    });
    done.get_future().wait();
  }
  // 2. Let running calls finish; their answers go nowhere now.
  b.pool.Stop();
  // 3. End the I/O thread; what is still queued there is destroyed with the io_context.
  b.work.reset();
  b.ioc.stop();
  if (b.io_thread.joinable()) b.io_thread.join();
}

}  // namespace vb::shell
