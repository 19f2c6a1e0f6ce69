// Message boxes in a build without GTK: there is none to show.
#include "internal/shell/message_box.h"

namespace vb::shell {

core::Result<bool> MessageBox(const std::string&, const std::string&, BoxKind) {
  return core::Fail(core::Errorf("окно недоступно: программа собрана без GTK"));
}

}  // namespace vb::shell
