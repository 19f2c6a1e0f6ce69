// Programs: the programs running on this computer as the controller sees them — the names the
// games' and applications' running flags are read from (kept off every lock, see env.h), the
// list the page offers when the user picks a program, and reopening an application after its
// tunnel changed.
//
// Thread safety: every method may be called from any thread; refresh() reads /proc and is called
// with no part's lock held.
#pragma once

#include "cmd/gui/binder.h"
#include "cmd/gui/env.h"
#include "cmd/gui/runtime.h"

namespace vb::gui {

class Programs {
 public:
  explicit Programs(Runtime& rt) : rt_(rt), running_(rt.deps(), rt.clock()) {}

  // Reads the running programs again unless the last reading is younger than kRunningRefresh.
  void refresh() { running_.refresh(); }
  // The last reading: file names, lower case.
  procs::NameSet running() const { return running_.get(); }

  // The running programs the user may pick, without this program itself.
  std::pair<std::vector<std::string>, core::Error> RunningProcesses();
  // Closes a running application of the catalog and starts it again as the desktop user, so
  // that its traffic takes the tunnel just switched on or off.
  core::Error RestartApp(const std::string& id);

  // Page methods: RunningProcesses, RestartApp.
  void Bind(Binder& b);

 private:
  Runtime& rt_;
  RunningNames running_;
};

}  // namespace vb::gui
