// The real window under a virtual X display (Xvfb started by the test itself), and the page
// embedding that feeds it.
#include "internal/shell/shell.h"
#include "internal/shell/testing_display.h"

#include "shell_program_page.h"
#include "shell_test_page.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

// GTK, WebKit and the libraries under them keep process-lifetime caches (types, fonts, themes)
// that they never free; the leak checker would report them on every run. Leaks whose stack
// runs through our own code only are still reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libfontconfig.so\n"
         "leak:libpango\n"
         "leak:libcairo.so\n"
         "leak:libharfbuzz.so\n"
         "leak:libX11.so\n"
         "leak:libepoxy.so\n"
         "leak:libatk\n"
         "leak:libgdk_pixbuf-2.0.so\n";
}

namespace vb::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(EmbedFiles, EmbedsTheFolderByRelativePathWithContentTypes) {
  auto files = vb::embedded::shell_test_page();
  std::vector<std::string> names;
  for (auto& [k, v] : files) names.push_back(k);
  // Hidden files and the excluded pattern stay out.
  EXPECT_EQ(names, (std::vector<std::string>{"app.js", "index.html", "style.css"}));
  // Not __FILE__: the compiler cache makes source paths relative to the build folder.
  const fs::path src = VB_SHELL_TEST_PAGE_DIR;
  for (auto& [name, f] : files) {
    SCOPED_TRACE(name);
    std::string bytes(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size());
    EXPECT_EQ(bytes, ReadFile(src / name));
    EXPECT_EQ(f.content_type, ContentTypeFor(name));
  }
}

