/*
 * Checks Shell without a display by running it headless, and OpenURL with a replaced PATH. Most
 * Shell tests put Run on a second thread, wait with Eventually until it is up, act on it as the
 * page, the user or the system would, and then end it with Quit or a signal. Journal and the
 * atomics carry what the hooks saw back to the test thread. The OpenURL tests change the PATH of
 * the whole process and put it back afterwards.
 */
#include "internal/shell/shell.h"

#include "internal/shell/testing_client.h"
#include "internal/testutil/testutil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace vb::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using testutil::Eventually;

// Records hook calls in order, from whichever thread makes them.
struct Journal {
  void Add(std::string s) {
    std::lock_guard lk(mu);
    events.push_back(std::move(s));
  }
  // Returns a copy, so the caller can compare it while hooks go on adding.
  std::vector<std::string> Get() {
    std::lock_guard lk(mu);
    return events;
  }
  std::mutex mu;
  std::vector<std::string> events;
};

// Signal handling is off because it applies to the whole process; the one test that needs it turns
// it back on.
Options Headless(std::ostream* out) {
  Options o;
  o.Title = "Vorna Zever";
  o.Headless = true;
  o.URLOut = out;
  o.HandleSignals = false;
  return o;
}

std::unique_ptr<testing::WsClient> PageFor(const std::string& url) {
  static const std::regex re(R"(^http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64})$)");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(url, m, re)) << url;
  auto port = static_cast<uint16_t>(std::stoi(m[1]));
  auto c = std::make_unique<testing::WsClient>();
  EXPECT_TRUE(c->Connect(port, "/bridge?token=" + m[2].str(), "http://127.0.0.1:" + m[1].str()));
  return c;
}

TEST(ShellHeadless, RunsHooksInOrderServesCallsAndQuitsWhenAllowed) {
  std::ostringstream out;
  Shell sh(Headless(&out), core::Logger());
  Journal j;
  std::atomic<bool> allowClose{false};
  core::Context shutdownCtx;
  sh.Bind("GetState", [](const json&) { return Reply::Ok({{"status", {{"state", "idle"}}}}); });
  sh.OnStartup([&](const core::Context& ctx) { j.Add(ctx.Done() ? "startup(done)" : "startup"); });
  sh.OnBeforeClose([&](const core::Context&) {
    j.Add("beforeClose");
    return !allowClose.load();  // true keeps the program running
  });
  sh.OnShutdown(
      [&](const core::Context& ctx) { j.Add(ctx.Done() ? "shutdown(done)" : "shutdown"); });
  std::promise<core::Error> ran;
  std::jthread runner([&] { ran.set_value(sh.Run()); });
  // The address appears as soon as the bridge listens, which is before the startup hook, so the
  // journal is checked as well.
  ASSERT_TRUE(Eventually([&] { return !j.Get().empty() && !sh.URL().empty(); }));
  EXPECT_FALSE(sh.HasWindow());

  auto page = PageFor(sh.URL());
  page->Call(1, "GetState");
  auto got = page->Read();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["result"]["status"]["state"], "idle");
  // The page's window buttons answer even without a window.
  for (const char* method : {"WindowMinimise", "WindowToggleMaximise", "WindowStartDrag"}) {
    SCOPED_TRACE(method);
    page->Call(2, method);
    got = page->Read();
    ASSERT_TRUE(got);
    // Each reply is read before the next call is sent, so reusing id 2 is unambiguous.
    EXPECT_EQ(got->dump(), R"({"id":2,"result":null})");
  }

  // A refused close leaves everything running.
  sh.Quit();
  // Two entries, startup and beforeClose, show that the refusal has happened. Changing allowClose
  // before this point could let the first Quit through.
  ASSERT_TRUE(Eventually([&] { return j.Get().size() == 2; }));
  page->Call(3, "GetState");
  ASSERT_TRUE(page->Read());

  allowClose = true;
  sh.Quit();
  auto fut = ran.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  // An Error that converts to false means success.
  EXPECT_FALSE(fut.get());
  runner.join();
  // beforeClose appears twice, once refused and once allowed. The last entry says done because Run
  // cancels the context before it calls the shutdown hook.
  EXPECT_EQ(j.Get(),
            (std::vector<std::string>{"startup", "beforeClose", "beforeClose", "shutdown(done)"}));
  // One line on standard output: the page address with its token; the page is gone now.
  std::string printed = out.str();
  ASSERT_FALSE(printed.empty());
  EXPECT_EQ(printed.back(), '\n');
  // The first newline is also the last character, so exactly one line was printed.
  EXPECT_EQ(printed.find('\n'), printed.size() - 1);
  EXPECT_FALSE(page->Read());
  EXPECT_EQ(sh.URL(), "");
}

TEST(ShellHeadless, WindowTrayAndNotificationsSayThereIsNoWindow) {
  std::ostringstream out;
  Shell sh(Headless(&out), core::Logger());
  // Declared after sh and so destroyed first: the jthread joins, and Run has returned before the
  // Shell goes.
  std::jthread runner([&] { (void)sh.Run(); });
  ASSERT_TRUE(Eventually([&] { return !sh.URL().empty(); }));
  auto screens = sh.Screens();
  ASSERT_FALSE(screens);
  EXPECT_NE(screens.error().text().find("без окна"), std::string::npos);
  EXPECT_FALSE(sh.Size());
  EXPECT_NE(sh.StartTray({}, "Vorna Zever", {}).text().find("без окна"), std::string::npos);
  EXPECT_NE(sh.Notify({"1", "t", "b", {}}).text().find("без окна"), std::string::npos);
  // Plain operations are quietly nothing.
  sh.Show();
  sh.Hide();
  sh.SetSize(1080, 700);
  sh.Center();
  sh.UpdateTrayItem("boost", "Погнали", true, "");
  sh.Quit();
}

