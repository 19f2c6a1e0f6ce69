// The running programs the page offers, and reopening an application of the catalog after its
// tunnel changed: the page offers it when the user switches an application that is running.
#include "cmd/gui/programs.h"

#include <fmt/format.h>

#include <algorithm>

namespace vb::gui {

using namespace std::chrono_literals;

// How long the application gets to close by itself before it is killed, and the pause before it
// is started again so that its single-instance lock is gone.
static constexpr auto kCloseLimit = 8s;
static constexpr auto kReopenPause = 500ms;

// Browsers that bring back their tabs when asked to.
static bool restoresSession(const std::string& id) {
  static const char* const ids[] = {"chrome", "msedge", "yandex", "opera", "brave"};
  return std::any_of(std::begin(ids), std::end(ids), [&](const char* x) { return id == x; });
}

std::pair<std::vector<std::string>, core::Error> Programs::RunningProcesses() {
  std::vector<std::string> self;
  if (rt_.deps().executable) {
    if (auto exe = rt_.deps().executable()) self.emplace_back(procs::baseName(*exe));
  }
  if (!rt_.deps().candidates) return {{}, {}};
  auto r = rt_.deps().candidates(self);
  if (!r) return {{}, r.error()};
  return {std::move(*r), {}};
}

core::Error Programs::RestartApp(const std::string& id) {
  std::optional<apps::App> entry;
  for (const auto& a : apps::List()) {
    if (a.ID == id) entry = a;  // the last entry with this id wins
  }
  if (!entry) return core::Error::New("приложение не найдено");
  const Deps& d = rt_.deps();
  if (!d.findProcs || !d.closeProcs || !d.reopen) {
    return core::Error::New("перезапуск приложений недоступен в этой сборке");
  }
  auto found = d.findProcs(entry->Processes);
  if (!found) return found.error();
  if (found->empty()) return {};
  rt_.log().Info("перезапуск приложения",
                 {{"app", id}, {"процессов", static_cast<int>(found->size())}});
  d.closeProcs(*found, kCloseLimit);
  if (!rt_.clock().Sleep(rt_.ctx(), kReopenPause)) return ErrClosing;
  std::vector<std::string> args;
  if (restoresSession(id)) args.emplace_back("--restore-last-session");
  if (auto err = d.reopen(found->front(), args)) {
    rt_.log().Warn("не удалось открыть приложение снова", {{"app", id}, {"err", err}});
    return core::Error::New(fmt::format(
        "{} закрыт, но открыть его снова не получилось — откройте его сами.", entry->Name));
  }
  return {};
}

void Programs::Bind(Binder& b) {
  b.Method("RunningProcesses", [this] { return RunningProcesses(); });
  b.Method("RestartApp", [this](const std::string& id) { return RestartApp(id); });
}

}  // namespace vb::gui
