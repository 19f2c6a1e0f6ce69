// Server: the backend's HTTP(S) front — connections, limits, routing and graceful stop.
//
// One I/O thread does all socket work (reads, TLS, writes) with deadlines; handlers run on a
// small pool of worker threads, so a slow handler (an Argon2id hash takes ~100 ms) never
// stalls other connections. Handlers see plain Request/Response values; nothing of Beast leaks
// out of server.cpp.
//
//   Router r;
//   r.Handle("GET", "/api/me", [&](const Request& q) { return Response::Json(200, {...}); });
//   auto srv = Server::Start(opts, std::move(r), log);   // (*srv)->Addr() is "127.0.0.1:8443"
//   (*srv)->Shutdown(5s);
//
// Limits (ServerOptions): request headers 8 KiB; bodies MaxBodyBytes (413 past it); a request
// must arrive whole within HeaderTimeout of its first byte being awaited (a slow-loris client is
// cut off), a kept-alive connection is closed after IdleTimeout without a request; at most
// MaxConnections are open (more are closed at once). Shutdown stops accepting, lets requests in
// progress finish and answer (up to the grace time), closes idle connections and joins every
// thread; handlers are never cut off halfway, so their database writes are whole.
// Thread safety: Addr and Shutdown may be called from any thread; handlers run concurrently.
#pragma once

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/logger.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vb::backend {

struct Request {
  std::string Method;
  std::string Target;  // as sent: path and query
  std::string Path;
  std::string Query;  // without '?'
  // Header names in lower case; the last value of a repeated header.
  std::map<std::string, std::string> Headers;
  std::string Body;
  // The client's address: the peer, or with BehindProxy from a loopback peer, the address that
  // the proxy appended to X-Forwarded-For.
  std::string ClientIP;
  // True once the client has closed its connection (a long wait may skip work nobody reads);
  // empty outside a server.
  std::function<bool()> ClientGone;

  std::string Header(const std::string& lowerName) const {
    auto it = Headers.find(lowerName);
    return it == Headers.end() ? std::string() : it->second;
  }
  // The first value of a query key, URL-decoded; empty when absent (core::QueryFirst).
  std::string QueryValue(const std::string& key) const;
};

struct Response {
  int Status = 200;
  std::string ContentType = "application/json";
  std::string Body;
  // Extra headers (Location, Set-Cookie), sent in this order; names and values come from our
  // own handlers, never straight from a request.
  std::vector<std::pair<std::string, std::string>> Headers;

  static Response Json(int status, const nlohmann::ordered_json& j) {
    return Response{status, "application/json", j.dump(), {}};
  }
  static Response Html(int status, std::string page) {
    return Response{status, "text/html; charset=utf-8", std::move(page), {}};
  }
  // 302 to `url`; the browser follows it.
  static Response Redirect(const std::string& url) {
    return Response{302, "text/plain; charset=utf-8", "", {{"Location", url}}};
  }
  // A refusal the client shows as it is: {"error": sentence, "code": reason}.
  static Response Error(int status, const std::string& code, const std::string& sentence) {
    nlohmann::ordered_json j;
    j["error"] = sentence;
    j["code"] = code;
    return Json(status, j);
  }
};

using HandlerFunc = std::function<Response(const Request&)>;

// One whole request from raw bytes, with the server's own parser and limits (ClientIP left
// empty). The server reads from sockets; this is for checking the parser on its own (fuzzing).
core::Result<Request> ParseRequest(std::string_view raw, size_t maxBodyBytes);

// Maps method and exact path (or a path prefix) to a handler. An unknown path answers 404, a
// known path with another method 405.
class Router {
 public:
  void Handle(const std::string& method, const std::string& path, HandlerFunc h);
  // Paths that begin with prefix, when no exact path matched; the longest prefix wins.
  void HandlePrefix(const std::string& method, const std::string& prefix, HandlerFunc h);
  Response Serve(const Request& r) const;

 private:
  std::map<std::pair<std::string, std::string>, HandlerFunc> exact_;
  std::map<std::pair<std::string, std::string>, HandlerFunc> prefix_;
};

struct ServerOptions {
  std::string Listen = "127.0.0.1:0";  // HOST:PORT; port 0 picks a free one
  std::string TlsCert;                 // PEM files; both empty serves plain HTTP
  std::string TlsKey;
  bool BehindProxy = false;
  size_t MaxBodyBytes = 64 * 1024;
  std::chrono::milliseconds HeaderTimeout{10000};
  std::chrono::milliseconds IdleTimeout{60000};
  size_t MaxConnections = 1024;
  // Open connections from one client address (a proxy's own loopback peer is not counted when
  // BehindProxy), so one client's idle sockets cannot fill MaxConnections for everyone.
  size_t MaxConnectionsPerAddr = 64;
  // A new connection must send its first byte (TLS: finish its handshake) within this; the
  // request then has HeaderTimeout. Idle sockets cost a slot only this long.
  std::chrono::milliseconds FirstByteTimeout{3000};
  // Handlers are short (a database call) except password hashing, which waits for its own
  // bounded pool: enough workers that those waits never take them all.
  int Workers = 16;
};

class Server {
 public:
  // Binds and starts serving. Refuses plain HTTP on a non-loopback address unless BehindProxy:
  // passwords and tokens must not cross a network in the clear.
  static core::Result<std::unique_ptr<Server>> Start(ServerOptions opts, Router router,
                                                     core::Logger log);
  virtual ~Server() = default;
  // The bound address, "HOST:PORT" (IPv6 hosts in brackets).
  virtual std::string Addr() const = 0;
  virtual size_t Connections() const = 0;
  // Idempotent; returns when every connection is closed and every thread joined.
  virtual void Shutdown(std::chrono::milliseconds grace) = 0;
};

}  // namespace vb::backend
