// Shell: the desktop shell around the page — bridge server, native window, tray,
// notifications, single-instance lock — behind one object for the controller.
//
//   shell::Options o;
//   o.Title = "Vorna Zever";
//   o.Headless = headless;  // --headless
//   o.SingleInstanceID = "vorna-boost-6f1c2a4e";
//   o.Bridge.Files = vb::embedded::gui_frontend();
//   shell::Shell sh(std::move(o), log);
//   gui::ShellHost host(sh);
//   sh.Bind("GetState", [&](const nlohmann::json&) { return shell::Reply::Ok(app.GetState()); });
//   // (the program binds every method of its App this way, through gui::App::BindPage)
//   sh.OnStartup([&](const core::Context& ctx) { app.startup(ctx, &host); });
//   sh.OnPageLoaded([&](const core::Context&) { app.fitWindow(); });
//   sh.OnBeforeClose([&](const core::Context&) { return app.beforeClose(); });
//   sh.OnShutdown([&](const core::Context&) { app.shutdown(); });
//   sh.OnSecondInstance([&] { app.ShowWindow(); });
//   if (auto err = sh.Run()) return err.is(shell::ErrAlreadyRunning) ? 0 : 1;
//
// Run, in order: takes the single-instance lock (a second copy asks the first to show its
// window and Run returns ErrAlreadyRunning); opens the bridge on 127.0.0.1; opens the window
// (or, headless, nothing); calls OnStartup; loads the page and shows the window (headless:
// prints the page URL with its token on standard output, one line); runs until Quit; cancels
// the context; calls OnShutdown; closes notifications, tray, window and bridge (joining every
// thread) and releases the lock.
//
// Hooks run on the window thread (the thread inside Run) and must be short — start threads for
// long work. OnPageLoaded fires on every completed load of the page (window only).
// OnBeforeClose runs when the user closes the window and on Quit: true keeps the program
// running. SIGINT and SIGTERM (HandleSignals) quit without asking OnBeforeClose.
//
// The page may call the shell's own methods "WindowMinimise", "WindowToggleMaximise" and
// "WindowStartDrag" (moves the window with the pointer, for a press on the page's title bar). In
// the window the page also gets window.vbShell {drag, minimise, toggleMaximise}, and a press on an
// element inside [data-drag-region] (not a control, nor inside [data-no-drag] or .nav) moves
// the frameless window. Links to other sites open in the default browser.
//
// Without a display, or in a build without GTK/WebKitGTK, Run fails with a Russian error that
// names --headless; the tray and notifications fail on their own and the rest keeps working.
//
// Thread safety: Bind and the On* setters before Run; everything else from any thread. Window
// and tray operations before Run, after Run, headless or without a display do nothing
// (Screens and Size report an error). Only one Shell with a window per process: GTK cannot be
// started twice.
#pragma once

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/logger.h"
#include "internal/shell/bridge.h"
#include "internal/shell/single_instance.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vb::shell {

struct Color {
  uint8_t R = 0, G = 0, B = 0, A = 255;
};

struct Options {
  std::string Title;
  int Width = 1280;
  int Height = 820;
  bool Resizable = false;
  bool Frameless = true;
  bool Dark = true;
  Color Background{12, 11, 10, 255};
  // Window icon, PNG bytes (optional).
  std::vector<uint8_t> IconPNG;
  // No window, tray or notifications; the page URL goes to URLOut.
  bool Headless = false;
  std::ostream* URLOut = nullptr;  // nullptr: standard output
  // Empty: no lock. RuntimeDir as for SingleInstance (tests pass a temporary folder).
  std::string SingleInstanceID;
  std::string RuntimeDir;
  // Quit cleanly on SIGINT/SIGTERM.
  bool HandleSignals = true;
  // Page files, port and limits.
  BridgeOptions Bridge;
};

struct Screen {
  int X = 0, Y = 0;           // logical pixels
  int Width = 0, Height = 0;  // logical pixels
  int Scale = 1;
  bool Current = false;  // the screen showing (most of) the window
  bool Primary = false;
};

// One entry of the tray icon's menu, as the menu is built.
struct TrayMenuItem {
  std::string ID;  // for UpdateTrayItem; may be empty
  std::string Label;
  std::string Tooltip;
  bool Enabled = true;
  bool Separator = false;  // a separator line; the other fields are ignored
  // Runs on the window thread; keep it short.
  std::function<void()> OnClick;
};

struct Notification {
  std::string ID;  // a second notification with the same ID replaces the first
  std::string Title;
  std::string Body;
  std::map<std::string, std::string> Data;  // handed back on activation
};

using Hook = std::function<void(const core::Context&)>;
using CloseHook = std::function<bool(const core::Context&)>;
using NotificationHandler =
    std::function<void(const std::string& id, const std::map<std::string, std::string>& data)>;

struct ShellImpl;

class Shell {
 public:
  Shell(Options opts, core::Logger log);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Before Run.
  void Bind(std::string name, Handler h);
  void OnStartup(Hook h);
  void OnPageLoaded(Hook h);
  void OnBeforeClose(CloseHook h);
  void OnShutdown(Hook h);
  // A second launch arrived (runs on the window thread). Default: Show().
  void OnSecondInstance(std::function<void()> f);

  // Blocks until Quit. Once per Shell.
  [[nodiscard]] core::Error Run();
  // Asks OnBeforeClose (false lets the quit go on) and ends Run. Returns at once.
  void Quit();

  // Any thread.
  void Emit(std::string_view event, const nlohmann::ordered_json& data);
  std::string URL() const;  // empty before Run has opened the bridge
  bool Headless() const;
  bool HasWindow() const;

  // Window.
  void Show();  // also restores from minimised and raises
  void Hide();
  void Minimize();
  // Starts moving the window with the pointer whose button is down.
  void StartDrag();
  void ToggleMaximize();
  void SetSize(int width, int height);
  core::Result<std::pair<int, int>> Size();
  void Center();
  core::Result<std::vector<Screen>> Screens();
  // Opens an http(s) address in the user's default browser (xdg-open).
  core::Error OpenURL(std::string_view url);

  // Tray. StartTray once (window thread or any); then the rest.
  [[nodiscard]] core::Error StartTray(std::vector<uint8_t> iconPNG, std::string tooltip,
                                      std::vector<TrayMenuItem> items);
  void SetTrayTooltip(std::string tooltip);
  void SetTrayItems(std::vector<TrayMenuItem> items);  // rebuilds the menu
  void UpdateTrayItem(const std::string& id, std::string label, bool enabled, std::string tooltip);
  void RemoveTray();
  // The picture file the tray's icon name resolves to; empty without a tray or with a themed
  // stand-in. For tests and diagnostics.
  std::string TrayIconFile();

  // Desktop notifications.
  void OnNotificationActivated(NotificationHandler f);
  [[nodiscard]] core::Error Notify(Notification n);

 private:
  std::unique_ptr<ShellImpl> impl_;
};

// Opens an http(s) address in the default browser: xdg-open gets it as one argument, in a
// process of its own that is not waited for. Other schemes are refused.
[[nodiscard]] core::Error OpenURL(std::string_view url);

}  // namespace vb::shell
