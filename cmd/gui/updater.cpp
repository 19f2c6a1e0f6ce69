/*
 * Cleanup is empty, and a check returns an empty error, leaving the view untouched.
 */
#include "cmd/gui/updater.h"

namespace vb::gui {

void Updates::CleanupAfterUpdate() {}

core::Error Updates::Check(const core::Context&) { return {}; }

}  // namespace vb::gui
