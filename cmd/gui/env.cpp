/*
 * Feeds the two caches from the functions in Deps; an unset function or a failed listing becomes
 * false or an empty set, which callers cannot tell from a real negative.
 */
#include "cmd/gui/env.h"

namespace vb::gui {

EnvCache::EnvCache(const Deps& deps, const core::Clock& clock)
    : cache_(clock, kEnvRefresh, [&deps](const Reading& last, bool first) {
        // Copying the last reading carries admin forward, since only the first call sets it.
        Reading next = last;
        if (first) next.admin = deps.admin && deps.admin();
        next.windivert = deps.winDivertPresent && deps.winDivertPresent();
        return next;
      }) {}

RunningNames::RunningNames(const Deps& deps, const core::Clock& clock)
    : cache_(clock, kRunningRefresh,
             [&deps](const procs::NameSet&, bool) { return readRunning(deps); }) {}

procs::NameSet readRunning(const Deps& deps) {
  if (!deps.running) return {};
  auto r = deps.running();
  return r ? *r : procs::NameSet{};
}

}  // namespace vb::gui