TEST(Window, OpensLoadsThePageAnswersItAndFitsTheScreen) {
#if !VB_SHELL_WINDOW
  GTEST_SKIP() << "ТЕСТ ОКНА ПРОПУЩЕН: сборка без GTK/WebKitGTK (нет пакетов "
                  "libwebkit2gtk-4.1-dev, libgtk-3-dev)";
#else
  std::string xvfb = FindProgram("Xvfb");
  if (xvfb.empty()) GTEST_SKIP() << "ТЕСТ ОКНА ПРОПУЩЕН: нет Xvfb (пакет xvfb)";
  VirtualDisplay x;
  // A small laptop screen: the page-loaded hook below must shrink the window to fit it.
  ASSERT_TRUE(x.Start(xvfb, "1366x768x24")) << "Xvfb не запустился";
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus on a bare X server
  // A GTK "critical" is a misuse of GTK by us: make it end the test instead of scrolling by.
  ::setenv("G_DEBUG", "fatal-criticals", 1);

  Options o;
  o.title = "Vorna Zever";
  o.width = 1280;
  o.height = 820;
  o.handle_signals = false;
  o.bridge.files = vb::embedded::shell_test_page();
  Shell sh(std::move(o), core::Logger(core::StderrWriter(), core::Level::Info));

  std::atomic<int> loads{0};
  std::promise<nlohmann::json> rendered;
  std::vector<Screen> screens;
  std::pair<int, int> fitted{0, 0};
  sh.Bind("GetState", [](const nlohmann::json&) {
    return Reply::Ok({{"status", {{"state", "idle"}}}});
  });
  sh.Bind("Rendered", [&](const nlohmann::json& args) {
    rendered.set_value(args);
    return Reply::Ok(nullptr);
  });
  // What the controller's fitWindow does: shrink on a screen smaller than 1320 × 900.
  sh.OnPageLoaded([&](const core::Context&) {
    if (loads++ > 0) return;
    auto s = sh.Screens();
    ASSERT_TRUE(s) << s.error().text();
    screens = *s;
    int w = 1280, h = 820;
    for (auto& sc : screens) {
      if (sc.is_current && (sc.height < h + 80 || sc.width < w + 40)) w = 1080, h = 700;
    }
    fitted = {w, h};
    sh.SetSize(w, h);
    sh.Centre();
  });
  std::promise<core::Error> ran;
  std::jthread runner([&] { ran.set_value(sh.Run()); });
  auto fut = rendered.get_future();
  if (fut.wait_for(60s) != std::future_status::ready) {
    sh.Quit();
    FAIL() << "страница не ответила за 60 с";
  }
  auto args = fut.get();
  EXPECT_EQ(args[0], "Состояние: idle");
  EXPECT_EQ(args[1], "object");  // the shell's helper was injected
  EXPECT_TRUE(sh.HasWindow());
  EXPECT_GE(loads.load(), 1);
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0].width, 1366);
  EXPECT_EQ(screens[0].height, 768);
  EXPECT_TRUE(screens[0].is_current);
  EXPECT_EQ(fitted, (std::pair<int, int>{1080, 700}));
  // The window manager-less server applies sizes at once, but give GTK its round trip.
  std::pair<int, int> size{0, 0};
  for (int i = 0; i < 100 && size != fitted; ++i) {
    auto s = sh.Size();
    ASSERT_TRUE(s);
    size = *s;
    if (size != fitted) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(size, fitted);

  // A picture for a person to look at.
  std::string import = FindProgram("import");
  if (import.empty()) {
    std::cerr << "СНИМОК НЕ СДЕЛАН: нет программы import (пакет imagemagick)\n";
  } else {
    fs::create_directories(VB_SHELL_SCREENSHOT_DIR);
    std::string shot = std::string(VB_SHELL_SCREENSHOT_DIR) + "/shell_window.png";
    fs::remove(shot);
    EXPECT_EQ(RunProgram({import, "-display", x.display(), "-window", "root", shot}), 0);
    EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0, 1000u) << shot;
    std::cerr << "снимок окна: " << shot << "\n";
  }

  // The tray: built, updated and removed on the window thread. Without a tray host on this
  // bare X server nothing is shown, but every step must go through without error.
  std::vector<uint8_t> icon;
  {
    std::string shot = std::string(VB_SHELL_SCREENSHOT_DIR) + "/shell_window.png";
    std::string png = fs::exists(shot) ? ReadFile(shot) : "";
    icon.assign(png.begin(), png.end());
  }
  auto items = [] {
    std::vector<TrayItem> v(4);
    v[0] = {"open", "Открыть Vorna Zever", "", true, false, [] {}};
    v[1] = {"boost", "Погнали", "Включить ускорение выбранной игры", true, false, [] {}};
    v[2].separator = true;
    v[3] = {"quit", "Выход", "Закрыть Vorna Zever и отключить ускорение", true, false, [] {}};
    return v;
  };
  auto terr = sh.StartTray(icon, "Vorna Zever", items());
  EXPECT_FALSE(terr) << terr.text();
  EXPECT_TRUE(sh.StartTray(icon, "Vorna Zever", items()));  // one tray per program
  sh.UpdateTrayItem("boost", "Подождите…", false, "");
  sh.SetTrayTooltip("Vorna Zever — ускорение включено");
  sh.SetTrayItems(items());
  sh.RemoveTray();

  sh.Quit();
  auto r = ran.get_future();
  ASSERT_EQ(r.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(r.get());
#endif
}

// A program of the test's own (a window manager), stopped on destruction.
class Child {
 public:
  bool Start(std::vector<std::string> argv, std::vector<std::string> env) {
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
    return pid_ > 0;
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

// Counts the page's animation frames from inside it: every requestAnimationFrame callback is
// counted, and the count, document.hidden and the animation mode are reported through a second
// bridge connection several times a second. (WebKitGTK hides the page when a window manager
// minimises the window; the page must then stop asking for frames.)
constexpr std::string_view kFrameProbe = R"JS((() => {
  let frames = 0;
  const raf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (cb) => raf((t) => { frames++; cb(t); });
  const token = new URLSearchParams(location.search).get('token');
  const ws = new WebSocket(`ws://${location.host}/bridge?token=${encodeURIComponent(token)}`);
  let id = 1 << 30;
  ws.onopen = () => setInterval(() => ws.send(JSON.stringify({ id: id++, method: 'Frames',
    args: [frames, document.hidden, document.body.dataset.anim || ''] })), 150);
})();
)JS";

