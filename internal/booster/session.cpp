#include "internal/booster/session.h"

#include <fmt/format.h>

namespace vb::booster {

namespace {

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) {
    if (!s.empty()) s += ",";
    s += x;
  }
  return s;
}

// UDP list: the game's processes, then the applications. TCP list: the game's processes only
// when TCP is wanted, then the applications (whose TCP always goes through the tunnel).
std::pair<std::vector<std::string>, std::vector<std::string>> lists(const Targets& t) {
  std::vector<std::string> udp = t.Processes, tcp;
  udp.insert(udp.end(), t.Apps.begin(), t.Apps.end());
  if (t.TCP) tcp = t.Processes;
  tcp.insert(tcp.end(), t.Apps.begin(), t.Apps.end());
  return {udp, tcp};
}

}  // namespace

// The tunnel client as the capturer sees it: the Tunnel it sends into and the StreamDialer its
// proxy dials through.
class Session::tunnelLink : public capture::Tunnel, public capture::StreamDialer {
 public:
  explicit tunnelLink(tunnel::Client& c) : c_(c) {}
  core::Error Send(const protocol::Flow& f, std::span<const uint8_t> p) override {
    return c_.Send(f, p);
  }
  core::Result<std::unique_ptr<net::Conn>> DialStream(const core::Context& ctx,
                                                      const net::AddrPort& dst) override {
    return c_.DialStream(ctx, dst);
  }

 private:
  tunnel::Client& c_;
};

core::Result<std::shared_ptr<Session>> Session::Start(StartConfig cfg, CaptureSeams seams) {
  windivert::Driver& drv = seams.Driver ? *seams.Driver : windivert::SystemDriver();
  // Rights first: without them the tunnel's marked sockets fail too, with a socket error that
  // tells the user nothing about what is missing.
  if (drv.CheckElevated()) return core::Fail(core::Errorf("перехват: {}", capture::ErrNotElevated));
  std::shared_ptr<Session> s(new Session());
  s->log_ = cfg.Logger ? *cfg.Logger : core::DefaultLogger();
  // The capturer does not exist while the tunnel is built; the tunnel delivers nothing before
  // Run, and Run starts only after the capturer is in place.
  auto* raw = s.get();
  tunnel::Config tc;
  tc.Credentials = cfg.Credentials;
  tc.Mode = cfg.Mode;
  tc.Paths = cfg.Paths;
  tc.Logger = s->log_;
  tc.Mark = drv.BypassMark();
  tc.OnData = [raw](const protocol::Flow& f, protocol::View p) { raw->capt_->Inject(f, p); };
  tc.DeadAfter = cfg.DeadAfter;
  tc.OnStranded = cfg.OnStranded;
  auto tun = tunnel::Client::New(std::move(tc));
  if (!tun) return core::Fail(tun.error());
  s->tun_ = std::move(*tun);
  s->link_ = std::make_unique<tunnelLink>(*s->tun_);

  auto [udp, tcp] = lists(cfg.Targets);
  capture::CaptureConfig cc;
  cc.Processes = udp;
  cc.Exclude = s->tun_->RemoteAddrs();
  cc.TCPProcesses = tcp;
  cc.Streams = s->link_.get();
  cc.Logger = s->log_;
  cc.Priority = cfg.Priority;
  cc.DNS = cfg.DNS;
  cc.Only = cfg.Only;
  cc.Except = cfg.Except;
  if (cfg.KeepAwake) cc.KeepAwake = *cfg.KeepAwake;
  cc.Driver = seams.Driver;
  cc.Sockets = seams.Sockets;
  cc.AllowProxyInFirewall = seams.AllowProxyInFirewall;
  cc.RemoveProxyFromFirewall = seams.RemoveProxyFromFirewall;
  auto capt = capture::Capturer::New(std::move(cc));
  if (!capt) {
    s->tun_->Close();
    return core::Fail(core::Errorf("перехват: {}", capt.error()));
  }
  s->capt_ = std::move(*capt);

  if (cfg.Split && !cfg.Targets.Processes.empty()) {
    StartConfig sc;
    sc.Paths = cfg.Split->Paths;
    sc.Credentials = cfg.Credentials;
    sc.Credentials.PSK = cfg.Split->PSK;
    sc.Mode = cfg.Mode;
    sc.Targets.Processes = cfg.Targets.Processes;
    sc.Logger = s->log_.With({{"tunnel", "split"}});
    sc.Priority = static_cast<int16_t>(cfg.Priority + 1);
    sc.Only = cfg.Split->Only;
    sc.Except = cfg.Split->Except;
    auto split = Start(std::move(sc), seams);
    if (!split) {
      s->log_.Warn("второй выход не запущен", {{"err", split.error()}});
    } else {
      s->split_ = std::move(*split);
    }
  }

  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  s->ctx_ = ctx;
  s->cancel_ = cancel;
  auto [done, closeDone] = core::Context::WithCancel(core::Context::Background());
  s->done_ = done;
  s->closeDone_ = closeDone;
  s->started_ = core::SystemClock().Now();
  s->runner_ = std::jthread([raw] { raw->run(); });
  // Active means diverting: until the capture loop reads, its handles let the game's packets
  // past (the machine's traffic never waits on a reader that is not there yet).
  if (!s->capt_->WaitRunning(std::chrono::seconds(5))) {
    s->log_.Warn("перехват не начал приём за 5 с", {});
  }
  s->log_.Info("туннель запущен", {{"mode", tunnel::ModeText(cfg.Mode)},
                                   {"processes", joined(cfg.Targets.Processes)},
                                   {"tcp", cfg.Targets.TCP},
                                   {"apps", joined(cfg.Targets.Apps)}});
  return s;
}

