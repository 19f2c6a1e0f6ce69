// VornaBoost: the client program. The first argument chooses the role; without one it is the
// desktop application.
#include "cmd/gui/app.h"
#include "cmd/gui/roles.h"
#include "cmd/gui/shell_host.h"
#include "gui_frontend.h"
#include "internal/install/install.h"
#include "internal/shell/shell.h"
#include "internal/shell/single_instance.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

using namespace vb;

// Lines the in-memory journal keeps.
constexpr size_t kLogLines = 500;

// The shell's callbacks capture app, host and the shell itself by reference; all are locals here
// and live until Run has returned.
int runDesktop(int argc, char** argv) {
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--headless") headless = true;
  }
  auto logs = std::make_shared<logbuf::Buffer>(kLogLines);
  // Headless runs are watched from a terminal, so the journal goes to stderr as well.
  std::shared_ptr<core::Writer> out = logs;
  // The tee keeps the in-memory buffer as a target, so the journal handed to the app still fills
  // in headless runs.
  if (headless) out = core::TeeWriter({logs, core::StderrWriter()});
  core::Logger log(out, core::Level::Debug);

  gui::App app(log, logs, gui::DefaultDeps());

  shell::Options o;
  o.Title = "Vorna Zever";
  o.Width = 1280;
  o.Height = 820;
  o.Resizable = false;
  o.Frameless = true;
  o.Dark = true;
  o.Background = {12, 11, 10, 255};
  o.Headless = headless;
  o.SingleInstanceID = "vorna-boost-6f1c2a4e";
  auto icon = install::IconPNG(64);
  o.IconPNG.assign(icon.begin(), icon.end());
  o.Bridge.Files = vb::embedded::gui_frontend();
  shell::Shell sh(std::move(o), log);
  gui::ShellHost host(sh);

  app.BindPage([&sh](std::string name, gui::BoundMethod m) {
    // Turns the app's reply into the shell's: an empty error text becomes no error at all, so the
    // page sees a failure only when there is text.
    sh.Bind(std::move(name), [m = std::move(m)](const nlohmann::json& args) {
      gui::CallReply r = m(args);
      shell::Reply reply{std::move(r.result), std::nullopt};
      if (!r.error.empty()) reply.error = r.error;
      return reply;
    });
  });
  sh.OnStartup([&](const core::Context& ctx) { app.startup(ctx, &host); });
  sh.OnPageLoaded([&](const core::Context&) { app.fitWindow(); });
  sh.OnBeforeClose([&](const core::Context&) { return app.beforeClose(); });
  sh.OnShutdown([&](const core::Context&) { app.shutdown(); });
  sh.OnSecondInstance([&] { app.ShowWindow(); });

  if (auto err = sh.Run()) {
    if (err.is(shell::ErrAlreadyRunning)) return 0;  // the first copy shows its window
    std::fprintf(stderr, "VornaBoost: %s\n", err.text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

// The service and grant roles count only as the first argument, while --uninstall is found at any
// position, so "--headless --uninstall" uninstalls. All three are settled before the elevation
// step and never reach it.
int main(int argc, char** argv) {
  const std::string_view role = argc > 1 ? argv[1] : "";
  if (role == "--service") return gui::runService();
  if (role == "--grant") return gui::runGrant(argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--uninstall") return gui::runUninstall(argc, argv);
  }
  // True means this process has nothing more to do and ends with success; otherwise the desktop
  // runs here.
  if (gui::elevateOrExit(argc, argv)) return 0;
  return runDesktop(argc, argv);
}
