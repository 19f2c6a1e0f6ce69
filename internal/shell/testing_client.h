// A small blocking WebSocket/HTTP client for the shell's tests: talks to the bridge on
// loopback the way the page does. Every read gives up after a few seconds, so a broken server
// fails a test instead of hanging it.
// Thread safety: one client per thread.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <optional>
#include <string>

namespace vb::shell::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

inline void SetReadTimeout(tcp::socket& s, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

struct HttpAnswer {
  int status = 0;
  std::string contentType;
  std::string setCookie;
  std::string body;
};

// One request on a fresh connection. `headers` are extra header lines (name, value).
inline HttpAnswer HttpGet(uint16_t port, const std::string& target,
                          const std::vector<std::pair<std::string, std::string>>& headers = {},
                          http::verb method = http::verb::get, std::string host = "") {
  net::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
  SetReadTimeout(s, 5);
  http::request<http::string_body> req(method, target, 11);
  req.set(http::field::host, host.empty() ? "127.0.0.1:" + std::to_string(port) : host);
  for (auto& [k, v] : headers) req.set(k, v);
  req.prepare_payload();
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  beast::error_code ec;
  http::read(s, buf, res, ec);
  HttpAnswer a;
  if (ec) return a;
  a.status = static_cast<int>(res.result_int());
  a.contentType = std::string(res[http::field::content_type]);
  a.setCookie = std::string(res[http::field::set_cookie]);
  a.body = res.body();
  return a;
}

class WsClient {
 public:
  // Opens ws://127.0.0.1:port<target> with the given Origin (empty: none).
  bool Connect(uint16_t port, const std::string& target, const std::string& origin) {
    ws_.next_layer().connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
    SetReadTimeout(ws_.next_layer(), 10);
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    beast::error_code ec;
    ws_.handshake("127.0.0.1:" + std::to_string(port), target, ec);
    return !ec;
  }

  void Send(const nlohmann::json& msg) { SendText(msg.dump()); }
  void SendText(const std::string& text) {
    ws_.text(true);
    ws_.write(net::buffer(text));
  }
  void Call(int id, const std::string& method, nlohmann::json args = nlohmann::json::array()) {
    Send({{"id", id}, {"method", method}, {"args", std::move(args)}});
  }

  // The next message as sent, or nullopt when the connection ended (or the read timed out).
  std::optional<std::string> ReadText() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) {
      error_ = ec;
      return std::nullopt;
    }
    return beast::buffers_to_string(buf.data());
  }
  std::optional<nlohmann::json> Read() {
    auto t = ReadText();
    if (!t) return std::nullopt;
    return nlohmann::json::parse(*t);
  }
  beast::error_code error() const { return error_; }
  websocket::close_reason reason() const { return ws_.reason(); }

 private:
  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
  beast::error_code error_;
};

}  // namespace vb::shell::testing
