#include "cmd/gui/testing.h"

namespace vb::gui {
namespace {

TEST(Account, SignedOutWithoutABackend) {
  Harness h;
  App& app = h.startup();
  EXPECT_FALSE(app.GetState().Account.Enabled);
  EXPECT_EQ(app.Login("a@b.ru", "x").second.text(), "аккаунты выключены");
}

}  // namespace
}  // namespace vb::gui
