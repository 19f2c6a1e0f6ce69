// The bridge's shared state: options, token, bound methods, the registry of open connections,
// the worker pool and the one I/O thread. Bridge (bridge.cpp) owns it; the connections
// (http_conn.h, ws_conn.h) hold a plain pointer to it.
//
// Internal to the shell; only this folder includes Beast and Asio.
//
// Thread safety: the atomics and the members under methodsMu / closeMu from any thread.
// Connections live on the one I/O thread: the registry, the acceptor and every connection are
// touched there only (other threads post to ioc). Ownership: the registry holds weak pointers;
// a connection is kept alive by its own pending operations, so it ends when its socket does.
// Close (bridge.cpp) shuts every connection down and stops the pool before the I/O thread ends.
#pragma once

#include "internal/core/logger.h"
#include "internal/core/rand.h"
#include "internal/shell/bridge.h"
#include "internal/shell/worker_pool.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vb::shell {

// The short names every file of the bridge uses.
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// An open connection, page load or socket, as the registry sees it.
struct Conn {
  virtual ~Conn() = default;
  // Closes the socket at once; pending operations end with an error. I/O thread only.
  virtual void Shutdown() = 0;
};

struct BridgeImpl {
  BridgeImpl(BridgeOptions o, core::Logger l)
      : opts(std::move(o)), log(std::move(l)), pool(opts.MaxWorkers), acceptor(ioc) {
    token = opts.Token.empty() ? core::RandHex(32) : opts.Token;
    do {
      pageKey = core::RandHex(32);
    } while (pageKey == token);
  }

  // What a request from our own page carries: Host, Origin and the name of the page cookie.
  std::string HostHeader() const { return fmt::format("127.0.0.1:{}", port.load()); }
  std::string OriginText() const { return fmt::format("http://127.0.0.1:{}", port.load()); }
  std::string CookieName() const { return fmt::format("vb_page_{}", port.load()); }

  // The bound method of that name, or nullptr. Any thread.
  std::shared_ptr<const Handler> Find(std::string_view name) {
    std::lock_guard lk(methodsMu);
    auto it = methods.find(name);
    return it == methods.end() ? nullptr : it->second;
  }

  // Accepts connections until the acceptor closes. I/O thread (or before it starts).
  void Accept();
  // Files a new connection among those that have not shown the token yet and returns its id;
  // when they are MaxUntrusted already, the oldest of them is closed to make room, so a flood
  // of silent connections can delay the page's next one by no more than a moment. I/O thread.
  uint64_t AddUntrusted(const std::shared_ptr<Conn>& c);
  // Moves connection `id` (now `c`: an upgraded socket replaces its HTTP connection) into the
  // page's own slots once it has shown the token. False, and nothing moved, when the page's
  // MaxConnections slots are all taken. I/O thread only.
  bool Admit(uint64_t id, const std::shared_ptr<Conn>& c);
  // Every connection still open, trusted or not. I/O thread only.
  std::vector<std::shared_ptr<Conn>> AllConns();
  // Forgets ended connections and counts the others. I/O thread only.
  static size_t Live(std::map<uint64_t, std::weak_ptr<Conn>>& m) {
    for (auto it = m.begin(); it != m.end();) {
      it = it->second.expired() ? m.erase(it) : std::next(it);
    }
    return m.size();
  }

  BridgeOptions opts;
  core::Logger log;
  std::string token;
  // SECURITY: the value of the page cookie. Browsers send a cookie of 127.0.0.1 to every port
  // of that address, so another local user's server receives it: it opens page files only
  // (public anyway) and is never the token.
  std::string pageKey;
  std::atomic<uint16_t> port{0};
  std::atomic<bool> listening{false};
  std::atomic<bool> closing{false};
  std::atomic<size_t> calls{0};
  std::atomic<size_t> sockets{0};
  std::mutex closeMu;
  bool closed = false;  // guarded by closeMu

  std::mutex methodsMu;
  std::map<std::string, std::shared_ptr<const Handler>, std::less<>> methods;  // methodsMu

  // The page's own connections (they showed the token or the page cookie) and the others, by
  // id, oldest first. I/O thread only.
  std::map<uint64_t, std::weak_ptr<Conn>> conns;
  std::map<uint64_t, std::weak_ptr<Conn>> untrusted;
  uint64_t nextConn = 1;  // I/O thread only
  // When a flood of silent connections was last told in the log. I/O thread only.
  std::chrono::steady_clock::time_point floodLogged{};

  WorkerPool pool;
  std::jthread ioThread;
  // Declared last so they go first: pending handlers (and the connections they hold) are
  // destroyed while the registry above still exists.
  net::io_context ioc{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  tcp::acceptor acceptor;
};

}  // namespace vb::shell
