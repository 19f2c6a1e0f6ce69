#include "internal/shell/bridge.h"

#include "internal/shell/bridge_impl.h"
#include "internal/shell/http_conn.h"
#include "internal/shell/ws_conn.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>

#include <future>

namespace vb::shell {

void BridgeImpl::Accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
    if (ec) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
      log.Warn("мост: приём соединения не удался", {{"err", ec.message()}});
      return Accept();
    }
    auto c = std::make_shared<HttpConn>(this, std::move(s));
    c->Start(AddUntrusted(c));
    Accept();
  });
}

uint64_t BridgeImpl::AddUntrusted(const std::shared_ptr<Conn>& c) {
  // SECURITY: anyone on this computer can connect; silent connections must neither exhaust
  // descriptors nor take the page's own slots. The oldest has had the longest to speak.
  if (Live(untrusted) >= opts.MaxUntrusted && !untrusted.empty()) {
    auto oldest = untrusted.begin();
    auto victim = oldest->second.lock();
    untrusted.erase(oldest);
    if (victim) victim->Shutdown();
    // Once in a while, not once per connection: the flood must not flood the journal too.
    auto now = std::chrono::steady_clock::now();
    if (now - floodLogged >= 10s) {
      floodLogged = now;
      log.Warn("мост: много соединений без токена — старые закрываются");
    }
  }
  uint64_t id = nextConn++;
  untrusted[id] = c;
  return id;
}

bool BridgeImpl::Admit(uint64_t id, const std::shared_ptr<Conn>& c) {
  if (auto it = conns.find(id); it != conns.end()) {
    it->second = c;
    return true;
  }
  if (Live(conns) >= opts.MaxConnections) return false;
  untrusted.erase(id);
  conns[id] = c;
  return true;
}

std::vector<std::shared_ptr<Conn>> BridgeImpl::AllConns() {
  std::vector<std::shared_ptr<Conn>> out;
  for (auto* m : {&conns, &untrusted}) {
    for (auto& [id, w] : *m) {
      if (auto c = w.lock()) out.push_back(std::move(c));
    }
  }
  return out;
}

Bridge::Bridge(BridgeOptions opts, core::Logger log)
    : impl_(std::make_unique<BridgeImpl>(std::move(opts), std::move(log))) {}

Bridge::~Bridge() { Close(); }

void Bridge::Bind(std::string name, Handler h) {
  std::lock_guard lk(impl_->methodsMu);
  impl_->methods[std::move(name)] = std::make_shared<const Handler>(std::move(h));
}

core::Error Bridge::Listen() {
  auto& b = *impl_;
  if (b.listening.load() || b.closing.load()) return core::Errorf("мост уже запущен");
  beast::error_code ec;
  // SECURITY: loopback only; the page and the controller are on the same machine.
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), b.opts.Port);
  b.acceptor.open(ep.protocol(), ec);
  if (!ec && b.opts.Port != 0) b.acceptor.set_option(net::socket_base::reuse_address(true), ec);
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
  b.ioThread = std::jthread([&b] {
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
  auto text = std::make_shared<const std::string>(EncodeEvent(event, data));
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
  std::lock_guard lk(b.closeMu);
  if (b.closed) return;
  b.closed = true;
  b.closing = true;
  if (b.listening) {
    // 1. Stop accepting and close every connection, on the I/O thread that owns them.
    std::promise<void> done;
    net::post(b.ioc, [&b, &done] {
      beast::error_code ec;
      b.acceptor.close(ec);
      for (auto& c : b.AllConns()) c->Shutdown();
      b.conns.clear();
      b.untrusted.clear();
      done.set_value();
    });
    done.get_future().wait();
  }
  // 2. Let running calls finish; their answers go nowhere now.
  b.pool.Stop();
  // 3. End the I/O thread; what is still queued there is destroyed with the io_context.
  b.work.reset();
  b.ioc.stop();
  if (b.ioThread.joinable()) b.ioThread.join();
}

}  // namespace vb::shell
