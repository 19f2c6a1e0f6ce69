// HttpConn: one keep-alive HTTP connection to the bridge — serves page files to a request
// that carries the run's token, and hands a checked WebSocket upgrade to a WsConn.
//
//   auto c = std::make_shared<HttpConn>(impl, std::move(socket));  // from the acceptor
//   c->Start(impl->AddUntrusted(c));
//
// Internal to the shell. Every check of the bridge's access rule (Host, Origin, token in the
// query, page key in the cookie, see bridge.h) is made here, and so is the move of a connection
// that passed them into the page's own slots. Thread safety: every member runs on the
// bridge's I/O thread. Ownership: it keeps itself alive through its pending read or write
// (shared_from_this); page file bytes are served straight from the options' files, which
// outlive the bridge.
#pragma once

#include "internal/shell/bridge_impl.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vb::shell {

class HttpConn : public Conn, public std::enable_shared_from_this<HttpConn> {
 public:
  HttpConn(BridgeImpl* b, boost::asio::ip::tcp::socket s);

  // Starts reading requests; `id` is the connection's entry in the bridge's registry.
  void Start(uint64_t id);

  void Shutdown() override;

 private:
  using Request = boost::beast::http::request<boost::beast::http::empty_body>;

  void Read();
  void OnRead(boost::beast::error_code ec);
  // Why a request is refused, or empty when it may go on.
  std::string CheckHostAndOrigin(const Request& req, bool needOrigin);
  void Upgrade(Request req);
  void Serve(const Request& req);
  void Refuse(const Request& req, boost::beast::http::status st, std::string_view text);
  template <class Res>
  void Write(std::shared_ptr<Res> res);

  // Moves this connection into the page's slots; false (and the request refused) when full.
  bool Admit(const Request& req);

  BridgeImpl* b_;
  uint64_t id_ = 0;
  bool trusted_ = false;  // it has shown the token or the page cookie
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buf_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> parser_;
};

}  // namespace vb::shell