struct FrameReport {
  int64_t frames = 0;
  bool hidden = false;
  std::string mode;
};

TEST(Window, PageDrawsNoAnimationFramesWhileMinimised) {
#if !VB_SHELL_WINDOW
  GTEST_SKIP() << "ТЕСТ ОКНА ПРОПУЩЕН: сборка без GTK/WebKitGTK";
#else
  std::string xvfb = FindProgram("Xvfb");
  std::string twm = FindProgram("twm");
  if (xvfb.empty()) GTEST_SKIP() << "ТЕСТ ОКНА ПРОПУЩЕН: нет Xvfb (пакет xvfb)";
  // A bare X server cannot minimise a window: that is a window manager's job.
  if (twm.empty()) GTEST_SKIP() << "ТЕСТ ОКНА ПРОПУЩЕН: нет оконного менеджера twm (пакет twm)";
  VirtualDisplay x;
  ASSERT_TRUE(x.Start(xvfb, "1920x1080x24")) << "Xvfb не запустился";
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("NO_AT_BRIDGE", "1", 1);
  // twm's default fonts are not on a bare server (the server's built-in "fixed" is), and by
  // default it waits for a click to place each new window.
  char rc[] = "/tmp/vb-twmrc-XXXXXX";
  int rcfd = ::mkstemp(rc);
  ASSERT_GE(rcfd, 0);
  struct RemoveOnExit {
    const char* path;
    ~RemoveOnExit() { ::unlink(path); }
  } removeRc{rc};
  const std::string_view fonts =
      "TitleFont \"fixed\"\nMenuFont \"fixed\"\nIconFont \"fixed\"\nResizeFont "
      "\"fixed\"\nIconManagerFont \"fixed\"\nRandomPlacement\nUsePPosition \"on\"\nNoTitle\n";
  ASSERT_EQ(::write(rcfd, fonts.data(), fonts.size()), static_cast<ssize_t>(fonts.size()));
  ::close(rcfd);
  Child wm;
  ASSERT_TRUE(wm.Start({twm, "-f", rc}, {"DISPLAY=" + x.display(), "LANG=C"}));

  // The program's page, with the probe loaded before its modules run.
  PageFiles files = vb::embedded::shell_program_page();
  ASSERT_TRUE(files.contains("index.html"));
  const auto& idx = files.at("index.html").bytes;
  std::string index(reinterpret_cast<const char*>(idx.data()), idx.size());
  auto at = index.find("<script src=\"api.js\">");
  ASSERT_NE(at, std::string::npos);
  index.insert(at, "<script src=\"frame-probe.js\"></script>\n  ");
  auto view = [](std::string_view s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  files["index.html"] = PageFile{ContentTypeFor("index.html"), view(index)};
  files["frame-probe.js"] = PageFile{ContentTypeFor("frame-probe.js"), view(kFrameProbe)};

  Options o;
  o.title = "Vorna Zever";
  o.width = 1280;
  o.height = 820;
  o.handle_signals = false;
  o.bridge.files = std::move(files);
  Shell sh(std::move(o), core::Logger(core::StderrWriter(), core::Level::Info));
  const auto state = nlohmann::json::parse(R"({
    "status": {"state": "idle", "game": "", "server": "", "since": 0},
    "games": [{"id": "cs2", "name": "Counter-Strike 2", "short": "CS2", "genre": "Шутер",
               "processes": ["cs2.exe"], "colors": ["#f5a524", "#3b2a10"], "running": false}],
    "apps": [],
    "servers": [{"id": "lab", "name": "Лаборатория", "region": "DE", "online": true,
                 "routes": [{"name": "Напрямую", "region": "DE"}]}],
    "selectedGame": "cs2", "selectedServer": "lab", "mode": "duplicate",
    "env": {"admin": true, "windivert": true, "version": "test"},
    "account": {"enabled": false}, "update": {}, "features": {}
  })");
  sh.Bind("GetState", [&](const nlohmann::json&) { return Reply::Ok(state); });
  sh.Bind("Logs", [](const nlohmann::json&) { return Reply::Ok(nlohmann::json::array()); });
  std::mutex mu;
  std::condition_variable cv;
  std::vector<FrameReport> reports;
  sh.Bind("Frames", [&](const nlohmann::json& a) {
    {
      std::lock_guard lk(mu);
      reports.push_back({a.at(0).get<int64_t>(), a.at(1).get<bool>(), a.at(2).get<std::string>()});
    }
    cv.notify_all();
    return Reply::Ok(nullptr);
  });
  // Waits for a report that satisfies `ok`, counting reports from `from` on; its index or -1.
  auto waitFor = [&](size_t from, auto ok, std::chrono::seconds limit) -> int {
    std::unique_lock lk(mu);
    int found = -1;
    cv.wait_for(lk, limit, [&] {
      for (size_t i = from; i < reports.size(); ++i) {
        if (ok(reports[i])) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  };
  auto count = [&] {
    std::lock_guard lk(mu);
    return reports.size();
  };
  auto report = [&](int i) {
    std::lock_guard lk(mu);
    return reports.at(static_cast<size_t>(i));
  };
  auto drawing = [](const FrameReport& r) { return r.mode == "full" || r.mode == "light"; };

  std::promise<core::Error> ran;
  std::jthread runner([&] { ran.set_value(sh.Run()); });
  struct QuitOnExit {
    Shell& sh;
    ~QuitOnExit() { sh.Quit(); }
  } quit{sh};

  // Visible: the animation runs.
  int first = waitFor(0, drawing, 60s);
  ASSERT_GE(first, 0) << "страница не начала анимацию (последний режим: "
                      << (count() ? report(static_cast<int>(count()) - 1).mode : "нет отчётов")
                      << ")";
  // Xvfb has no graphics card: the window tells the page, which draws its light animation.
  EXPECT_EQ(report(first).mode, "light");
  const int64_t f0 = report(first).frames;
  ASSERT_GE(waitFor(
                first, [&](const FrameReport& r) { return r.frames >= f0 + 5; }, 10s),
            0)
      << "кадры не идут, пока окно видно";

  // Minimised: once the page has been told, not one more frame.
  sh.Minimise();
  int hidden = waitFor(
      count(), [](const FrameReport& r) { return r.hidden; }, 10s);
  ASSERT_GE(hidden, 0) << "страница не узнала, что окно свёрнуто";
  const int64_t f1 = report(hidden).frames;
  int later = waitFor(
      static_cast<size_t>(hidden) + 3, [](const FrameReport&) { return true; }, 10s);
  ASSERT_GE(later, 0) << "страница перестала отвечать в свёрнутом окне";
  EXPECT_LE(report(later).frames - f1, 1)
      << "свёрнутое окно продолжает рисовать: режим " << report(later).mode;
  EXPECT_EQ(report(later).mode, "none");

  // Shown again: the animation comes back by itself.
  sh.Show();
  int back = waitFor(
      count(), [](const FrameReport& r) { return !r.hidden; }, 10s);
  ASSERT_GE(back, 0) << "окно не вернулось";
  const int64_t f2 = report(back).frames;
  EXPECT_GE(waitFor(
                static_cast<size_t>(back),
                [&](const FrameReport& r) { return drawing(r) && r.frames >= f2 + 5; }, 10s),
            0)
      << "анимация не возобновилась";
#endif
}

TEST(Window, WithoutADisplayReportsItAndNamesHeadless) {
#if !VB_SHELL_WINDOW
  GTEST_SKIP() << "сборка без окна";
#else
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  Options o;
  o.handle_signals = false;
  Shell sh(std::move(o), core::Logger());
  bool started = false;
  sh.OnStartup([&](const core::Context&) { started = true; });
  auto err = sh.Run();
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("--headless"), std::string::npos) << err.text();
  EXPECT_FALSE(started);
#endif
}

}  // namespace
}  // namespace vb::shell
