// vorna-backend: the operator's backend — accounts, tickets, routes — and its operator commands.
// Flags are parsed in options.cpp; the service lives in internal/backend.
#include "cmd/backend/options.h"
#include "internal/cli/cli.h"
#include "internal/backend/exit_probe.h"
#include "internal/backend/mail.h"
#include "internal/backend/routes.h"
#include "internal/backend/secrets.h"
#include "internal/backend/server.h"
#include "internal/backend/service.h"
#include "internal/backend/store.h"
#include "internal/ticket/ticket.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>

using namespace vb;
using backendcmd::Command;

namespace {

// How long a stop waits for requests in progress before it closes their connections.
constexpr auto StopGrace = std::chrono::seconds(10);
// How often the routes file is looked at for a change (SIGHUP reloads at once).
constexpr int RoutesPollSec = 2;

int fail(const std::string& text) {
  std::fprintf(stderr, "vorna-backend: %s\n", text.c_str());
  return 1;
}

int userCommand(const backendcmd::Options& o) {
  auto st = backend::OpenSqliteStore(o.DB);
  if (!st) return fail(st.error().text());
  backend::Store& store = **st;
  if (o.Cmd == Command::UserList) {
    auto users = store.Users();
    if (!users) return fail(users.error().text());
    for (auto& u : *users)
      std::printf("%lld\t%s\t%s\t%s%s\n", static_cast<long long>(u.ID), u.Email.c_str(),
                  backend::Rfc3339(u.CreatedAt).c_str(),
                  u.Verified ? "подтверждён" : "не подтверждён",
                  u.Disabled ? "\tзаблокирован" : "");
    return 0;
  }
  auto email = backend::Service::CanonicalEmail(o.Arg);
  if (!email) return fail("неверный адрес почты " + o.Arg);
  if (o.Cmd == Command::UserAdd) {
    // The password comes on standard input so that it never shows in the process list.
    std::string password;
    std::getline(std::cin, password);
    if (password.size() < 8) return fail("пароль (первая строка ввода) — не короче 8 символов");
    auto hash = backend::HashPassword(password, backend::HashCost::Interactive);
    if (!hash) return fail(hash.error().text());
    auto u = store.CreateUser(*email, *hash, backend::UnixNow());
    if (!u) return fail(u.error().text());
    if (core::Error e = store.SetVerified(u->ID)) return fail(e.text());
    std::printf("%lld\t%s\n", static_cast<long long>(u->ID), email->c_str());
    return 0;
  }
  auto u = store.UserByEmail(*email);
  if (!u) return fail(u.error().text());
  if (!*u) return fail("нет пользователя " + *email);
  bool disable = o.Cmd == Command::UserDisable;
  core::Error e = store.Transaction([&](backend::Store& tx) -> core::Error {
    if (core::Error se = tx.SetDisabled((*u)->ID, disable)) return se;
    if (!disable) return {};
    return tx.RevokeUserSessions(
        (*u)->ID, 0,
        backend::Revocation{backend::UnixNow(), "account_disabled",
                            "Аккаунт заблокирован. Напишите в поддержку Vorna Zever."});
  });
  if (e) return fail(e.text());
  return 0;
}

int64_t mtimeOf(const std::string& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return 0;
  return static_cast<int64_t>(sb.st_mtim.tv_sec) * 1000000000 + sb.st_mtim.tv_nsec;
}

int serve(const backendcmd::Options& o, core::Logger& log) {
  auto st = backend::OpenSqliteStore(o.DB);
  if (!st) return fail(st.error().text());

  std::unique_ptr<backend::Mailer> mailer;
  if (!o.Smtp.empty()) {
    mailer = backend::NewSmtpMailer(o.Smtp, o.SmtpFrom, log);
  } else {
    std::string dir = o.Outbox.empty() ? "outbox" : o.Outbox;
    log.Info("почта не настроена: письма пишутся в папку",
             {{"outbox", std::filesystem::absolute(dir).string()}});
    mailer = backend::NewOutboxMailer(dir, log);
  }

  // Without a ticket secret the backend still serves accounts; /api/ticket then says that
  // tickets are not set up, rather than the program failing to start.
  std::shared_ptr<const ticket::Keyring> ring;
  if (!o.TicketSecrets.empty()) {
    auto r = ticket::Keyring::Load(o.TicketSecrets);
    if (!r) return fail(r.error().text());
    ring = std::make_shared<const ticket::Keyring>(std::move(*r));
  } else {
    log.Warn("нет --ticket-secret: ключи доступа не выдаются");
  }

  // With a ticket secret the probe pings every exit through the tunnel and a route is online
  // while its exit answered in the last 90 s; without one nothing can be probed, and every
  // route of the file is offered as online.
  backend::RouteTable table(ring ? 90 : 0);
  int64_t routesMtime = 0;
  auto reloadRoutes = [&]() {
    if (o.Routes.empty()) return;
    routesMtime = mtimeOf(o.Routes);
    auto f = backend::LoadRoutes(o.Routes);
    if (!f) {
      // A broken edit must not empty the list users see: the last good one stays.
      log.Error("маршруты не обновлены", {{"err", f.error()}});
      return;
    }
    log.Info("маршруты загружены", {{"routes", static_cast<int64_t>(f->Routes.size())}});
    table.Set(std::move(*f));
  };
  reloadRoutes();

  backend::TicketIssuer issuer;
  std::unique_ptr<backend::ExitProbe> probe;
  if (ring) {
    issuer = backend::KeyringIssuer(ring);
    probe = std::make_unique<backend::ExitProbe>(
        backend::ExitProbeOptions{.Routes = &table, .Keyring = ring, .Log = log});
  }
  backend::ServiceOptions so;
  so.Devices = o.Devices;
  so.TicketTTLSec = o.TicketTTLSec;
  if (!o.TwitchClientID.empty()) {
    auto p = backend::TwitchProvider(o.TwitchClientID, o.TwitchSecret);
    if (!o.TwitchAuthorizeURL.empty()) p.AuthorizeURL = o.TwitchAuthorizeURL;
    if (!o.TwitchTokenURL.empty()) p.TokenURL = o.TwitchTokenURL;
    if (!o.TwitchUserInfoURL.empty()) p.UserInfoURL = o.TwitchUserInfoURL;
    so.BrowserLogin.Providers.push_back(std::move(p));
    log.Info("вход через Twitch включён", {{"client_id", o.TwitchClientID}});
  }
  so.BrowserLogin.PublicURL = o.PublicURL;
  // Without a public address the redirect URI is built from the Host the browser used; a TLS
  // proxy in front means the browser spoke HTTPS.
  so.BrowserLogin.Scheme = o.TlsCert.empty() && !o.BehindProxy ? "http" : "https";
  backend::Service svc(so, **st, *mailer, table, issuer, log);
  backend::Router router;
  svc.Register(router);

  backend::ServerOptions opts;
  opts.Listen = o.Listen;
  opts.TlsCert = o.TlsCert;
  opts.TlsKey = o.TlsKey;
  opts.BehindProxy = o.BehindProxy;
  opts.MaxConnections = o.MaxConnections;
  auto srv = backend::Server::Start(opts, std::move(router), log);
  if (!srv) return fail(srv.error().text());
  std::printf("{\"ready\":true,\"listen\":\"%s\"}\n", (*srv)->Addr().c_str());
  std::fflush(stdout);
  log.Info("сервер запущен", {{"listen", (*srv)->Addr()}, {"tls", !o.TlsCert.empty()}});

  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGHUP);
  for (;;) {
    timespec ts{RoutesPollSec, 0};
    int sig = sigtimedwait(&sigs, nullptr, &ts);
    if (sig == SIGINT || sig == SIGTERM) break;
    if (sig == SIGHUP || (!o.Routes.empty() && mtimeOf(o.Routes) != routesMtime)) reloadRoutes();
  }
  log.Info("остановка: ждём запросы в работе");
  (*srv)->Shutdown(StopGrace);
  log.Info("сервер остановлен");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto o = backendcmd::ParseOptions(args);
  if (!o) {
    std::fprintf(stderr, "vorna-backend: %s\n%s", o.error().text().c_str(), backendcmd::Usage);
    return 1;
  }
  if (o->Cmd == Command::Help) {
    std::fputs(backendcmd::Usage, stdout);
    return 0;
  }
  // The SMTP URL may carry a password, --oauth-twitch carries the client secret; keep both out
  // of the process list.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string a = argv[i]; a == "--smtp" || a == "--oauth-twitch") cli::ScrubArg(argv[i + 1]);

  switch (o->Cmd) {
    case Command::UserList:
    case Command::UserAdd:
    case Command::UserDisable:
    case Command::UserEnable:
      return userCommand(*o);
    case Command::Keygen:
      if (core::Error e = ticket::WriteNewSecret(o->Arg)) return fail(e.text());
      return 0;
    default:
      break;
  }

  std::shared_ptr<core::Writer> w = core::StderrWriter();
  if (!o->LogFile.empty()) {
    auto f = cli::FileWriter(o->LogFile);
    if (!f) return fail(f.error().text());
    w = core::TeeWriter({w, *f});
  }
  core::Logger log(w, o->Verbose ? core::Level::Debug : core::Level::Info);
  // Stop and reload signals are taken on this thread only; every later thread inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // A client that goes away mid-answer must not kill the server.
  signal(SIGPIPE, SIG_IGN);
  return serve(*o, log);
}
