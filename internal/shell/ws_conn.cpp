/*
 * Carries calls, replies and events as JSON over one Beast websocket. Accept completes the
 * handshake and starts a loop in which Read passes each text message to OnMessage, which validates
 * it, finds the handler and submits it to the worker pool. The worker encodes the reply and posts
 * it to the I/O context, where Send queues it and Write drains the queue one frame at a time. Fail
 * ends a failed operation, and open_ pairs each increment of the sockets counter with one
 * decrement.
 */
#include "internal/shell/ws_conn.h"

#include "internal/core/error.h"

#include <boost/asio/post.hpp>

#include <chrono>
#include <exception>

namespace vb::shell {

namespace {

// Pings at half this interval keep a quiet page's socket open and find a dead one.
constexpr auto kSocketIdle = 30s;

std::string dump(const nlohmann::ordered_json& j) {
  // Invalid UTF-8 in a controller text must not take the answer down with it.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string EncodeEvent(std::string_view event, const nlohmann::ordered_json& data) {
  nlohmann::ordered_json msg;
  msg["event"] = event;
  msg["data"] = data;
  return dump(msg);
}

// An empty error text counts as no error. The output has at least one of the two fields: a null
// result without an error gives {"id":7,"result":null}, while a null result with an error leaves
// "result" out.
std::string EncodeReply(const nlohmann::json& id, const Reply& r) {
  nlohmann::ordered_json out;
  out["id"] = id;
  bool hasError = r.error && !r.error->empty();
  if (!hasError || !r.result.is_null()) out["result"] = r.result;
  if (hasError) out["error"] = *r.error;
  return dump(out);
}

WsConn::WsConn(BridgeImpl* b, beast::tcp_stream&& s) : b_(b), ws_(std::move(s)) {}

void WsConn::Accept(http::request<http::empty_body> req) {
  req_ = std::move(req);                         // kept until the handshake completes
  beast::get_lowest_layer(ws_).expires_never();  // the websocket keeps its own timers
  // The options go in before async_accept because the handshake timeout and the response decorator
  // act during the handshake itself.
  websocket::stream_base::timeout t{};
  t.handshake_timeout = 10s;
  t.idle_timeout = kSocketIdle;
  t.keep_alive_pings = true;
  ws_.set_option(t);
  ws_.read_message_max(b_->opts.MaxMessageBytes);
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "VornaBoost"); }));
  ws_.async_accept(req_, [self = shared_from_this()](beast::error_code ec) {
    if (ec) return self->Fail(ec, "рукопожатие");
    self->open_ = true;
    // Counted after a successful handshake, so a failed one reaches Closed with open_ still false
    // and subtracts nothing.
    self->b_->sockets.fetch_add(1);
    self->Read();
  });
}

// Drops the TCP connection without a websocket close handshake. Pending operations then complete
// with an error and reach Closed again through Fail, which is harmless because open_ is already
// false.
void WsConn::Shutdown() {
  beast::error_code ec;
  auto& s = beast::get_lowest_layer(ws_);
  s.socket().shutdown(tcp::socket::shutdown_both, ec);
  s.close();
  Closed();
}

void WsConn::Send(std::shared_ptr<const std::string> msg) {
  if (!open_) return;
  // queued_ includes the frame being written. With a limit of 100 and 80 queued, a 20-byte message
  // still fits and a 21-byte one disconnects the page.
  if (queued_ + msg->size() > b_->opts.MaxPendingOutput) {
    b_->log.Warn("страница не успевает читать — отключаю её", {{"queued", queued_}});
    Shutdown();
    return;
  }
  queued_ += msg->size();
  out_.push_back(std::move(msg));
  // Beast allows one outstanding async_write per stream, so while one runs the message just waits
  // in out_.
  if (!writing_) Write();
}

void WsConn::Read() {
  ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return self->Fail(ec, "чтение");
    if (!self->ws_.got_text()) {
      // The page sends JSON text only; a binary frame is not ours to guess at.
      self->in_.consume(self->in_.size());
      self->b_->log.Debug("мост: двоичное сообщение отброшено");
    } else {
      std::string text = beast::buffers_to_string(self->in_.data());
      // Without this the next async_read would append its message to the old bytes.
      self->in_.consume(self->in_.size());
      self->OnMessage(text);
    }
    self->Read();
  });
}

void WsConn::Write() {
  writing_ = true;
  ws_.text(true);
  // net::buffer only refers to the string, so the frame stays at the front of out_ until the
  // handler has run.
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

void WsConn::Answer(const nlohmann::json& id, const Reply& r) {
  Send(std::make_shared<const std::string>(EncodeReply(id, r)));
}

// A message without a numeric id is dropped silently, since no reply could be matched to it. Once
// the id is known, each refusal is answered with an error.
void WsConn::OnMessage(const std::string& text) {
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
  // Counts first and undoes it on refusal, so check and increment are one atomic step. With
  // MaxCalls 2, a third simultaneous call reads 2, is taken back and refused.
  if (b_->calls.fetch_add(1) >= b_->opts.MaxCalls) {
    b_->calls.fetch_sub(1);
    return Answer(id, Reply::Fail("слишком много вызовов одновременно — попробуйте ещё раз"));
  }
  BridgeImpl* b = b_;
  bool queued =
      b->pool.Submit([b, self = shared_from_this(), id = std::move(id), method = std::move(method),
                      args = std::move(args), handler = std::move(handler)]() mutable {
        Reply r;
        try {
          r = (*handler)(args);
        } catch (const std::exception& e) {
          b->log.Error("мост: метод упал", {{"method", method}, {"err", e.what()}});
          r = Reply::Fail(fmt::format("внутренняя ошибка: {}", e.what()));
        }
        auto text = std::make_shared<const std::string>(EncodeReply(id, r));
        net::post(b->ioc, [self = std::move(self), text = std::move(text)]() mutable {
          self->Send(std::move(text));
        });
        // self has been moved into the posted handler and the connection may already be gone, so
        // the counter is reached through b.
        b->calls.fetch_sub(1);
      });
  // A stopped pool does not run the task, so its decrement has to happen here.
  if (!queued) b->calls.fetch_sub(1);
}

// Closed, aborted and end-of-file errors are ordinary ways for a connection to end and are not
// logged.
void WsConn::Fail(beast::error_code ec, const char* what) {
  if (ec == websocket::error::message_too_big) {
    b_->log.Warn("мост: слишком большое сообщение — соединение закрыто",
                 {{"limit", b_->opts.MaxMessageBytes}});
  } else if (ec != websocket::error::closed && ec != net::error::operation_aborted &&
             ec != net::error::eof) {
    b_->log.Debug("мост: соединение закрыто", {{"op", what}, {"err", ec.message()}});
  }
  Closed();
}

void WsConn::Closed() {
  if (open_) b_->sockets.fetch_sub(1);
  open_ = false;
}

}  // namespace vb::shell
