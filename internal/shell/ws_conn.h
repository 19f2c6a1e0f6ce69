// WsConn: one page's WebSocket at "/bridge" — reads calls, runs them on the bridge's worker
// pool, writes their answers and the events, and the JSON of both.
//
//   auto ws = std::make_shared<WsConn>(impl, std::move(stream));  // after HttpConn checked it
//   impl->Admit(id, ws);                     // into the page's slots
//   ws->Accept(std::move(upgradeRequest));
//   ws->Send(std::make_shared<const std::string>(EncodeEvent("status", data)));  // I/O thread
//
// Internal to the shell. Thread safety: every member runs on the bridge's I/O thread; a call
// that finishes on a worker posts its answer there. Ownership: the connection keeps itself
// alive through its pending reads and writes (shared_from_this) and through calls in flight;
// the bridge's registry holds it weakly. Outgoing frames are shared, immutable strings, so one
// event is encoded once for every page.
#pragma once

#include "internal/shell/bridge.h"
#include "internal/shell/bridge_impl.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

namespace vb::shell {

// {"event": event, "data": data}; invalid UTF-8 in a text is replaced, never thrown.
std::string EncodeEvent(std::string_view event, const nlohmann::ordered_json& data);

// The answer to the call `id`: "result", "error" or both (see bridge.h).
std::string EncodeReply(const nlohmann::json& id, const Reply& r);

class WsConn : public Conn, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(BridgeImpl* b, boost::beast::tcp_stream&& s);

  // Completes the upgrade that `req` asked for and starts reading.
  void Accept(boost::beast::http::request<boost::beast::http::empty_body> req);

  void Shutdown() override;

  // Queues one outgoing text frame. A page that lets more than MaxPendingOutput bytes pile
  // up is disconnected.
  void Send(std::shared_ptr<const std::string> msg);

 private:
  void Read();
  void Write();
  void Answer(const nlohmann::json& id, const Reply& r);
  void OnMessage(const std::string& text);
  void Fail(boost::beast::error_code ec, const char* what);
  void Closed();

  BridgeImpl* b_;
  boost::beast::http::request<boost::beast::http::empty_body> req_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer in_;
  std::deque<std::shared_ptr<const std::string>> out_;
  size_t queued_ = 0;
  bool writing_ = false;
  bool open_ = false;
};

}  // namespace vb::shell