TEST(ShellHeadless, QuitBeforeTheLoopStartsStillEndsRun) {
  std::ostringstream out;
  Shell sh(Headless(&out), core::Logger());
  // Quit from inside start-up: queued, handled once the loop runs.
  sh.OnStartup([&](const core::Context&) { sh.Quit(); });
  // Run is called on the test thread itself, so a lost Quit would show up as a test that never
  // ends.
  EXPECT_FALSE(sh.Run());
}

TEST(ShellHeadless, SecondLaunchShowsTheFirstAndEnds) {
  // Both copies share this folder and the same ID, which makes them compete for one lock away from
  // the user's real runtime folder.
  testutil::ScratchDir dir("vb-shell-test");
  std::ostringstream out1, out2;
  Options o1 = Headless(&out1);
  o1.SingleInstanceID = "vorna-boost-test";
  o1.RuntimeDir = dir.Path();
  Shell first(std::move(o1), core::Logger());
  std::promise<void> shown;
  first.OnSecondInstance([&] { shown.set_value(); });
  std::jthread runner([&] { (void)first.Run(); });
  // Run takes the lock before it opens the bridge, so a non-empty address means the first copy
  // already holds it.
  ASSERT_TRUE(Eventually([&] { return !first.URL().empty(); }));

  Options o2 = Headless(&out2);
  o2.SingleInstanceID = "vorna-boost-test";
  o2.RuntimeDir = dir.Path();
  Shell second(std::move(o2), core::Logger());
  bool secondStarted = false;
  second.OnStartup([&](const core::Context&) { secondStarted = true; });
  auto err = second.Run();
  EXPECT_TRUE(err.is(ErrAlreadyRunning)) << err.text();
  EXPECT_FALSE(secondStarted);
  EXPECT_EQ(out2.str(), "");  // no page, no address
  // The callback is posted to the first copy's loop, so it may run a little after second.Run has
  // returned.
  EXPECT_EQ(shown.get_future().wait_for(5s), std::future_status::ready);
  first.Quit();
}

TEST(ShellHeadless, TerminationSignalQuitsWithoutAskingAndRunsShutdown) {
  std::ostringstream out;
  Options o = Headless(&out);
  o.HandleSignals = true;
  Shell sh(std::move(o), core::Logger());
  std::atomic<bool> started{false}, asked{false}, shut{false};
  sh.OnStartup([&](const core::Context&) { started = true; });
  // Even a controller that would hide to the tray cannot refuse a termination signal.
  sh.OnBeforeClose([&](const core::Context&) {
    asked = true;
    return true;
  });
  sh.OnShutdown([&](const core::Context&) { shut = true; });
  std::promise<core::Error> ran;
  std::jthread runner([&] { ran.set_value(sh.Run()); });
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  // Run installs the signal watch before it calls the startup hook, so started means the handler
  // is in place. Raised any earlier, SIGTERM would end the test process.
  ASSERT_EQ(std::raise(SIGTERM), 0);
  auto fut = ran.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(fut.get());
  EXPECT_FALSE(asked.load());
  EXPECT_TRUE(shut.load());
}

TEST(OpenURL, RefusesAnythingButWebAddresses) {
  for (const char* url :
       {"file:///etc/passwd", "javascript:alert(1)", "--help", "", "HTTP://upper.example",
        "ftp://x.example", "https://a.example/\nb", "https://a.example/\x7f"}) {
    EXPECT_TRUE(OpenURL(url)) << url;
  }
}

TEST(OpenURL, HandsTheAddressToXdgOpenAsOneArgument) {
  testutil::ScratchDir dir("vb-shell-test");
  std::string record = dir.Path() + "/args";
  {
    // A stand-in opener that writes down how many arguments it got and each one.
    std::ofstream f(dir.Path() + "/xdg-open");
    // Written under a temporary name and then renamed, so the test cannot find a half-written
    // record.
    f << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > '" << record
      << ".tmp' && mv '" << record << ".tmp' '" << record << "'\n";
  }
  // FindInPath accepts only files it may execute.
  fs::permissions(dir.Path() + "/xdg-open", fs::perms::owner_all);
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.Path() + ":/usr/bin:/bin").c_str(), 1);
  // A shell would split or expand the space, semicolon, ampersand, $( ) and backticks. Passed
  // straight to execve they arrive unchanged, as one argument.
  const std::string url = "https://vorna.example/a b?x=1;rm -rf ~&y=$(id)`id`";
  auto err = OpenURL(url);
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_FALSE(err) << err.text();
  // OpenURL waits only for the middle process, so the opener may still be writing after it
  // returns.
  ASSERT_TRUE(Eventually([&] { return fs::exists(record); }));
  std::ifstream in(record);
  std::string n, arg;
  std::getline(in, n);
  std::getline(in, arg);
  EXPECT_EQ(n, "1");
  EXPECT_EQ(arg, url);
}

TEST(OpenURL, SaysSoWhenThereIsNoOpener) {
  // PATH becomes this empty folder and not an empty string, for which FindInPath would fall back
  // to the usual system folders.
  testutil::ScratchDir dir("vb-shell-test");
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", dir.Path().c_str(), 1);
  auto err = OpenURL("https://vorna.example/");
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("xdg-open"), std::string::npos);
}

}  // namespace
}  // namespace vb::shell
