/*
 * Decides on one worker thread what happens to a session's traffic once its exit stops answering.
 * Stranded posts a job in pending_, loop takes it, and move either restarts the session on another
 * node through the Use hook or goes direct and stays in probeBack until a node holds. Callers and
 * worker share their state under mu_, which is released around hooks, so a job has to check again
 * afterwards whether it still counts. That check rests on the session number gen_ and on the job's
 * context, which Running, Recovered, Stop and Close cancel.
 */
#include "internal/booster/failover.h"

#include <algorithm>

namespace vb::booster {

// clock_ is bound from cfg_, not from the moved-from parameter, which works because cfg_ is
// declared first. The worker starts last, once the context it will copy exists. A clock passed in
// must outlive this object.
Failover::Failover(FailoverConfig cfg, FailoverHooks hooks)
    : cfg_(std::move(cfg)),
      hooks_(std::move(hooks)),
      clock_(cfg_.Clock ? *cfg_.Clock : core::SystemClock()),
      mode_(cfg_.Mode) {
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  jobCtx_ = ctx;
  jobCancel_ = cancel;
  worker_ = std::jthread([this](std::stop_token st) { loop(st); });
}

Failover::~Failover() { Close(); }

namespace {

// Ends the job in progress and gives the next one a fresh context. Expects mu_ held.
void renew(core::Context& ctx, core::CancelFunc& cancel) {
  // The worker holds its own copy of the old context, so cancelling is what reaches a job already
  // running; replacing the member alone would leave it waiting or probing.
  if (cancel) cancel();
  auto [c, f] = core::Context::WithCancel(core::Context::Background());
  ctx = c;
  cancel = f;
}

std::string nodeName(const settings::Server& group, const std::string& id) {
  for (const auto& n : group.Nodes) {
    if (n.ID == id) return n.Name;
  }
  return group.Name;
}

}  // namespace

uint64_t Failover::Prepare() {
  std::lock_guard lk(mu_);
  // Counts from 1, so 0 stays free to mean no session.
  return ++nextGen_;
}

void Failover::Running(uint64_t gen, settings::Server group, std::string nodeID) {
  std::lock_guard lk(mu_);
  // A Use hook that starts a session may call this on the worker thread, in the middle of move or
  // probeBack. It then cancels that very job, which is why both go by gen_ and not by the context
  // after Use succeeds.
  renew(jobCtx_, jobCancel_);
  pending_ = job::None;
  gen_ = gen;
  group_ = std::move(group);
  node_ = std::move(nodeID);
  state_ = FailoverState::Normal;
}

settings::FailoverMode Failover::Mode() const {
  std::lock_guard lk(mu_);
  return mode_;
}

void Failover::SetMode(settings::FailoverMode m) {
  std::lock_guard lk(mu_);
  mode_ = m;
}

void Failover::Stranded(uint64_t gen) {
  std::string node;
  settings::FailoverMode mode;
  {
    std::lock_guard lk(mu_);
    // gen_ is 0 after Stop, so a report with 0 has to be refused separately. The state test drops
    // repeats, which would otherwise reset strandedAt_ and log again.
    if (closing_ || gen == 0 || gen != gen_ || state_ != FailoverState::Normal) return;
    state_ = FailoverState::Stranded;
    strandedAt_ = clock_.Now();
    node = nodeName(group_, node_);
    mode = mode_;
  }
  cfg_.Logger.Warn(
      "сервер Vorna не отвечает",
      {{"traffic", cfg_.What}, {"server", node}, {"failover", settings::FailoverText(mode)}});
  // Told before the worker may move on, so the status never shows "stranded" after "direct".
  changed(FailoverState::Stranded);
  if (mode == settings::FailoverMode::Off) return;
  std::lock_guard lk(mu_);
  // The lock was free during the hook: the session may have recovered, been replaced or ended, and
  // must not be moved then.
  if (closing_ || gen != gen_ || state_ != FailoverState::Stranded) return;
  pending_ = job::Move;
  cv_.notify_all();
}

void Failover::Recovered(uint64_t gen, core::Duration lasted) {
  {
    std::lock_guard lk(mu_);
    if (gen == 0 || gen != gen_ || state_ != FailoverState::Stranded) return;
    state_ = FailoverState::Normal;
    // A move that has not happened yet is no longer needed.
    renew(jobCtx_, jobCancel_);
    pending_ = job::None;
  }
  cfg_.Logger.Info("сервер Vorna снова отвечает", {{"traffic", cfg_.What}, {"lasted", lasted}});
  changed(FailoverState::Normal);
}

void Failover::Stop() {
  std::lock_guard lk(mu_);
  renew(jobCtx_, jobCancel_);
  pending_ = job::None;
  // nextGen_ keeps counting, so a late report from the ended session cannot match a later one.
  gen_ = 0;
  state_ = FailoverState::Normal;
  failed_.clear();
}

// Cancelling ends a wait in probeBack, and the notify wakes an idle worker; request_stop alone
// would not, as cv_ is a plain condition variable. A hook on the worker thread must not call this,
// since the thread would join itself.
void Failover::Close() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    renew(jobCtx_, jobCancel_);
    pending_ = job::None;
    cv_.notify_all();
  }
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
}

FailoverState Failover::State() const {
  std::lock_guard lk(mu_);
  return state_;
}

