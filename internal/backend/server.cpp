#include "internal/backend/server.h"

#include "internal/core/query.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <optional>
#include <thread>
#include <unordered_map>

namespace vb::backend {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t HeaderLimitBytes = 8 * 1024;

std::string trim(std::string_view s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(" \t");
  return std::string(s.substr(a, b - a + 1));
}

Request toRequest(http::request<http::string_body>& msg) {
  Request req;
  req.Method = std::string(msg.method_string());
  req.Target = std::string(msg.target());
  size_t q = req.Target.find('?');
  req.Path = req.Target.substr(0, q);
  if (q != std::string::npos) req.Query = req.Target.substr(q + 1);
  for (auto& f : msg) {
    std::string name(f.name_string());
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    req.Headers[name] = std::string(f.value());
  }
  req.Body = std::move(msg.body());
  return req;
}

}  // namespace

core::Result<Request> ParseRequest(std::string_view raw, size_t maxBodyBytes) {
  http::request_parser<http::string_body> p;
  p.header_limit(HeaderLimitBytes);
  p.body_limit(maxBodyBytes);
  p.eager(true);
  beast::error_code ec;
  size_t used = p.put(asio::buffer(raw.data(), raw.size()), ec);
  (void)used;
  if (ec) return core::Fail(core::Errorf("запрос: {}", ec.message()));
  if (!p.is_done()) {
    p.put_eof(ec);
    if (ec || !p.is_done()) return core::Fail(core::Error::New("запрос: не целый"));
  }
  return toRequest(p.get());
}

std::string Request::QueryValue(const std::string& key) const {
  return core::QueryFirst(Query, key).value_or("");
}

void Router::Handle(const std::string& method, const std::string& path, HandlerFunc h) {
  exact_[{path, method}] = std::move(h);
}

void Router::HandlePrefix(const std::string& method, const std::string& prefix, HandlerFunc h) {
  prefix_[{prefix, method}] = std::move(h);
}

Response Router::Serve(const Request& r) const {
  const HandlerFunc* found = nullptr;
  bool pathKnown = false;
  if (auto it = exact_.find({r.Path, r.Method}); it != exact_.end()) found = &it->second;
  if (!found) {
    for (auto& [key, h] : exact_)
      if (key.first == r.Path) pathKnown = true;
    size_t best = 0;
    for (auto& [key, h] : prefix_) {
      if (r.Path.compare(0, key.first.size(), key.first) != 0) continue;
      if (key.second != r.Method) {
        pathKnown = true;
        continue;
      }
      if (key.first.size() >= best) best = key.first.size(), found = &h;
    }
  }
  if (!found) {
    if (pathKnown) return Response::Error(405, "method_not_allowed", "Метод не поддерживается.");
    return Response::Error(404, "not_found", "Не найдено.");
  }
  try {
    return (*found)(r);
  } catch (const std::exception&) {
    // A handler bug must cost one request, not the server.
    return Response::Error(500, "internal", "Внутренняя ошибка сервера. Попробуйте позже.");
  }
}

namespace {

class ServerImpl;

// What a connection is doing, so a stop knows which ones it may close at once.
enum class ConnState { Reading, Handling, Writing };

class ConnBase {
 public:
  virtual ~ConnBase() = default;
  virtual void CloseIfIdle() = 0;
  virtual void ForceClose() = 0;
};

class ServerImpl final : public Server {
 public:
  ServerImpl(ServerOptions opts, Router router, core::Logger log)
      : opts_(std::move(opts)),
        router_(std::move(router)),
        log_(std::move(log)),
        acceptor_(io_),
        work_(asio::make_work_guard(io_)),
        pool_(static_cast<size_t>(std::max(1, opts_.Workers))) {}

  ~ServerImpl() override { Shutdown(std::chrono::milliseconds(0)); }

  core::Error Init();
  std::string Addr() const override { return addr_; }
  size_t Connections() const override { return conns_.load(); }
  void Shutdown(std::chrono::milliseconds grace) override;

