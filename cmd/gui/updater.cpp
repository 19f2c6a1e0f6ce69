// Updates. Checking for a new release and replacing the program need the backend and the signed
// manifest; without a backend client there is nothing to check.
#include "cmd/gui/app.h"

namespace vb::gui {

void App::cleanupAfterUpdate() {}

core::Error App::checkUpdate(const core::Context&) { return {}; }

}  // namespace vb::gui
