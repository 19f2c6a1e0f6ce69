/*
 * Runs one HTTP connection as a loop of callbacks: Read waits for a request, OnRead sends it to
 * Upgrade or Serve, and Write goes back to Read once the response is out. Upgrade checks the
 * request and gives the socket to a WsConn, which ends the loop here. Serve checks the
 * credentials, takes a slot through Admit and answers from the in-memory files. Refusals go
 * through Refuse, which closes the connection after its answer. The pending callback holds a
 * shared_ptr to the connection, so it must already be owned by one when Start is called.
 */
#include "internal/shell/http_conn.h"

#include "internal/shell/bridge_url.h"
#include "internal/shell/ws_conn.h"

#include <boost/beast/websocket.hpp>

#include <chrono>

namespace vb::shell {

namespace {

// A page keeps its HTTP connections alive between loads; an idle one is dropped after this.
constexpr auto kHttpIdle = 30s;
// Request line and headers together; the page's requests are a few hundred bytes.
constexpr uint32_t kHeaderLimit = 8 * 1024;

// A template because file answers and refusals have different body types but need the same
// headers.
template <class Res>
void decorate(Res& res) {
  res.set(http::field::server, "VornaBoost");
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  // The page address holds the token: it must never travel on in a Referer.
  res.set("Referrer-Policy", "no-referrer");
  res.set("Cross-Origin-Resource-Policy", "same-origin");
  res.set("X-Frame-Options", "DENY");
}

}  // namespace

HttpConn::HttpConn(BridgeImpl* b, tcp::socket s) : b_(b), stream_(std::move(s)) {}

void HttpConn::Start(uint64_t id) {
  id_ = id;
  Read();
}

void HttpConn::Shutdown() {
  // The error code overload keeps shutdown from throwing when the peer has already gone. Closing
  // the stream then cancels a pending read or write, whose callback arrives with
  // operation_aborted.
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.close();
}

void HttpConn::Read() {
  // A Beast parser handles a single message, so each request gets a fresh one. buf_ is kept, as it
  // may already hold the start of the next request.
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(0);
  // SECURITY: a connection that has not shown the token gets only a moment to do so, so silent
  // or slow clients cannot hold connections open.
  if (trusted_) {
    stream_.expires_after(kHttpIdle);
  } else {
    stream_.expires_after(b_->opts.UntrustedTimeout);
  }
  http::async_read(stream_, buf_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
}

void HttpConn::OnRead(beast::error_code ec) {
  if (ec) {
    // The peer closing, our own Shutdown and an expired timer are ordinary ends of a connection,
    // so they are not logged.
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

std::string HttpConn::CheckHostAndOrigin(const Request& req, bool needOrigin) {
  // SECURITY: a rebinding DNS name or another site reaches us with its own Host or Origin.
  if (req[http::field::host] != b_->HostHeader()) return "чужой Host";
  auto origin = req.find(http::field::origin);
  // Browsers leave Origin out of plain same-origin GETs, so Serve accepts its absence. They do
  // send it with a WebSocket handshake, so Upgrade insists on it.
  if (origin == req.end()) return needOrigin ? "нет Origin" : "";
  if (origin->value() != b_->OriginText()) return "чужой Origin";
  return "";
}

void HttpConn::Upgrade(Request req) {
  std::string why = CheckHostAndOrigin(req, true);
  auto target = std::string_view(req.target().data(), req.target().size());
  // Each check runs only while why is empty, so the log names the first one that failed.
  if (why.empty() && PathOf(target) != "/bridge") why = "не тот путь";
  if (why.empty()) {
    auto tok = QueryParam(target, "token");
    // The page cookie is not consulted here: an upgrade has to carry the token in its query.
    if (!tok || !SameSecret(*tok, b_->token)) why = "неверный токен";
  }
  if (!why.empty()) {
    b_->log.Warn("мост: подключение отклонено",
                 {{"reason", why}, {"origin", std::string_view(req[http::field::origin])}});
    return Refuse(req, http::status::forbidden, "доступ запрещён");
  }
  // The socket now belongs to ws, so from here on this object can neither answer nor read. That is
  // why a full bridge leads to ws->Shutdown() and not to Refuse.
  auto ws = std::make_shared<WsConn>(b_, std::move(stream_));
  if (!b_->Admit(id_, ws)) {
    b_->log.Warn("мост: все соединения страницы заняты — новое закрыто");
    return ws->Shutdown();
  }
  ws->Accept(std::move(req));
}

void HttpConn::Serve(const Request& req) {
  auto target = std::string_view(req.target().data(), req.target().size());
  if (std::string why = CheckHostAndOrigin(req, false); !why.empty()) {
    b_->log.Debug("мост: запрос отклонён", {{"reason", why}});
    return Refuse(req, http::status::forbidden, "доступ запрещён");
  }
  auto qtok = QueryParam(target, "token");
  // Either credential will do: the token in the query, or the page key in the cookie that an
  // answer to such a query sets. The two are compared with different secrets, so one can't stand
  // in for the other.
  bool byQuery = qtok && SameSecret(*qtok, b_->token);
  auto cookie = CookieValue(std::string_view(req[http::field::cookie]), b_->CookieName());
  if (!byQuery && !(cookie && SameSecret(*cookie, b_->pageKey))) {
    b_->log.Debug("мост: запрос без токена отклонён");
    return Refuse(req, http::status::forbidden, "доступ запрещён");
  }
  // On failure Admit has already sent the refusal, so nothing more may be written here.
  if (!Admit(req)) return;
  if (req.method() != http::verb::get) {
    return Refuse(req, http::status::method_not_allowed, "метод не поддерживается");
  }
  auto path = DecodePath(PathOf(target));
  if (!path || path->empty() || path->front() != '/') {
    return Refuse(req, http::status::bad_request, "неверный запрос");
  }
  // Keys in Files have no leading '/': "/covers/a%20b.jpg" looks up "covers/a b.jpg", and "/"
  // leaves an empty key that becomes "index.html".
  std::string key = path->substr(1);
  if (key.empty()) key = "index.html";
  auto it = b_->opts.Files.find(key);
  if (it == b_->opts.Files.end()) return Refuse(req, http::status::not_found, "не найдено");

  const PageFile& f = it->second;
  auto res = std::make_shared<http::response<http::span_body<const char>>>(http::status::ok,
                                                                           req.version());
  decorate(*res);
  res->set(http::field::content_type, f.ContentType);
  if (byQuery) {
    res->set(http::field::set_cookie, fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict",
                                                  b_->CookieName(), b_->pageKey));
  }
  // The body is a view of the file's bytes, not a copy, so they must stay in place until the write
  // ends.
  res->body() =
      beast::span<const char>(reinterpret_cast<const char*>(f.Bytes.data()), f.Bytes.size());
  res->keep_alive(req.keep_alive());
  // Derives Content-Length from the body, so it has to come after the body is set.
  res->prepare_payload();
  Write(std::move(res));
}

bool HttpConn::Admit(const Request& req) {
  // A slot is taken once per connection, while Serve still checks the credentials of each later
  // request.
  if (trusted_) return true;
  if (!b_->Admit(id_, shared_from_this())) {
    b_->log.Warn("мост: все соединения страницы заняты — новое закрыто");
    Refuse(req, http::status::service_unavailable, "слишком много соединений");
    return false;
  }
  trusted_ = true;
  return true;
}

void HttpConn::Refuse(const Request& req, http::status st, std::string_view text) {
  auto res = std::make_shared<http::response<http::string_body>>(st, req.version());
  decorate(*res);
  res->set(http::field::content_type, "text/plain; charset=utf-8");
  res->body() = std::string(text) + "\n";
  // A refused client gets no second try on the same connection.
  res->keep_alive(false);
  res->prepare_payload();
  Write(std::move(res));
}

template <class Res>
void HttpConn::Write(std::shared_ptr<Res> res) {
  stream_.expires_after(kHttpIdle);
  // async_write keeps only a reference to the message, so the callback captures res to hold it
  // until the write completes. The next Read starts from here, which keeps answers in request
  // order.
  http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
    if (ec || !res->keep_alive()) return self->Shutdown();
    self->Read();
  });
}

}  // namespace vb::shell
