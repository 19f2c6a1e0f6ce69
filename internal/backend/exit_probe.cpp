/*
 * Runs a background loop that checks in rounds which exits answer. Each round gives every exit it
 * can reach its own socket, key and session, sends a ticket and a ping, then polls all the sockets
 * together until the pongs are in, the wait runs out or a stop is requested. Answers go to the
 * shared RouteTable as they arrive, while changes between rounds are logged at the end. Only the
 * round counter is shared with callers, under the mutex.
 */
#include "internal/backend/exit_probe.h"

#include "internal/core/rand.h"
#include "internal/net/udp.h"
#include "internal/protocol/codec.h"

#include <poll.h>

#include <map>
#include <optional>

namespace vb::backend {

namespace {

// One exit of a round: the socket its pong comes back on and what opens it.
struct target {
  std::string exit;
  net::udp::Socket sock;
  protocol::Codec codec;
  uint64_t session = 0;
  bool answered = false;
};

}  // namespace

ExitProbe::ExitProbe(ExitProbeOptions opts) : opts_(std::move(opts)) {
  // Started in the body, once the options, mutex and condition variable that run() uses are all
  // built.
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

ExitProbe::~ExitProbe() { Stop(); }

void ExitProbe::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  cv_.notify_all();
  thread_.join();
}

uint64_t ExitProbe::Rounds() const {
  std::lock_guard lk(mu_);
  return rounds_;
}

int64_t ExitProbe::now() const {
  if (opts_.Now) return opts_.Now();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void ExitProbe::run(std::stop_token st) {
  while (!st.stop_requested()) {
    // Taken before the round, so the round's own time counts towards the period: with 30 s and a 3
    // s wait, the pause is about 27 s. A round longer than the period is followed by the next at
    // once.
    const auto next = std::chrono::steady_clock::now() + opts_.Every;
    round(st);
    std::unique_lock lk(mu_);
    ++rounds_;
    // The predicate is never true, so only the deadline or a stop request ends this wait.
    cv_.wait_until(lk, st, next, [] { return false; });
  }
}

void ExitProbe::round(std::stop_token st) {
  std::vector<target> targets;
  // Exits judge tickets by their own clocks, so the ticket carries real time.
  const auto issued =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  for (const auto& exit : opts_.Routes->Exits()) {
    auto remote = net::udp::Resolve4(exit);
    if (!remote) {
      opts_.Log.Debug("проверка выхода: адрес не найден",
                      {{"exit", exit}, {"err", remote.error()}});
      continue;
    }
    auto sock = net::udp::Socket::Dial(*remote, std::nullopt);
    if (!sock) {
      opts_.Log.Warn("проверка выхода: нет сокета", {{"exit", exit}, {"err", sock.error()}});
      continue;
    }
    // A ticket of our own for each exit and round, alive a little longer than a round.
    ticket::Ticket t;
    t.UserID = ProbeUserID;
    t.Issued = issued;
    // The default 30 s period gives a ticket 90 s of life. A period under a second is cut to 0 by
    // the cast, which leaves 60 s.
    t.Expires = t.Issued + std::chrono::duration_cast<std::chrono::seconds>(opts_.Every) +
                std::chrono::seconds(60);
    core::RandBytes(t.Key);
    auto codec = protocol::NewCodecKey(t.Key);
    if (!codec) continue;
    const ticket::Sealed sealed = opts_.Keyring->Seal(t);
    const uint64_t session = core::RandU64();
    protocol::Bytes dg;
    codec->SealTicket(dg, {0, session, 1}, sealed);
    (void)sock->Send(dg);
    dg.clear();
    codec->Seal(dg, {protocol::TypePing, session, 2}, protocol::Bytes(9, 0));
    (void)sock->Send(dg);
    targets.push_back({exit, std::move(*sock), std::move(*codec), session, false});
  }

  // One deadline for all exits, counted from the last send, so a silent exit does not add its own
  // wait to the round.
  const auto until = std::chrono::steady_clock::now() + opts_.Wait;
  size_t waiting = targets.size();
  std::vector<pollfd> fds;
  protocol::Bytes buf(65536), plain;
  while (waiting > 0 && !st.stop_requested() && std::chrono::steady_clock::now() < until) {
    fds.clear();
    // poll skips negative descriptors, so an answered exit keeps its slot and fds[i] still matches
    // targets[i].
    for (const auto& t : targets) fds.push_back({t.answered ? -1 : t.sock.Fd(), POLLIN, 0});
    // The 50 ms limit bounds how long a stop request or the deadline can go unnoticed.
    if (poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (size_t i = 0; i < targets.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      target& t = targets[i];
      // The previous datagram shrank the buffer to its own length, so it is restored to full size
      // before each receive.
      buf.resize(65536);
      ssize_t n = t.sock.Recv(buf);
      if (n <= 0) continue;
      buf.resize(size_t(n));
      plain.clear();
      auto h = t.codec.Open(plain, buf);
      if (h && h->type == protocol::TypePong && h->session == t.session && !t.answered) {
        t.answered = true;
        --waiting;
        opts_.Routes->MarkAnswered(t.exit, now());
      }
    }
  }
  // The operator hears of an exit when it stops or starts answering, not every round.
  for (const auto& t : targets) {
    // A new exit is stored with the opposite of its result, so its first round always differs and
    // is logged. After that, equal results are skipped.
    auto [it, first] = answering_.try_emplace(t.exit, !t.answered);
    if (it->second == t.answered) continue;
    it->second = t.answered;
    if (t.answered) {
      opts_.Log.Info("выход отвечает", {{"exit", t.exit}});
    } else {
      opts_.Log.Warn("выход не ответил на проверку", {{"exit", t.exit}});
    }
  }
}

}  // namespace vb::backend