  // Called on the I/O thread only.
  void Track(uint64_t id, std::weak_ptr<ConnBase> c) { live_[id] = std::move(c); }
  void Untrack(uint64_t id, const std::string& peer) {
    live_.erase(id);
    if (auto it = perAddr_.find(peer); it != perAddr_.end() && --it->second == 0)
      perAddr_.erase(it);
    if (conns_.fetch_sub(1) == 1) {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    }
  }
  bool Stopping() const { return stopping_.load(); }

  const ServerOptions& Opts() const { return opts_; }
  const Router& Routes() const { return router_; }
  const core::Logger& Log() const { return log_; }
  asio::io_context& Io() { return io_; }
  asio::thread_pool& Pool() { return pool_; }

 private:
  void accept();

  // Declared before io_: connections still queued in io_ when it is destroyed untrack
  // themselves and use the TLS context.
  ServerOptions opts_;
  Router router_;
  core::Logger log_;
  std::atomic<size_t> conns_{0};
  std::atomic<bool> stopping_{false};
  uint64_t nextID_ = 0;                                         // I/O thread only
  std::unordered_map<uint64_t, std::weak_ptr<ConnBase>> live_;  // I/O thread only
  std::unordered_map<std::string, size_t> perAddr_;             // I/O thread only
  std::mutex mu_;
  std::condition_variable cv_;
  bool shutDown_ = false;  // guarded by mu_
  std::optional<ssl::context> tls_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_;
  std::jthread ioThread_;
  std::string addr_;
};

template <class Stream>
class Conn final : public ConnBase, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  Conn(ServerImpl& srv, uint64_t id, Stream stream, std::string peer)
      : srv_(srv), id_(id), stream_(std::move(stream)), peer_(std::move(peer)) {}
  ~Conn() override { srv_.Untrack(id_, counted ? peer_ : std::string()); }

