// The tray in a build without libayatana-appindicator3.
#include "internal/shell/native.h"

namespace vb::shell {

// Empty, but it has to be complete before the defaulted destructor below, because unique_ptr
// cannot delete an incomplete type.
struct NativeTray::Impl {};

core::Result<std::unique_ptr<NativeTray>> NativeTray::Open(const std::vector<uint8_t>&,
                                                           const std::string&,
                                                           std::vector<TrayMenuItem>,
                                                           core::Logger) {
  // Fails whatever the arguments, so Open never yields a tray and callers must handle the error.
  return core::Fail(
      core::Errorf("значок в трее недоступен: программа собрана без libayatana-appindicator3"));
}
NativeTray::NativeTray(std::unique_ptr<Impl> i) : impl_(std::move(i)) {}
NativeTray::~NativeTray() = default;
// The setters do nothing; they are defined so that code calling them still links.
void NativeTray::SetTooltip(const std::string&) {}
void NativeTray::SetItems(std::vector<TrayMenuItem>) {}
void NativeTray::UpdateItem(const std::string&, const std::string&, bool, const std::string&) {}
// The appindicator build also returns an empty string when it finds no icon file.
std::string NativeTray::IconFile() const { return ""; }

}  // namespace vb::shell
