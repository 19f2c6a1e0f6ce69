// The roles of the program besides the desktop: the launcher service, the grant step that
// pkexec runs, the uninstaller, and the start-up steps that get the desktop role its rights.
#include "cmd/gui/roles.h"

#include "cmd/gui/platform.h"
#include "internal/core/product.h"
#include "internal/install/install.h"
#include "internal/launcher/launcher.h"
#include "internal/shell/message_box.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string_view>
#include <thread>

namespace vb::gui {

namespace {

constexpr const char* kVersion = product::Version;

// SIGTERM (systemd's stop) and SIGINT end the service. The handler only writes to a pipe —
// whichever thread it interrupts — and the main thread waits on the other end.
int stopPipe[2] = {-1, -1};

void onStop(int) {
  char c = 1;
  (void)!::write(stopPipe[1], &c, 1);
}

void waitForStop() {
  char c;
  while (::read(stopPipe[0], &c, 1) < 0 && errno == EINTR) {}
}

}  // namespace

int runService() {
  if (::pipe2(stopPipe, O_CLOEXEC) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  core::Logger log(core::StderrWriter(), core::Level::Info);  // the journal of systemd
  auto exe = executablePath();
  launcher::ServerConfig cfg;
  cfg.Socket = launcher::SocketPath();
  cfg.Exe = exe ? *exe : "";
  cfg.Version = kVersion;
  cfg.Log = log;
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  std::jthread serving([&, ctx = ctx] { launcher::RunService(ctx, cfg); });
  log.Info("служба запуска работает", {{"socket", cfg.Socket}, {"version", kVersion}});
  waitForStop();
  cancel();
  serving.join();  // every wait inside watches ctx, so this takes well under the 3 s systemd gives
  log.Info("служба запуска остановлена");
  return 0;
}

int runGrant(int argc, char** argv) {
  // Only pkexec's child may use this: it names the user who authenticated.
  const char* pk = std::getenv("PKEXEC_UID");
  if (::geteuid() != 0 || !pk || !*pk) {
    std::fprintf(stderr, "VornaBoost: --grant запускается только через pkexec\n");
    return 2;
  }
  auto exe = executablePath();
  if (!exe) {
    std::fprintf(stderr, "VornaBoost: %s\n", exe.error().text().c_str());
    return 1;
  }
  launcher::Peer peer;
  peer.Pid = ::getppid();  // the program that ran pkexec: its session is the one to use
  peer.Uid = static_cast<uid_t>(std::strtoul(pk, nullptr, 10));
  std::string arg = argc > 2 ? argv[2] : "";
  core::Error err = launcher::Grant(*exe, arg, peer, launcher::RealPlatform());
  if (err) std::fprintf(stderr, "VornaBoost: %s\n", err.text().c_str());
  // The desktop program never runs as root; this step is the one moment of an installed copy
  // that may repair its service.
  ensureService();
  return err ? 1 : 0;
}

ElevateSteps RealElevateSteps() {
  ElevateSteps s;
  s.Elevated = [] { return launcher::Elevated(); };
  s.Exe = [] { return executablePath(); };
  s.Installed = [](const std::string& exe) { return install::InstalledExe(exe); };
  s.Request = [](const std::string& arg) { return launcher::Request(arg); };
  s.RunAsAdmin = [](const std::string& exe, const std::string& arg) {
    return launcher::RunAsAdmin(exe, arg);
  };
  s.Note = [](const std::string& line) { std::fprintf(stderr, "VornaBoost: %s\n", line.c_str()); };
  return s;
}

bool elevateOrExit(int argc, char** argv, const ElevateSteps& steps) {
  std::string arg;
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--headless") headless = true;
    if (a == "--autostart") arg = "--autostart";
  }
  if (steps.Elevated()) return false;
  auto exe = steps.Exe();
  if (!exe) return false;
  // A page served to a browser is the copy's job too: it prints the page's address on our own
  // output, which the service hands to it.
  if (headless) arg = "--headless";
  if (steps.Installed(*exe)) {
    auto err = steps.Request(arg);
    if (!err) return true;
    steps.Note("служба запуска не открыла программу: " + err.text());
  }
  // Without a window there is nobody to type a password into pkexec's: the page runs as it is,
  // and says what is missing.
  if (headless) return false;
  // pkexec waits for the password window: a refusal or a machine without polkit leaves this
  // copy running without capture rights, and the page says what is missing.
  if (auto err = steps.RunAsAdmin(*exe, arg)) {
    steps.Note(err.text());
    return false;
  }
  return true;
}

void ensureService() {
  auto exe = executablePath();
  if (!exe || !install::InstalledExe(*exe) || ::geteuid() != 0) return;
  (void)install::EnsureService(*exe, kVersion, install::RealSystem(),
                               [] { return launcher::ServiceVersion(); });
}

namespace {

const char* const kTitle = "Vorna Zever";
const char* const kQuestion =
    "Удалить Vorna Zever с этого компьютера?\n\nНастройки и сохранённый вход тоже будут удалены.";
const char* const kFarewell = "Vorna Zever удалён. Спасибо, что были с нами!";

bool askOnTerminal(const std::string& title, const std::string& text) {
  std::cout << title << "\n\n" << text << "\n[да/нет]: " << std::flush;
  std::string answer;
  return std::getline(std::cin, answer) && (answer == "да" || answer == "y" || answer == "yes");
}

}  // namespace

UninstallSteps RealUninstallSteps() {
  UninstallSteps s;
  s.Exe = [] { return executablePath(); };
  s.Root = [] { return ::geteuid() == 0; };
  // A box on the display when there is one; a program started from a terminal without one
  // (or a build without GTK) asks there.
  s.Ask = [](const std::string& title, const std::string& text) {
    auto yes = shell::MessageBox(title, text, shell::BoxKind::Question);
    return yes ? *yes : askOnTerminal(title, text);
  };
  s.Inform = [](const std::string& title, const std::string& text) {
    if (!shell::MessageBox(title, text, shell::BoxKind::Info)) std::cout << text << "\n";
  };
  s.Elevate = [](const std::string& exe) {
    return runWithTimeout({"pkexec", exe, "--uninstall", "--confirmed"}, std::chrono::minutes(5));
  };
  s.Remove = [](const std::string& dir) -> core::Error {
    auto user = install::InvokingUser();
    if (!user) return user.error();
    core::Logger log(core::StderrWriter(), core::Level::Info);
    install::Uninstall(dir, *user, install::RealSystem(), log);
    return {};
  };
  s.Note = [](const std::string& line) { std::fprintf(stderr, "VornaBoost: %s\n", line.c_str()); };
  return s;
}

int runUninstall(int argc, char** argv, const UninstallSteps& steps) {
  auto exe = steps.Exe();
  if (!exe) return 1;
  std::string dir = exe->substr(0, exe->rfind('/'));
  bool confirmed = false;
  for (int i = 1; i < argc; ++i)
    confirmed = confirmed || std::string_view(argv[i]) == "--confirmed";
  if (!confirmed && !steps.Ask(kTitle, kQuestion)) return 0;
  if (!steps.Root()) {
    // The question has been answered as the user; the root copy only removes.
    if (auto err = steps.Elevate(*exe)) {
      steps.Note(err.text());
      return 1;
    }
    steps.Inform(kTitle, kFarewell);
    return 0;
  }
  if (auto err = steps.Remove(dir)) {
    steps.Note(err.text());
    return 1;
  }
  // The copy pkexec ran shows nothing: the user's own copy says goodbye.
  if (!confirmed) steps.Inform(kTitle, kFarewell);
  return 0;
}

}  // namespace vb::gui
