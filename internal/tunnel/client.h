// Client: the tunnel to one exit relay over 1 to 255 parallel UDP paths (direct or through
// forwarders). Each outgoing datagram is sealed once and written to the paths that the sending
// mode picks; each path's receive thread opens, de-duplicates and delivers replies. Paths are
// probed with pings; RTT, loss and liveness drive the choice of paths and the statistics.
//
//   tunnel::Config cfg;
//   cfg.Credentials.PSK = psk; cfg.Mode = tunnel::ModeBest; cfg.Paths = server.Paths();
//   cfg.OnData = [&](const protocol::Flow& f, protocol::View payload) { inject(f, payload); };
//   auto c = tunnel::Client::New(std::move(cfg));     // sockets open, nothing sent yet
//   std::jthread t([&] { (*c)->Run(ctx); });          // until ctx ends or Close
//   (*c)->Send(flow, payload);                         // from any thread
//
// Modes: "duplicate" (the default) sends to every live path whose RTT is within 40 ms of the
// fastest; "best" to the fastest live path only; with no live path, to all paths. A path is live
// while its last pong is younger than three ping intervals.
//
// Stranded: no path has answered (pong or data) for DeadAfter; OnStranded tells when that
// starts and ends (see stranded.h for the rules that keep a flaky exit from flapping it).
//
// Thread safety: Send, SetCredentials, Close, Counters, RemoteAddrs and Stats may be called from
// any thread at any time (Stats also before Run and after Close). Send takes no lock and
// allocates nothing per datagram: it reuses buffers of the calling thread. Run is called once.
//
// Buffers: the payload given to Send is read during the call only. OnData runs on the receive
// thread of the path that delivered the datagram (several paths may call it at once); the
// payload it gets is valid only until it returns.
//
// After Close (or the end of Run), sockets are shut down: Send fails with net::udp::ErrClosed and
// receive threads end. Descriptors are closed when the Client is destroyed, after its threads
// have been joined.
#pragma once

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/logger.h"
#include "internal/net/addr.h"
#include "internal/net/conn.h"
#include "internal/protocol/codec.h"
#include "internal/protocol/credentials.h"
#include "internal/protocol/data.h"
#include "internal/protocol/window.h"
#include "internal/tunnel/path_config.h"
#include "internal/tunnel/stranded.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace vb::tunnel {

// "нужно от 1 до 255 путей"
extern const core::Error ErrPathCount;

using DataFunc = std::function<void(const protocol::Flow&, protocol::View)>;

struct Config {
  protocol::Credentials Credentials;  // its PSK is used when it carries no ticket
  tunnel::Mode Mode = ModeDuplicate;
  std::vector<PathConfig> Paths;             // 1..255, in priority order
  std::chrono::nanoseconds PingInterval{0};  // 0: one second
  std::optional<core::Logger> Logger;        // none: discard (the client logs nothing itself)
  DataFunc OnData;                           // may be empty
  const core::Clock* Clock = nullptr;        // none: the system clock (tests pass a FakeClock)
  // SO_MARK for every path socket and stream connection; 0: none. Capture passes its driver's
  // bypass mark so the tunnel's own packets are never diverted back into it.
  uint32_t Mark = 0;
  // No answer on any path for this long strands the tunnel; 0: three seconds.
  std::chrono::nanoseconds DeadAfter{0};
  // Called when the tunnel becomes stranded (true, lasted 0) and when that ends (false, with how
  // long it lasted). Runs on the timer thread or a receive thread, under no lock of the client;
  // it must not block.
  std::function<void(bool stranded, std::chrono::nanoseconds lasted)> OnStranded;
};

struct path;

class Client {
 public:
  static core::Result<std::unique_ptr<Client>> New(Config cfg);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs the receive threads and the ping and ticket timers until ctx ends or Close is called,
  // then closes the client and waits for its threads. Returns no error; a second call fails.
  core::Error Run(const core::Context& ctx);

  // Seals one data datagram and writes it to the paths pickPaths chooses. Succeeds when at
  // least one write did; otherwise returns the first write error.
  core::Error Send(const protocol::Flow& f, protocol::View payload);

  // Switches to new credentials; replies under the previous key stay accepted until the next
  // change. Sends the ticket at once in ticket mode. On error nothing changes.
  core::Error SetCredentials(const protocol::Credentials& c);

  // Shuts the path sockets down and ends Run. Idempotent, any thread.
  void Close();