  void Start() {
    // SECURITY: a connection that says nothing is closed soon, not after a whole request's time.
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      awaitNext(srv_.Opts().FirstByteTimeout);
    } else {
      lowest().expires_after(srv_.Opts().FirstByteTimeout);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return self->close();
                                self->lowest().expires_after(self->srv_.Opts().HeaderTimeout);
                                self->readRequest();
                              });
    }
  }

  void CloseIfIdle() override {
    if (state_ == ConnState::Reading) close();
  }
  void ForceClose() override { close(); }

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  void close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    // Shutdown (not close) wakes whatever waits on the socket; the descriptor is closed when
    // the last handler lets go of this connection.
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().cancel();
  }

  // Between requests on a kept-alive connection: wait for a first byte up to the idle limit,
  // then the request itself must come whole within the header limit, like a first one.
  void awaitNext(std::chrono::milliseconds wait) {
    state_ = ConnState::Reading;
    if (buffer_.size() > 0) return readRequest();
    lowest().expires_after(wait);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec || self->srv_.Stopping()) return self->close();
                              self->buffer_.commit(n);
                              self->lowest().expires_after(self->srv_.Opts().HeaderTimeout);
                              self->readRequest();
                            });
  }

  void readRequest() {
    state_ = ConnState::Reading;
    parser_.emplace();
    parser_->header_limit(HeaderLimitBytes);
    parser_->body_limit(srv_.Opts().MaxBodyBytes);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec == http::error::body_limit)
      return reply(Response::Error(413, "too_large", "Слишком большой запрос."), false);
    if (ec == http::error::header_limit)
      return reply(Response::Error(431, "too_large", "Слишком большой запрос."), false);
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::eof || closed_)
      return close();
    if (ec) return reply(Response::Error(400, "bad_request", "Неверный запрос."), false);

    const bool keep = parser_->get().keep_alive();
    Request req = toRequest(parser_->get());
    req.ClientIP = peer_;
    if (srv_.Opts().BehindProxy && isLoopback) {
      // SECURITY: only our own proxy on this machine may name the client; the last entry is
      // the one it appended, earlier ones are whatever the client claimed.
      std::string xff = req.Header("x-forwarded-for");
      if (!xff.empty()) {
        size_t comma = xff.rfind(',');
        std::string last = trim(comma == std::string::npos ? xff : xff.substr(comma + 1));
        if (!last.empty()) req.ClientIP = last;
      }
    }
    // The descriptor stays open while the handler holds this connection; a peek at it from the
    // worker tells whether the client hung up meanwhile.
    req.ClientGone = [fd = lowest().socket().native_handle()] {
      pollfd p{fd, POLLRDHUP, 0};
      return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    };
    state_ = ConnState::Handling;
    // No read deadline while the handler runs: it is ours and bounded.
    lowest().expires_never();
    asio::post(srv_.Pool(),
               [self = this->shared_from_this(), req = std::move(req), keep]() mutable {
                 Response resp = self->srv_.Routes().Serve(req);
                 // The connection is handed back whole, so it always ends on the I/O thread.
                 auto& io = self->srv_.Io();
                 asio::post(io, [self = std::move(self), resp = std::move(resp), keep]() mutable {
                   self->reply(std::move(resp), keep);
                 });
               });
  }

  void reply(Response r, bool keep) {
    if (closed_) return;
    state_ = ConnState::Writing;
    keep = keep && !srv_.Stopping();
    res_.emplace(static_cast<http::status>(r.Status), 11);
    res_->set(http::field::content_type, r.ContentType);
    res_->set(http::field::cache_control, "no-store");
    for (auto& [name, value] : r.Headers) res_->insert(name, value);
    res_->keep_alive(keep);
    res_->body() = std::move(r.Body);
    res_->prepare_payload();
    lowest().expires_after(srv_.Opts().IdleTimeout);
    http::async_write(stream_, *res_,
                      [self = this->shared_from_this(), keep](beast::error_code ec, size_t) {
                        self->res_.reset();
                        if (ec || !keep || self->srv_.Stopping()) return self->finish();
                        self->awaitNext(self->srv_.Opts().IdleTimeout);
                      });
  }

  // An orderly end after the last answer: TLS says goodbye, TCP sends its FIN.
  void finish() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      close();
    } else {
      if (closed_) return;
      lowest().expires_after(std::chrono::seconds(2));
      stream_.async_shutdown(
          [self = this->shared_from_this()](beast::error_code) { self->close(); });
    }
  }

 public:
  bool isLoopback = false;
  bool counted = true;  // in the per-address tally

 private:
  ServerImpl& srv_;
  uint64_t id_;
  Stream stream_;
  std::string peer_;
  beast::flat_buffer buffer_{HeaderLimitBytes + 4096};
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> res_;
  ConnState state_ = ConnState::Reading;
  bool closed_ = false;
};

core::Error ServerImpl::Init() {
  std::string host = opts_.Listen, port;
  size_t colon = host.rfind(':');
  if (colon == std::string::npos) return core::Errorf("адрес {}: нужен HOST:PORT", opts_.Listen);
  port = host.substr(colon + 1);
  host = host.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  beast::error_code ec;
  auto ip = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) return core::Errorf("адрес {}: не IP-адрес", core::quote(opts_.Listen));
  unsigned long p = 0;
  try {
    size_t used = 0;
    p = std::stoul(port, &used);
    if (used != port.size() || p > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return core::Errorf("адрес {}: неверный порт", core::quote(opts_.Listen));
  }
  bool tls = !opts_.TlsCert.empty() || !opts_.TlsKey.empty();
  if (tls && (opts_.TlsCert.empty() || opts_.TlsKey.empty()))
    return core::Error::New("для HTTPS нужны и --tls-cert, и --tls-key");
  if (!tls && !ip.is_loopback() && !opts_.BehindProxy)
    return core::Errorf(
        "без TLS сервер слушает только адрес этой машины (127.0.0.1); для {} дайте "
        "--tls-cert и --tls-key или --behind-proxy",
        opts_.Listen);
  if (tls) {
    tls_.emplace(ssl::context::tls_server);
    tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                      ssl::context::single_dh_use);
    tls_->use_certificate_chain_file(opts_.TlsCert, ec);
    if (ec) return core::Errorf("сертификат {}: {}", core::quote(opts_.TlsCert), ec.message());
    tls_->use_private_key_file(opts_.TlsKey, ssl::context::pem, ec);
    if (ec) return core::Errorf("ключ {}: {}", core::quote(opts_.TlsKey), ec.message());
  }
  tcp::endpoint ep(ip, static_cast<uint16_t>(p));
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::Errorf("не удалось слушать {}: {}", opts_.Listen, ec.message());
  auto bound = acceptor_.local_endpoint();
  addr_ = bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                  : bound.address().to_string();
  addr_ += ":" + std::to_string(bound.port());
  accept();
  ioThread_ = std::jthread([this] { io_.run(); });
  return {};
}

