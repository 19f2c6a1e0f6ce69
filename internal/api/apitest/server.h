// A scripted backend for tests: an HTTP server on 127.0.0.1 that answers each "METHOD /path"
// from a table and records every request it got.
//
//   apitest::Server srv;
//   srv.On("POST", "/api/ticket", {.Status = 200, .Body = R"({"ticket":"..."})"});
//   auto client = api::Client::New(srv.URL(), {});
//   ... srv.Requests()[0].Header("authorization") ...
//
// Unknown paths get 404 with an empty body. A reply marked Hang is never sent: the connection
// waits until the server stops (to test time limits and cancellation of the caller).
// Thread safety: every method may be called from any thread; the server answers each
// connection on its own thread and keeps connections open between requests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vb::api::apitest {

struct Request {
  std::string Method;
  std::string Target;  // path and query as sent
  std::string Body;
  std::map<std::string, std::string> Headers;  // names lower-cased
  bool Has(const std::string& lowerName) const { return Headers.count(lowerName) != 0; }
  std::string Header(const std::string& lowerName) const {
    auto it = Headers.find(lowerName);
    return it == Headers.end() ? std::string() : it->second;
  }
};

struct Reply {
  int Status = 200;
  std::string Body;
  std::string ContentType = "application/json";
  bool Hang = false;
};

using Handler = std::function<Reply(const Request&)>;

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Replaces the answer for `method` and the path (the target without its query).
  void On(const std::string& method, const std::string& path, Reply r);
  void On(const std::string& method, const std::string& path, Handler h);

  std::string URL() const;  // "http://127.0.0.1:PORT"
  uint16_t Port() const { return port_; }
  std::vector<Request> Requests() const;
  // Requests to one path, in arrival order.
  std::vector<Request> Requests(const std::string& method, const std::string& path) const;
  int Connections() const { return connections_.load(); }

  // Closes the listener and every connection and joins their threads. Idempotent.
  void Stop();

 private:
  struct Conn;
  void acceptLoop();
  void serve(const std::shared_ptr<Conn>& c);
  Reply answer(const Request& r);

  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;                   // guarded by mu_
  std::map<std::string, Handler> routes_;   // guarded by mu_
  std::vector<Request> requests_;           // guarded by mu_
  std::list<std::shared_ptr<Conn>> conns_;  // guarded by mu_
  std::list<std::jthread> threads_;         // guarded by mu_
  std::jthread acceptor_;
};

}  // namespace vb::api::apitest