std::vector<settings::Server> Failover::Candidates(const settings::Server& group,
                                                   const std::set<std::string>& skip) {
  std::vector<settings::Server> out;
  if (group.Nodes.empty()) {
    if (!skip.contains(group.ID)) out.push_back(group);
    return out;
  }
  for (const auto& n : group.Nodes) {
    if (!skip.contains(n.ID)) out.push_back(n);
  }
  // With c offline at load 0.0, b at 0.5 and a at 0.2 the order is a, b, c: an offline node comes
  // last however idle it is, but is still tried.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.Offline != b.Offline) return !a.Offline;
    return a.Load < b.Load;
  });
  return out;
}

void Failover::loop(std::stop_token st) {
  for (;;) {
    job j;
    core::Context ctx;
    uint64_t gen;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return closing_ || st.stop_requested() || pending_ != job::None; });
      if (closing_ || st.stop_requested()) return;
      // Job, context and number are taken under one lock, so they belong together. A job posted
      // while another runs stays in pending_, and the wait's predicate finds it without a new
      // notify.
      j = std::exchange(pending_, job::None);
      ctx = jobCtx_;
      gen = gen_;
    }
    if (j == job::Move) move(ctx, gen);
  }
}

bool Failover::current(const core::Context& ctx, uint64_t gen) const {
  std::lock_guard lk(mu_);
  return !ctx.Done() && !closing_ && gen_ == gen;
}

void Failover::changed(FailoverState s) {
  if (hooks_.Changed) hooks_.Changed(s);
}

void Failover::move(const core::Context& ctx, uint64_t gen) {
  settings::Server group;
  std::string from;
  std::set<std::string> skip;
  settings::FailoverMode mode;
  {
    std::lock_guard lk(mu_);
    mode = mode_;
    if (ctx.Done() || gen_ != gen || state_ != FailoverState::Stranded) return;
    group = group_;
    from = node_;
    skip = failed_;
    // Outlasts this job, as Running does not clear it: after a move from a to b, a stranding on b
    // skips both.
    failed_.insert(from);
  }
  skip.insert(from);
  if (mode == settings::FailoverMode::Group) {
    for (const auto& n : Candidates(group, skip)) {
      if (!current(ctx, gen)) return;
      if (!hooks_.Probe || !hooks_.Probe(ctx, n, core::Duration(0))) continue;
      if (!current(ctx, gen)) return;
      core::Duration lasted;
      {
        std::lock_guard lk(mu_);
        // Read before Use, because a session started there can strand in turn and overwrite
        // strandedAt_.
        lasted = clock_.Now() - strandedAt_;
      }
      if (core::Error e = hooks_.Use(n, false)) {
        cfg_.Logger.Warn("другой сервер группы не подключился",
                         {{"traffic", cfg_.What}, {"server", n.Name}, {"err", e}});
        continue;
      }
      {
        std::lock_guard lk(mu_);
        // If Use called Running, the state belongs to the new session, which may already be
        // stranded; writing Normal would hide that.
        if (gen_ == gen) state_ = FailoverState::Normal;
      }
      cfg_.Logger.Info("переход на другой сервер группы", {{"traffic", cfg_.What},
                                                           {"from", nodeName(group, from)},
                                                           {"server", n.Name},
                                                           {"lasted", lasted}});
      changed(FailoverState::Normal);
      return;
    }
  }
  if (!current(ctx, gen)) return;
  if (hooks_.Direct) hooks_.Direct();
  core::Duration lasted;
  {
    std::lock_guard lk(mu_);
    // Stop or Running may have come in while the hook ran. A Direct hook that itself calls Stop on
    // this object also ends here, with no probing back.
    if (ctx.Done() || gen_ != gen) return;
    state_ = FailoverState::Direct;
    directAt_ = clock_.Now();
    lasted = directAt_ - strandedAt_;
  }
  cfg_.Logger.Info("сервер Vorna не отвечает: трафик идёт напрямую, без ускорения",
                   {{"traffic", cfg_.What}, {"lasted", lasted}});
  changed(FailoverState::Direct);
  probeBack(ctx, gen);
}

void Failover::probeBack(const core::Context& ctx, uint64_t gen) {
  core::Duration wait = cfg_.FirstWait;
  for (;;) {
    if (!clock_.Sleep(ctx, wait)) return;
    settings::Server group;
    {
      std::lock_guard lk(mu_);
      if (ctx.Done() || gen_ != gen || state_ != FailoverState::Direct) return;
      group = group_;
    }
    for (const auto& n : Candidates(group, {})) {
      if (!current(ctx, gen)) return;
      if (!hooks_.Probe || !hooks_.Probe(ctx, n, cfg_.Hold)) continue;
      if (!current(ctx, gen)) return;
      core::Duration direct;
      {
        std::lock_guard lk(mu_);
        direct = clock_.Now() - directAt_;
      }
      if (core::Error e = hooks_.Use(n, true)) {
        cfg_.Logger.Warn("ускорение не вернулось", {{"traffic", cfg_.What}, {"err", e}});
        // Unlike in move, a failed start ends the round: no other node is tried until the next
        // wait is over.
        break;
      }
      {
        std::lock_guard lk(mu_);
        failed_.clear();
        if (gen_ == gen) state_ = FailoverState::Normal;
      }
      cfg_.Logger.Info("сервер Vorna снова отвечает: ускорение снова включено",
                       {{"traffic", cfg_.What}, {"server", n.Name}, {"direct", direct}});
      changed(FailoverState::Normal);
      return;
    }
    // With the defaults, 16 s doubles to 32 s and is cut to 30 s. A failed Use lengthens the wait
    // too.
    wait = std::min(wait * 2, cfg_.MaxWait);
  }
}

}  // namespace vb::booster
