#include "internal/capture/capturer.h"

#include "internal/capture/dns.h"
#include "internal/capture/firewall.h"
#include "internal/capture/packet.h"

#include <fmt/format.h>
#include <unistd.h>

namespace vb::capture {

const core::Error ErrNotElevated =
    core::Error::New("нужны права на перехват пакетов (CAP_NET_ADMIN и CAP_NET_RAW)");
const core::Error ErrNeedStreams = core::Error::New("для перехвата TCP нужен Streams");

namespace {

using namespace std::chrono_literals;

constexpr auto kGameRecheck = 30s;  // a game port keeps its decision this long
constexpr auto kOtherRecheck = 2s;  // a port found not to be a game's is asked again sooner
// How often the owner thread meets new processes when no port asks it to: their paths are then
// read before their first packet comes.
constexpr auto kProcessSweep = 1s;
constexpr auto kDNSWaitLimit = 3s;  // a resolver silent this long is bypassed
constexpr auto kDNSBypass = 30s;
constexpr auto kDNSEntryLife = 10s;
constexpr size_t kBufSize = 65535;
// A game between matches sends nothing; the CPU may sleep again this long after its last packet.
constexpr auto kAwakeIdle = 2s;
// Packets of new ports waiting for their decisions, all ports together: a look-up takes well
// under a millisecond, so only a hung one fills this; past it a new port's packet is dropped
// rather than memory grown without end.
constexpr size_t kHeldLimit = 1024;

bool inAny(const std::vector<net::Prefix>& ps, const net::Addr& a) {
  for (const auto& p : ps) {
    if (p.Contains(a)) return true;
  }
  return false;
}

}  // namespace

Capturer::Capturer(CaptureConfig cfg)
    : cfg_(std::move(cfg)),
      driver_(cfg_.Driver ? cfg_.Driver : &windivert::SystemDriver()),
      clock_(cfg_.Clock ? cfg_.Clock : &core::SystemClock()),
      log_(cfg_.Logger ? *cfg_.Logger : core::DefaultLogger()),
      self_(cfg_.SelfPID ? cfg_.SelfPID : static_cast<uint32_t>(getpid())),
      dnsOn_(cfg_.DNS.addr.IsValid()),
      awake_(cfg_.KeepAwake, kAwakeIdle),
      owners_(cfg_.Sockets ? *cfg_.Sockets : SystemSockets(), self_) {
  procs_ = std::make_shared<const NameSet>(lowerSet(cfg_.Processes));
  tcpProcs_ = std::make_shared<const NameSet>(lowerSet(cfg_.TCPProcesses));
  RedirectConfig rc;
  rc.Driver = driver_;
  rc.Clock = clock_;
  rc.Logger = log_;
  rc.Streams = cfg_.Streams;
  rc.Exclude = cfg_.Exclude;
  rc.Priority = cfg_.Priority;
  rc.IsGame = [this](const net::AddrPort& local, const net::AddrPort& remote) {
    return isGameTCP(local, remote);
  };
  rc.AllowProxyInFirewall =
      cfg_.AllowProxyInFirewall ? cfg_.AllowProxyInFirewall : allowProxyInFirewall;
  rc.RemoveProxyFromFirewall =
      cfg_.RemoveProxyFromFirewall ? cfg_.RemoveProxyFromFirewall : removeProxyFromFirewall;
  rc.ResetGrace = cfg_.TCPResetGrace;
  tcp_ = std::make_unique<TCPRedirect>(std::move(rc));
}

core::Result<std::unique_ptr<Capturer>> Capturer::New(CaptureConfig cfg) {
  windivert::Driver& drv = cfg.Driver ? *cfg.Driver : windivert::SystemDriver();
  if (drv.CheckElevated()) return core::Fail(ErrNotElevated);
  if (!cfg.TCPProcesses.empty() && !cfg.Streams) return core::Fail(ErrNeedStreams);
  bool dnsOn = cfg.DNS.addr.IsValid();
  std::string uf = udpFilter(dnsOn, cfg.Exclude);
  std::string tf = tcpFilter(cfg.Exclude);
  if (auto e = windivert::CheckFilter(uf, windivert::LayerNetwork)) return core::Fail(e);
  if (auto e = windivert::CheckFilter(tf, windivert::LayerNetwork)) return core::Fail(e);
  auto h = drv.Open(uf, windivert::LayerNetwork, cfg.Priority, windivert::FlagsNone);
  if (!h) return core::Fail(h.error());
  std::unique_ptr<Capturer> c(new Capturer(std::move(cfg)));
  c->udp_ = std::move(*h);
  return c;
}

Capturer::~Capturer() { (void)Close(); }

core::Error Capturer::SetProcesses(const std::vector<std::string>& udp,
                                   const std::vector<std::string>& tcp) {
  if (!tcp.empty() && !cfg_.Streams) return ErrNeedStreams;
  {
    std::lock_guard lk(mu_);
    procs_ = std::make_shared<const NameSet>(lowerSet(udp));
    tcpProcs_ = std::make_shared<const NameSet>(lowerSet(tcp));
    for (auto& [port, e] : ports_) e.checked = core::TimePoint{};
  }
  return syncTCP();
}

core::Error Capturer::Run(const core::Context& ctx, Tunnel& tun) {
  // The callback runs on whichever thread cancels: it only wakes the loop, which then stops
  // TCP redirection itself.
  auto stop = ctx.AfterFunc([this] { (void)udp_->Shutdown(); });
  {
    std::lock_guard lk(mu_);
    runCtx_ = ctx;
  }
  tun_ = &tun;
  rechecker_ = std::jthread([this](std::stop_token st) { recheckLoop(st); });
  awake_.Start();
  if (auto e = syncTCP()) log_.Warn("перехват TCP не запущен", {{"err", e}});

  std::vector<uint8_t> buf(kBufSize);
  windivert::Address addr;
  core::Error result;
  auto running = [this] {
    {
      std::lock_guard lk(runningMu_);
      running_ = true;
    }
    runningCv_.notify_all();
  };
  running();  // the first Recv follows at once
  for (;;) {
    auto n = udp_->Recv(buf, addr);
    if (!n) {
      if (ctx.Done()) break;
      if (windivert::ErrorCode(n.error()) == windivert::ErrInsufficientBuffer) continue;
      result = core::Errorf("приём пакетов: {}", n.error());
      break;
    }
    std::span<uint8_t> pkt(buf.data(), *n);
    if (divert(pkt, addr, tun)) continue;
    if (auto e = udp_->Send(pkt, addr)) {
      log_.Debug("не удалось вернуть пакет в сеть", {{"err", e}});
    }
  }
  tcp_->Stop();
  awake_.Stop();
  rechecker_.request_stop();
  rechecker_.join();
  {
    // The handle is shut: packets still waiting for a decision can no longer go anywhere.
    std::lock_guard lk(mu_);
    for (auto& [port, e] : ports_) {
      e.held.clear();
      e.deciding = false;
    }
    heldCount_ = 0;
  }
  {
    std::lock_guard lk(recheckMu_);
    firsts_.clear();
    recheck_.clear();
  }
  stop.Stop();
  running();  // also when the loop never ran: nobody waits for it any more
  return result;
}

bool Capturer::WaitRunning(std::chrono::milliseconds limit) const {
  std::unique_lock lk(runningMu_);
  return runningCv_.wait_for(lk, limit, [this] { return running_; });
}

bool Capturer::divert(std::span<uint8_t> pkt, const windivert::Address& addr, Tunnel& tun) {
  UDP4 u;
  if (!parseUDP4(pkt, u)) return false;
  if (dnsOn_ && u.dst.port == 53) return divertDNS(u, addr, tun);
  if (!protocol::Routable(u.dst.addr)) return false;
  if (!cfg_.Only.empty() && !inAny(cfg_.Only, u.dst.addr)) return false;
  if (inAny(cfg_.Except, u.dst.addr)) return false;
  switch (judgePort(u.src.port, pkt, u.src.addr, u.dst, addr)) {
    case portVerdict::pass:
      return false;
    case portVerdict::held:
      return true;
    case portVerdict::tunnel:
      break;
  }
  awake_.Touch();
  if (auto e = tun.Send(protocol::Flow{u.dst, u.src.port}, u.payload)) {
    log_.Debug("туннель недоступен", {{"err", e}});
  }
  return true;
}

Capturer::portVerdict Capturer::judgePort(uint16_t port, std::span<const uint8_t> pkt,
                                          const net::Addr& src, const net::AddrPort& dst,
                                          const windivert::Address& addr) {
  core::TimePoint now = clock_->Now();
  bool ask = false, first = false, dropped = false;
  portVerdict v = portVerdict::held;
  core::Error deferErr;
  {
    std::lock_guard lk(mu_);
    auto& e = ports_.try_emplace(port).first->second;
    if (!e.deciding && e.checked != core::TimePoint{}) {
      // A decision that has aged is made again on the owner thread; this packet, and those
      // that follow until the new answer is in, go by the last one.
      if (now - e.checked > (e.game ? kGameRecheck : kOtherRecheck) && !e.rechecking) {
        e.rechecking = true;
        ask = true;
      }
      v = recordLocked(e, src, addr) ? portVerdict::tunnel : portVerdict::pass;
    } else if (heldCount_ >= kHeldLimit) {
      dropped = true;
    } else {
      // A port never seen, or one that SetProcesses left undecided: there is no answer to go
      // by. Its packets wait aside for the owner thread's look-up, so that the packets of the
      // ports already known (the game's) never queue behind another program's new socket.
      first = !e.deciding;
      e.deciding = true;
      e.held.push_back({{pkt.begin(), pkt.end()}, addr});
      ++heldCount_;
      // The handle keeps it too, so that a packet let go still meets the handles after ours (a
      // second exit's, other software's). Under mu_: the owner thread may let it go as soon as
      // it is in `held`.
      deferErr = udp_->Defer(addr);
    }
  }
  if (deferErr) log_.Debug("пакет не отложен", {{"err", deferErr}});
  if (dropped) {
    log_.Debug("пакет нового порта отброшен: слишком много пакетов ждут решения", {{"port", port}});
    return portVerdict::held;
  }
  if (ask || first) {
    {
      std::lock_guard lk(recheckMu_);
      Peers conn{src.As4(), dst.addr.As4(), dst.port};
      if (ask) recheck_[port] = conn;
      if (first) firsts_.push_back({port, conn});
    }
    recheckCv_.notify_one();
  }
  return v;
}

bool Capturer::decideUDP(uint16_t port, core::TimePoint now, ownerIndex::Listing listing,
                         const Peers& conn) {
  std::shared_ptr<const NameSet> procs;
  {
    std::lock_guard lk(mu_);
    procs = procs_;
  }
  core::Result<bool> owned = false;
  bool unsure = false;
  {
    std::lock_guard lk(ownersMu_);
    owned = owners_.Selected(Proto::UDP, port, *procs, conn, listing);
    unsure = owners_.Unsure();
  }
  if (!owned) log_.Warn("не удалось получить таблицу сокетов", {{"err", owned.error()}});
  bool game = owned && *owned;
  std::lock_guard lk(mu_);
  auto& e = ports_.try_emplace(port).first->second;
  if (game != e.game) log_.Info("UDP-порт", {{"port", port}, {"tunneled", game}});
  e.game = game;
  e.rechecking = unsure;
  // A list changed meanwhile leaves the port to be decided anew with the new list.
  e.checked = procs == procs_ ? now : core::TimePoint{};
  if (unsure) {
    std::lock_guard rk(recheckMu_);
    recheck_[port] = conn;
    recheckCv_.notify_one();
  }
  return game;
}

void Capturer::decideHeld(const firstLookUp& l) {
  bool decided = false;
  for (;;) {
    if (!decided) {
      decideUDP(l.port, clock_->Now(), ownerIndex::Listing::Bounded, l.conn);
      decided = true;
    }
    std::vector<heldPacket> batch;
    bool game = false;
    {
      std::lock_guard lk(mu_);
      auto& e = ports_.at(l.port);
      if (e.checked == core::TimePoint{}) {
        // The list changed while the port was looked up: its packets wait for the answer by
        // the new list.
        decided = false;
        continue;
      }
      if (e.held.empty()) {
        // From here on the capture loop goes by the answer itself; none of this port's packets
        // is left behind, so their order is kept.
        e.deciding = false;
        return;
      }
      batch.swap(e.held);
      heldCount_ -= batch.size();
      game = e.game;
    }
    for (auto& h : batch) {
      UDP4 u;
      if (game && parseUDP4(h.data, u)) {
        {
          std::lock_guard lk(mu_);
          recordLocked(ports_.at(l.port), u.src.addr, h.addr);
        }
        awake_.Touch();
        if (auto e = tun_->Send(protocol::Flow{u.dst, u.src.port}, u.payload)) {
          log_.Debug("туннель недоступен", {{"err", e}});
        }
        (void)udp_->Drop(h.addr);  // fails only once the handle has shut: nothing is left then
        continue;
      }
      if (auto e = udp_->Send(h.data, h.addr)) {
        log_.Debug("не удалось вернуть пакет в сеть", {{"err", e}});
      }
    }
  }
}

bool Capturer::recordLocked(portEntry& e, const net::Addr& src, const windivert::Address& addr) {
  if (e.game) {
    e.localIP = src;
    e.addr = addr;
    e.hasAddr = true;
  }
  return e.game;
}

void Capturer::recheckLoop(std::stop_token st) {
  for (;;) {
    std::map<uint16_t, Peers> ports;
    std::vector<firstLookUp> firsts;
    {
      std::unique_lock lk(recheckMu_);
      recheckCv_.wait_for(lk, st, kProcessSweep,
                          [&] { return !recheck_.empty() || !firsts_.empty(); });
      if (st.stop_requested()) return;
      firsts.swap(firsts_);
      if (firsts.empty()) ports.swap(recheck_);
    }
    // Packets wait on these: they go before any recheck.
    for (const auto& l : firsts) {
      if (st.stop_requested()) return;
      decideHeld(l);
    }
    if (!firsts.empty()) continue;
    if (ports.empty()) {
      std::lock_guard lk(ownersMu_);
      owners_.Refresh();
      continue;
    }
    for (const auto& [port, conn] : ports) {
      if (st.stop_requested()) return;
      decideUDP(port, clock_->Now(), ownerIndex::Listing::Always, conn);
    }
  }
}

bool Capturer::divertDNS(const UDP4& u, const windivert::Address& addr, Tunnel& tun) {
  auto q = dnsQuery(u.payload);
  if (!q) return false;
  if (q->type == DNSTypeAAAA) {
    auto answer = emptyDNSAnswer(u.payload, *q);
    injectUDP(u.dst, u.src, addr, answer);
    return true;
  }
  {
    std::unique_lock lk(mu_);
    core::TimePoint now = clock_->Now();
    if (now < dnsBypass_) return false;
    if (dnsWait_ != core::TimePoint{} && now - dnsWait_ > kDNSWaitLimit) {
      dnsBypass_ = now + kDNSBypass;
      dnsWait_ = core::TimePoint{};
      lk.unlock();
      log_.Warn("резолвер через сервер не отвечает — DNS временно напрямую",
                {{"resolver", cfg_.DNS.ToString()}});
      return false;
    }
    if (dnsWait_ == core::TimePoint{}) dnsWait_ = now;
    dnsQ_[u.src.port] = dnsEntry{u.dst, u.src.addr, addr, now};
    std::erase_if(dnsQ_, [&](const auto& kv) { return now - kv.second.at > kDNSEntryLife; });
  }
  if (auto e = tun.Send(protocol::Flow{cfg_.DNS, u.src.port}, u.payload)) {
    log_.Debug("DNS через туннель не ушёл", {{"err", e}});
  }
  return true;
}

void Capturer::Inject(const protocol::Flow& f, std::span<const uint8_t> payload) {
  if (dnsOn_ && f.Remote == cfg_.DNS) {
    injectDNSAnswer(f, payload);
    return;
  }
  net::Addr local;
  windivert::Address addr;
  {
    std::lock_guard lk(mu_);
    auto it = ports_.find(f.LocalPort);
    if (it == ports_.end() || !it->second.hasAddr) return;
    local = it->second.localIP;
    addr = it->second.addr;
  }
  awake_.Touch();
  injectUDP(f.Remote, {local, f.LocalPort}, addr, payload);
}

void Capturer::injectDNSAnswer(const protocol::Flow& f, std::span<const uint8_t> payload) {
  std::optional<dnsEntry> e;
  {
    std::lock_guard lk(mu_);
    auto it = dnsQ_.find(f.LocalPort);
    if (it != dnsQ_.end()) {
      e = it->second;
      dnsQ_.erase(it);
    }
    dnsWait_ = core::TimePoint{};
  }
  if (!e) return;
  injectUDP(e->orig, {e->localIP, f.LocalPort}, e->addr, payload);
}

void Capturer::injectUDP(const net::AddrPort& src, const net::AddrPort& dst,
                         windivert::Address addr, std::span<const uint8_t> payload) {
  uint16_t id = static_cast<uint16_t>(ipID_.fetch_add(1, std::memory_order_relaxed) + 1);
  auto pkt = buildUDP4(src, dst, id, payload);
  addr.SetOutbound(false);
  if (auto e = windivert::CalcChecksums(pkt, &addr)) {
    log_.Debug("checksum", {{"err", e}});
    return;
  }
  if (auto e = udp_->Send(pkt, addr)) log_.Debug("не удалось внедрить пакет", {{"err", e}});
}

int Capturer::ActivePorts() const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& [p, e] : ports_) n += e.game ? 1 : 0;
  return n;
}

