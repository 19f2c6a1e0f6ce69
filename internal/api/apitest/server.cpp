/*
 * Runs a loopback HTTP server for tests, with one thread accepting and a further thread per
 * connection. A connection thread reads a request, has it recorded and matched to a route, writes
 * the reply and loops while the client keeps the connection alive. One mutex guards the routes,
 * the recorded requests and the connection list, and it is released before a handler runs or a
 * reply is written.
 */
#include "internal/api/apitest/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <stdexcept>

namespace vb::api::apitest {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;

struct Server::Conn {
  int fd = -1;
};

Server::Server() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("apitest: socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // The port in sa is still 0, so the kernel picks a free one and getsockname reads it back.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("apitest: listen");
  }
  port_ = ntohs(sa.sin_port);
  acceptor_ = std::jthread([this] { acceptLoop(); });
}

Server::~Server() { Stop(); }

void Server::Stop() {
  std::list<std::jthread> threads;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    // Wakes the blocked accept and reads; each fd is closed by the thread that uses it.
    ::shutdown(listenFd_, SHUT_RDWR);
    for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
  }
  cv_.notify_all();
  // The acceptor goes first because it alone adds to threads_; after this join the list is
  // complete. The swap then lets the joins run without mu_, which serve needs to finish.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lk(mu_);
    threads.swap(threads_);
  }
  threads.clear();  // joins
  ::close(listenFd_);
}

void Server::On(const std::string& method, const std::string& path, Reply r) {
  On(method, path, Handler([r](const Request&) { return r; }));
}

void Server::On(const std::string& method, const std::string& path, Handler h) {
  std::lock_guard lk(mu_);
  routes_[method + " " + path] = std::move(h);
}

std::string Server::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<Request> Server::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<Request> Server::Requests(const std::string& method, const std::string& path) const {
  std::vector<Request> out;
  // Works on a snapshot, so mu_ is not held while filtering.
  for (auto& r : Requests()) {
    if (r.Method == method && r.Target.substr(0, r.Target.find('?')) == path) out.push_back(r);
  }
  return out;
}

void Server::acceptLoop() {
  while (true) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lk(mu_);
    // A connection can be accepted while Stop runs. Under mu_, either Stop finds it in conns_ or
    // this check sees the flag.
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++connections_;
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    conns_.push_back(c);
    threads_.emplace_back([this, c] { serve(c); });
  }
}

Reply Server::answer(const Request& r) {
  Handler h;
  {
    std::lock_guard lk(mu_);
    // Recorded before the lookup, so requests that get 404 are kept too.
    requests_.push_back(r);
    // The query is cut off: "GET /a?x=1" looks up "GET /a".
    auto it = routes_.find(r.Method + " " + r.Target.substr(0, r.Target.find('?')));
    if (it == routes_.end()) return Reply{.Status = 404, .Body = "", .ContentType = "text/plain"};
    h = it->second;
  }
  // Runs on a copy without mu_, so a handler may itself call On or Requests.
  return h(r);
}

void Server::serve(const std::shared_ptr<Conn>& c) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  beast::error_code ec;
  sock.assign(asio::ip::tcp::v4(), c->fd, ec);
  // Outlives each parser because a read may already hold the start of the next request.
  beast::flat_buffer buf;
  while (!ec) {
    http::request_parser<http::string_body> p;
    // A body over 16 MiB fails the read and ends the connection without a reply.
    p.body_limit(16 << 20);
    http::read(sock, buf, p, ec);
    if (ec) break;
    auto& req = p.get();
    Request r;
    r.Method = std::string(req.method_string());
    r.Target = std::string(req.target());
    r.Body = req.body();
    for (auto& f : req) {
      std::string name(f.name_string());
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // When a header repeats, the last value wins.
      r.Headers[name] = std::string(f.value());
    }
    Reply rep = answer(r);
    if (rep.Hang) {
      std::unique_lock lk(mu_);
      // Waiting releases mu_, so other connections are still answered.
      cv_.wait(lk, [&] { return stopping_; });
      break;
    }
    http::response<http::string_body> res{static_cast<http::status>(rep.Status), req.version()};
    res.set(http::field::content_type, rep.ContentType);
    res.keep_alive(req.keep_alive());
    res.body() = rep.Body;
    res.prepare_payload();
    http::write(sock, res, ec);
    if (!req.keep_alive()) break;
  }
  {
    std::lock_guard lk(mu_);
    conns_.remove(c);
  }
  sock.close(ec);  // closes c->fd, now that nobody can shut it down any more
}

}  // namespace vb::api::apitest
