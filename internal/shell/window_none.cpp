// The window in a build without GTK/WebKitGTK: it says why it is missing, and nothing else
// can be reached (Open never succeeds).
#include "internal/shell/native.h"

namespace vb::shell {

struct NativeWindow::Impl {};

core::Result<std::unique_ptr<NativeWindow>> NativeWindow::Open(const Options&, std::string,
                                                               WindowEvents, core::Logger) {
  return core::Fail(core::Errorf(
      "окно недоступно: программа собрана без GTK и WebKitGTK — запустите её с --headless и "
      "откройте показанный адрес в браузере"));
}
NativeWindow::NativeWindow(std::unique_ptr<Impl> i) : impl_(std::move(i)) {}
NativeWindow::~NativeWindow() = default;
void NativeWindow::Load(const std::string&) {}
void NativeWindow::Show() {}
void NativeWindow::Hide() {}
void NativeWindow::Minimize() {}
void NativeWindow::StartDrag() {}
void NativeWindow::ToggleMaximize() {}
void NativeWindow::SetSize(int, int) {}
std::pair<int, int> NativeWindow::Size() { return {0, 0}; }
void NativeWindow::Center() {}
std::vector<Screen> NativeWindow::Screens() { return {}; }
std::function<void()> NativeWindow::Waker(const std::shared_ptr<UiLoop>&) { return nullptr; }
void NativeWindow::RunLoop() {}
void NativeWindow::StopLoop() {}

}  // namespace vb::shell
