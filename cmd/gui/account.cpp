// The account as the page sees it. Without a backend client accounts are switched off; sign-in
// and the saved login join here with the backend client.
#include "cmd/gui/app.h"

namespace vb::gui {

void App::initAccount() {
  acct = deps_.acct;
  std::lock_guard lk(mu);
  account = AccountView{};
  account.Enabled = acct != nullptr;
  account.Email = settings.AccountEmail;
}

}  // namespace vb::gui