core::Error Capturer::syncTCP() {
  std::optional<core::Context> ctx;
  {
    std::lock_guard lk(mu_);
    if (tcpProcs_->empty() || !runCtx_) return core::Error();
    ctx = runCtx_;
  }
  return tcp_->Start(*ctx);
}

bool Capturer::isGameTCP(const net::AddrPort& local, const net::AddrPort& remote) {
  std::shared_ptr<const NameSet> procs;
  {
    std::lock_guard lk(mu_);
    procs = tcpProcs_;
  }
  Peers conn{local.addr.As4(), remote.addr.As4(), remote.port};
  std::lock_guard lk(ownersMu_);
  // A SYN cannot wait for a second answer: the list is read when it may hold its program.
  auto owned = owners_.Selected(Proto::TCP, local.port, *procs, conn);
  if (!owned) {
    log_.Warn("не удалось получить таблицу TCP-соединений", {{"err", owned.error()}});
    return false;
  }
  return *owned;
}

int Capturer::ActiveTCP() const { return tcp_->Active(); }

uint16_t Capturer::ProxyPort() const { return tcp_->ProxyPort(); }

std::shared_ptr<natTable> Capturer::NAT() const { return tcp_->NAT(); }

bool Capturer::Deciding(uint16_t port) const {
  std::lock_guard lk(mu_);
  auto it = ports_.find(port);
  return it != ports_.end() && it->second.deciding;
}

core::Error Capturer::Close() {
  if (tcp_) tcp_->Stop();
  if (!udp_) return core::Error();
  return udp_->Close();
}

}  // namespace vb::capture