void Session::run() {
  // Two runs, one result queue: the first to end cancels the other.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<core::Error> results;
  auto put = [&](core::Error e) {
    {
      std::lock_guard lk(mu);
      results.push_back(std::move(e));
    }
    cv.notify_all();
  };
  {
    std::jthread t1([&] { put(tun_->Run(ctx_)); });
    std::jthread t2([&] { put(capt_->Run(ctx_, *link_)); });
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !results.empty(); });
    lk.unlock();
    cancel_();
  }  // both joined
  core::Error err;
  for (const auto& e : results) {
    if (e) {
      err = e;
      break;
    }
  }
  if (split_) (void)split_->Stop();
  (void)capt_->Close();
  tun_->Close();
  {
    std::lock_guard lk(mu_);
    final_ = snapshotLocked();
    tun_.reset();
  }
  err_ = err;
  closeDone_();
}

Session::~Session() { (void)Stop(); }

core::Error Session::Stop() {
  if (cancel_) cancel_();
  std::lock_guard lk(stopMu_);
  if (runner_.joinable()) runner_.join();
  return err_;
}

bool Session::Done() const { return done_.Done(); }

void Session::WaitDone() const { done_.WaitDone(); }

core::Error Session::Err() const { return Done() ? err_ : core::Error(); }

bool Session::HasSplit() const { return split_ != nullptr; }

core::Error Session::SetTargets(const Targets& t) {
  if (split_) {
    Targets game;
    game.Processes = t.Processes;
    if (auto e = split_->SetTargets(game)) return e;
  }
  auto [udp, tcp] = lists(t);
  if (auto e = capt_->SetProcesses(udp, tcp)) return e;
  log_.Info("через туннель",
            {{"processes", joined(t.Processes)}, {"tcp", t.TCP}, {"apps", joined(t.Apps)}});
  return core::Error();
}

core::Error Session::SetCredentials(const protocol::Credentials& c) {
  if (split_) {
    if (auto e = split_->SetCredentials(c)) {
      log_.Warn("новый ключ для второго выхода не применён", {{"err", e}});
    }
  }
  std::lock_guard lk(mu_);
  if (!tun_) return core::Error::New("сессия остановлена");
  return tun_->SetCredentials(c);
}

Snapshot Session::GetSnapshot() const {
  std::lock_guard lk(mu_);
  if (!tun_) return final_;
  return snapshotLocked();
}

Snapshot Session::snapshotLocked() const {
  Snapshot s;
  s.Paths = tun_->Stats();
  auto [tx, rx] = tun_->Counters();
  s.TxPackets = tx;
  s.RxPackets = rx;
  s.GamePorts = capt_->ActivePorts();
  s.TCPConns = capt_->ActiveTCP();
  s.Uptime = core::SystemClock().Now() - started_;
  s.Stranded = tun_->Stranded();
  return s;
}

Starter RealStarter() {
  return [](StartConfig cfg) -> core::Result<std::shared_ptr<BoostSession>> {
    auto s = Session::Start(std::move(cfg));
    if (!s) return core::Fail(s.error());
    return std::shared_ptr<BoostSession>(std::move(*s));
  };
}

}  // namespace vb::booster
