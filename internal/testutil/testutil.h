// Helpers for tests only, one home for what many tests need: waiting until another thread has
// done something, a scratch folder, a command line for an option parser, a connected loopback
// TCP pair, and a server (a relay, a test peer) run on a thread of its own.
//
//   testutil::ScratchDir dir("vb-settings");           // /tmp/vb-settings-XXXXXX, 0700
//   auto path = dir / "settings.json";                   // all inside goes with the folder
//   ASSERT_TRUE(testutil::Eventually([&] { return relay.S().Sessions == 1; }));
//   static testutil::Argv argv;                          // parsed options may keep views of it
//   argv = testutil::Argv("vorna-exit", {"--listen", "127.0.0.1:0"});
//   auto o = ParseOptions(argv.Count(), argv.Data());
//   auto [client, server] = *testutil::LoopbackPair();   // Result: a dial and its accept
//   testutil::Runner<relay::UDPRelay> r(std::move(*relay));  // Run(ctx) until r is destroyed
//
// Nothing here decides a test by timing: Eventually's limit only stops a broken test from
// hanging, every caller expects the condition to come.
//
// Thread safety: Eventually may be called from any thread (its condition is the caller's
// business); the classes are used by one thread, the one that made them. Runner's server runs
// on its own thread; the server's own contract says what may be called meanwhile.
// Ownership: ScratchDir owns its folder, Argv its words, Runner its server and thread; each
// releases them when destroyed.
#pragma once

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/net/tcp.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vb::testutil {

// Polls cond until it holds (true) or `limit` has passed (false; cond is asked once more at
// the end). Polls often at first, then every 10 ms.
bool Eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::seconds(5));

// A fresh folder /tmp/<prefix>-XXXXXX (mode 0700, $TMPDIR honoured), removed with everything in
// it when destroyed. Throws when no folder can be made: the test fails, it cannot go on.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix = "vb-test");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string operator/(std::string_view name) const;
  // Leaves the folder in place when destroyed (logs to read after a failed run).
  void Keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

// The argc/argv a program's option parser gets: the program's name, then the words, each
// NUL-terminated, then a null pointer. The pointers stay valid while the Argv lives and is not
// assigned again.
class Argv {
 public:
  Argv() = default;
  Argv(std::string_view program, std::vector<std::string> args);

  int Count() const { return static_cast<int>(words_.size()); }
  char** Data();

 private:
  std::vector<std::string> words_;
  std::vector<char*> ptrs_;
};

// A TCP connection over loopback and the listener's side of it: {dialed, accepted}. `local`
// binds the dialing side's address (any loopback address when unset).
core::Result<std::pair<std::unique_ptr<net::TCPConn>, std::unique_ptr<net::TCPConn>>> LoopbackPair(
    net::Addr local = {});

// A TCP socket to 127.0.0.1:port whose reads give up after 10 s, so a server that never answers
// fails the test instead of hanging it; -1 when nothing listens. The caller closes it.
int DialLoopback(uint16_t port);
// Everything the peer sends until it closes the connection (or a read gives up).
std::string ReadAll(int fd);

// One HTTP GET to 127.0.0.1:port with "Connection: close", as a browser sends it; Status 0
// when nothing listens.
struct HTTPAnswer {
  int Status = 0;
  std::string ContentType, Body;
};
HTTPAnswer LoopbackGet(uint16_t port, const std::string& target);

// Runs server->Run(ctx) on a thread of its own until Stop or destruction, which cancel the
// context and join. Server is anything with Run(const core::Context&) (a relay, a test peer);
// what Run returned (when it returns an error) is RunErr() after Stop.
template <class Server>
class Runner {
 public:
  explicit Runner(std::unique_ptr<Server> server) : server_(std::move(server)) {
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    cancel_ = cancel;
    th_ = std::jthread([this, ctx = ctx] {
      if constexpr (std::is_void_v<decltype(server_->Run(ctx))>) {
        server_->Run(ctx);
      } else {
        runErr_ = server_->Run(ctx);
      }
    });
  }
  ~Runner() { Stop(); }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  void Stop() {
    cancel_();
    if (th_.joinable()) th_.join();
  }
  Server& operator*() const { return *server_; }
  Server* operator->() const { return server_.get(); }
  // Valid after Stop.
  const core::Error& RunErr() const { return runErr_; }

 private:
  std::unique_ptr<Server> server_;
  core::CancelFunc cancel_;
  core::Error runErr_;
  std::jthread th_;  // last: joined before the members it uses go
};

}  // namespace vb::testutil