  // (sent data datagrams, received data datagrams).
  std::pair<uint64_t, uint64_t> Counters() const;
  // Datagrams of this session that the replay window refused: mostly the extra copies of the
  // "duplicate" mode.
  uint64_t Replays() const { return replays_.load(std::memory_order_relaxed); }
  // Each path's relay endpoint, in path order.
  std::vector<net::AddrPort> RemoteAddrs() const;
  // Per-path RTT, loss and liveness, in path order.
  std::vector<PathStats> Stats() const;
  // No path has answered for DeadAfter (and the answers have not come back to end it).
  bool Stranded() const { return stranded_.load(std::memory_order_relaxed); }

  // An encrypted stream to dst through the exit, over the best path that completes the
  // handshake (paths tried in streamOrder, each within StreamAttemptLimit). The connect request
  // is already sent; a refusal surfaces on the first Read as a protocol::ConnectError. The
  // error of a total failure lists every attempt, one line per path, in the order tried.
  core::Result<std::unique_ptr<net::Conn>> DialStream(const core::Context& ctx,
                                                      const net::AddrPort& dst);
  // Live paths by RTT, then the others in configured order (indices into the path list).
  std::vector<size_t> streamOrder(int64_t now) const;
  // How long one attempt may take; tests shorten it.
  void SetStreamAttemptLimit(std::chrono::nanoseconds d) { attemptLimit_ = d; }

 private:
  explicit Client(Config cfg);

  // Nanoseconds since creation plus one, so that 0 always means "never".
  int64_t mono() const;
  bool alive(const path& p, int64_t now) const;
  // Indices of the paths to send to at `now`, written to out; returns how many.
  size_t pickPaths(int64_t now, std::span<uint8_t, 255> out) const;
  // A copy of the credentials in force (tickets, and streams over the same paths).
  protocol::Credentials credentials() const;

  core::Result<std::unique_ptr<net::Conn>> dialStream(const core::Context& ctx, const path& p,
                                                      const net::AddrPort& dst);
  void readLoop(size_t i);
  void handleDatagram(protocol::View d, protocol::Bytes& plain);
  void handlePong(protocol::View payload);
  void pingAll(protocol::Bytes& buf);
  void sendTicket();
  // An answer arrived (a pong, or game data). Cheap while not stranded: one atomic store.
  void noteAnswer(bool data);
  // The timer's look at the silence; returns when it must look next (0: at the next ping).
  int64_t checkStrand();
  void reportStrand(StrandWatch::Change c, int64_t lasted);
  uint64_t nextSeq() { return seq_.fetch_add(1, std::memory_order_relaxed) + 1; }

  // cur/prev are plain atomic pointers so the per-datagram path takes no lock and touches no
  // reference count. A replaced codec is kept in codecs_ until a moment when no reader is
  // inside a codecReader section; reclaimCodecsLocked frees it then.
  class codecReader;
  void reclaimCodecsLocked();

  Config cfg_;
  bool best_ = false;
  int64_t interval_ = 0;  // ns
  const core::Clock* clock_;
  core::TimePoint start_;
  uint64_t session_ = 0;

  std::atomic<const protocol::Codec*> cur_{nullptr};
  std::atomic<const protocol::Codec*> prev_{nullptr};
  mutable std::atomic<uint64_t> codecReaders_{0};

  mutable std::mutex credMu;
  protocol::Credentials cred_;                            // guarded by credMu
  std::vector<std::unique_ptr<protocol::Codec>> codecs_;  // guarded by credMu

  std::atomic<uint64_t> seq_{0};
  protocol::Window window_;
  std::vector<std::unique_ptr<path>> paths_;  // fixed after New

  std::atomic<uint64_t> txPackets_{0};
  std::atomic<uint64_t> rxPackets_{0};
  std::atomic<uint64_t> replays_{0};

  // While not stranded, answers only move lastAnswer_ and the timer folds it into watch_; while
  // stranded every answer goes to watch_ under watchMu, so game data ends the stranding at once.
  std::atomic<int64_t> lastAnswer_{0};
  std::atomic<bool> stranded_{false};
  std::mutex watchMu;
  std::optional<StrandWatch> watch_;  // guarded by watchMu; made by Run

  std::atomic<bool> closed_{false};
  std::atomic<bool> ran_{false};
  std::chrono::nanoseconds attemptLimit_{std::chrono::seconds(5)};  // set before use
  core::Context life_;  // cancelled by Close; Run's timers sleep on it
  core::CancelFunc lifeCancel_;
  std::vector<std::jthread> readers_;  // declared after paths_: joined before sockets close
};

}  // namespace vb::tunnel
