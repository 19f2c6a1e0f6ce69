// Bridge: the loopback HTTP + WebSocket server between the page and the controller.
//
// It serves the page files and one WebSocket at "/bridge" that carries bound-method calls and
// events. Wire protocol (one JSON text frame per message):
//
//   page URL        http://127.0.0.1:<port>/?token=<hex>
//   socket          ws://127.0.0.1:<port>/bridge?token=<hex>
//   page → shell    {"id": <number>, "method": "<Name>", "args": [ ... ]}
//   shell → page    {"id": <same>, "result": <json>}                    success
//                   {"id": <same>, "error": "<text>"}                   failure without a value
//                   {"id": <same>, "result": <json>, "error": "<text>"} a value and an error
//                   {"event": "<name>", "data": <json>}                 to every connected page
//
// Calls run on worker threads, several at once, and are answered in the order they finish.
// A message without a numeric id is dropped (there is nobody to answer); one with an id but a
// malformed method or args is answered with an error.
//
// SECURITY: the server listens on 127.0.0.1 only. Every request must carry the Host
// "127.0.0.1:<port>" (a page from another site that a DNS name rebinds to loopback carries its
// own host name). The WebSocket upgrade additionally needs the run's token in its query,
// compared in constant time, and the Origin "http://127.0.0.1:<port>" exactly: browsers always
// send Origin on WebSocket upgrades, so a missing one means a non-browser client, which must
// still say where it comes from. Page files need the token too: the first load carries it as
// "?token=", and its answer sets an HttpOnly, SameSite=Strict cookie so the page's own relative
// loads (scripts, styles, pictures) pass. Browsers send a cookie of 127.0.0.1 to every port of
// that address, so a server another local user runs on 127.0.0.1 receives it: its value is
// therefore a second random key of this run, never the token, and it opens page files only
// (public anyway: they are in the program). The calls, which do matter, need the query token
// and the exact origin; the answers forbid framing and cross-origin reads, so another origin
// never sees the page's address (which holds the token).
// Limits: request headers 8 KiB, no request bodies, an incoming socket message at most
// MaxMessageBytes (the connection is closed with code 1009 past it), MaxConnections open
// connections of the page (those that showed the token or the page cookie), MaxUntrusted
// others, each cut after UntrustedTimeout unless it shows them (the oldest is cut at once when
// a new one would be one too many), MaxCalls calls in flight (more are answered with an error
// at once), and MaxPendingOutput bytes queued for one slow page (past it that page is
// disconnected; it reconnects and re-reads the state).
//
// Thread safety: Bind, Emit, URL, Token, Port, Connections and Close may be called from any
// thread. Handlers run on worker threads and may call Emit. Close waits for running handlers
// to return, so a handler must not wait for Close.
#pragma once

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/logger.h"
#include "internal/shell/files.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vb::shell {

// A bound method's answer: a value, an error text, or both (the controller's methods return
// the fresh state beside their error). The answer has "result" unless it is an error with a
// null value, and "error" when error is set and not empty.
struct Reply {
  nlohmann::ordered_json result;
  std::optional<std::string> error;

  static Reply Ok(nlohmann::ordered_json v) { return Reply{std::move(v), std::nullopt}; }
  static Reply Fail(std::string text) { return Reply{nullptr, std::move(text)}; }
  // A value and an error; an empty error (or no error) means success.
  static Reply With(nlohmann::ordered_json v, const core::Error& err) {
    Reply r{std::move(v), std::nullopt};
    if (err) r.error = err.text();
    return r;
  }
};

// A bound method. `args` is the JSON array the page sent (possibly empty).
using Handler = std::function<Reply(const nlohmann::json& args)>;

struct BridgeOptions {
  PageFiles Files;
  // 0 picks a free port.
  uint16_t Port = 0;
  // Empty: 32 random bytes as hex. Tests may fix it.
  std::string Token;
  // 8 MiB: a 5 MB picture for the support chat travels as a base64 data URL (~6.7 MB).
  size_t MaxMessageBytes = 8u << 20;
  // The page's own connections: page loads and sockets that showed the token or the page
  // cookie. Nobody without them can take one of these.
  size_t MaxConnections = 32;
  // Connections that have not shown either yet. A browser sends its request the moment it
  // connects, so a connection that has not done so by UntrustedTimeout is not the page's.
  size_t MaxUntrusted = 64;
  core::Duration UntrustedTimeout = std::chrono::seconds(3);
  size_t MaxCalls = 64;
  // Worker threads are started as calls need them, up to this many; one slow call therefore
  // holds back nothing while fewer than MaxWorkers calls are slow at once.
  size_t MaxWorkers = 16;
  size_t MaxPendingOutput = 64u << 20;
};

struct BridgeImpl;

class Bridge {
 public:
  Bridge(BridgeOptions opts, core::Logger log);
  ~Bridge();  // Close()
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Registers (or replaces) a bound method. Allowed before and after Listen.
  void Bind(std::string name, Handler h);

  // Opens the listener on 127.0.0.1 and starts serving. Once only.
  [[nodiscard]] core::Error Listen();

  // Sends {"event": event, "data": data} to every connected page. Before Listen, after Close
  // and with no page connected it does nothing.
  void Emit(std::string_view event, const nlohmann::ordered_json& data);

  // "http://127.0.0.1:<port>/?token=<hex>", valid after Listen.
  std::string URL() const;
  // "http://127.0.0.1:<port>"
  std::string Origin() const;
  uint16_t Port() const;
  const std::string& Token() const;
  // Open WebSocket connections (pages).
  size_t Connections() const;

  // Stops accepting, closes every connection, waits for running handlers and joins every
  // thread. Calls queued but not started are dropped. Idempotent.
  void Close();

 private:
  std::unique_ptr<BridgeImpl> impl_;
};

}  // namespace vb::shell