void ServerImpl::accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) {
      beast::error_code pe;
      auto remote = sock.remote_endpoint(pe);
      std::string peer = pe ? std::string() : remote.address().to_string();
      bool loop = !pe && remote.address().is_loopback();
      // A proxy in front speaks for every client from its loopback address: not one client.
      bool counted = !(opts_.BehindProxy && loop);
      if (pe || stopping_ || conns_.load() >= opts_.MaxConnections ||
          (counted && perAddr_[peer] >= opts_.MaxConnectionsPerAddr)) {
        // SECURITY: the connection caps, in all and per client address, hold even against a
        // flood: extra ones are dropped at once instead of queueing work.
        if (!pe && perAddr_[peer] == 0) perAddr_.erase(peer);
        sock.close(pe);
      } else {
        conns_.fetch_add(1);
        uint64_t id = ++nextID_;
        if (counted) ++perAddr_[peer];
        std::shared_ptr<ConnBase> c;
        if (tls_) {
          auto conn = std::make_shared<Conn<beast::ssl_stream<beast::tcp_stream>>>(
              *this, id,
              beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(sock)), *tls_),
              peer);
          conn->isLoopback = loop;
          conn->counted = counted;
          conn->Start();
          c = conn;
        } else {
          auto conn = std::make_shared<Conn<beast::tcp_stream>>(
              *this, id, beast::tcp_stream(std::move(sock)), peer);
          conn->isLoopback = loop;
          conn->counted = counted;
          conn->Start();
          c = conn;
        }
        Track(id, c);
      }
    }
    accept();
  });
}

void ServerImpl::Shutdown(std::chrono::milliseconds grace) {
  {
    std::lock_guard lk(mu_);
    if (shutDown_) return;
    shutDown_ = true;
  }
  if (!ioThread_.joinable()) {
    pool_.join();
    return;
  }
  stopping_ = true;
  asio::post(io_, [this] {
    beast::error_code ec;
    acceptor_.close(ec);
    for (auto& [id, w] : live_)
      if (auto c = w.lock()) c->CloseIfIdle();
  });
  {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, grace, [this] { return conns_.load() == 0; });
  }
  // Handlers still running finish (they are never cut off midway); their answers are then
  // dropped with the connections.
  pool_.join();
  asio::post(io_, [this] {
    for (auto& [id, w] : live_)
      if (auto c = w.lock()) c->ForceClose();
  });
  work_.reset();
  {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::seconds(5), [this] { return conns_.load() == 0; }))
      io_.stop();  // nothing should be left; never hang a stop on it
  }
  ioThread_.join();
}

}  // namespace

core::Result<std::unique_ptr<Server>> Server::Start(ServerOptions opts, Router router,
                                                    core::Logger log) {
  auto s = std::make_unique<ServerImpl>(std::move(opts), std::move(router), std::move(log));
  if (core::Error e = s->Init()) return core::Fail(e);
  return std::unique_ptr<Server>(std::move(s));
}

}  // namespace vb::backend
