/*
 * Connects calls made by name to the App's methods. BindMethods gives `bind` one handler per name;
 * a handler that takes arguments reads them by position through the arg helpers and answers bad()
 * before App is called if one does not fit. Otherwise it calls App and shapes the outcome into a
 * CallReply, carrying the State, another value or only an error text. The handlers keep a plain
 * pointer to the App, so it must outlive them.
 */
#include "cmd/gui/bindings.h"

namespace vb::gui {

namespace {

// SECURITY: arguments come from the page; a wrong count or type is answered with an error, never
// thrown through the bridge or handed on as a default.
const char* const kBadArgs = "неверные аргументы вызова";

bool argString(const nlohmann::json& a, size_t i, std::string& out) {
  // The order matters: indexing a const JSON value that is no array throws, and indexing past its
  // end is undefined. For [] and i = 0, size 0 <= 0 ends the check before a[0] is touched. On
  // false, `out` keeps its old value.
  if (!a.is_array() || a.size() <= i || !a[i].is_string()) return false;
  out = a[i].get<std::string>();
  return true;
}

bool argBool(const nlohmann::json& a, size_t i, bool& out) {
  // Nothing is coerced: "yes", 1 and null are all refused, so a flag is set from a real JSON true
  // or false alone.
  if (!a.is_array() || a.size() <= i || !a[i].is_boolean()) return false;
  out = a[i].get<bool>();
  return true;
}

// A record whose members have the wrong type is still handed on, without those members: the
// method's own checks (and refusals) answer it as they answer a record the page left incomplete.
bool argGame(const nlohmann::json& a, size_t i, settings::CustomGame& out) {
  if (!a.is_array() || a.size() <= i || !a[i].is_object()) return false;
  const auto& o = a[i];
  // contains() has to come first, because `o` is const and reading an absent key from a const
  // object is undefined. With {"id": 7} the key exists but is no string, so ID keeps its default.
  if (o.contains("id") && o["id"].is_string()) out.ID = o["id"].get<std::string>();
  if (o.contains("name") && o["name"].is_string()) out.Name = o["name"].get<std::string>();
  if (o.contains("processes") && o["processes"].is_array()) {
    for (const auto& p : o["processes"]) {
      // Unfit entries are skipped one by one: [5, "game.exe"] leaves just "game.exe". Names are
      // appended, so `out` has to come in with an empty list.
      if (p.is_string()) out.Processes.push_back(p.get<std::string>());
    }
  }
  return true;
}

// The State goes out even beside an error, so a refused command still tells the page what is in
// force.
CallReply reply(const StateErr& r) { return {json(r.first), r.second ? r.second.text() : ""}; }
// The result is null on success too; an empty error text is what marks success.
CallReply errOnly(const core::Error& e) { return {nullptr, e ? e.text() : ""}; }
// A sign-in step: its AuthResult, or nothing beside the error.
CallReply auth(const std::pair<AuthResult, core::Error>& r) {
  // The error wins: whatever r.first holds is dropped and not sent.
  if (r.second) return {nullptr, r.second.text()};
  return {json(r.first), ""};
}
// A value, or nothing beside the error.
CallReply value(const std::pair<json, core::Error>& r) {
  if (r.second) return {nullptr, r.second.text()};
  return {r.first, ""};
}
// The null result sets this answer apart from that of a command which ran and failed, since the
// latter still carries the State.
CallReply bad() { return {nullptr, kBadArgs}; }

}  // namespace

// The local helpers capture `bind` by reference, which is sound because they are used only during
// this call. The handlers they create may be kept for later, so these hold copies of `f`, and
// through it of the App pointer, and nothing from this stack frame.
void BindMethods(App& app, const std::function<void(std::string, BoundMethod)>& bind) {
  App* a = &app;
  auto none = [&](std::string name, std::function<StateErr()> f) {
    bind(std::move(name), [f](const nlohmann::json&) { return reply(f()); });
  };
  auto str = [&](std::string name, std::function<StateErr(const std::string&)> f) {
    bind(std::move(name), [f](const nlohmann::json& args) {
      std::string s;
      return argString(args, 0, s) ? reply(f(s)) : bad();
    });
  };
  auto flag = [&](std::string name, std::function<StateErr(bool)> f) {
    bind(std::move(name), [f](const nlohmann::json& args) {
      bool b = false;
      return argBool(args, 0, b) ? reply(f(b)) : bad();
    });
  };
  auto game = [&](std::string name, std::function<StateErr(const settings::CustomGame&)> f) {
    bind(std::move(name), [f](const nlohmann::json& args) {
      // A fresh record for each call: threads share nothing here, and process names from an
      // earlier call cannot pile up in the list.
      settings::CustomGame g;
      return argGame(args, 0, g) ? reply(f(g)) : bad();
    });
  };

  bind("GetState", [a](const nlohmann::json&) { return CallReply{json(a->GetState()), ""}; });
  none("Start", [a] { return a->Start(); });
  none("Stop", [a] { return a->Stop(); });
  // Bound directly and not through `str`, because the answer is a list of paths and not the State.
  bind("TestServer", [a](const nlohmann::json& args) {
    std::string id;
    if (!argString(args, 0, id)) return bad();
    auto [paths, err] = a->TestServer(id);
    if (err) return CallReply{nullptr, err.text()};
    return CallReply{jsonList(paths), ""};
  });
  str("SelectGame", [a](const std::string& s) { return a->SelectGame(s); });
  str("SelectServer", [a](const std::string& s) { return a->SelectServer(s); });
  str("SetMode", [a](const std::string& s) { return a->SetMode(s); });
  flag("SetTunnelTCP", [a](bool b) { return a->SetTunnelTCP(b); });
  flag("SetPUBGLobby", [a](bool b) { return a->SetPUBGLobby(b); });
  flag("SetAutoRoute", [a](bool b) { return a->SetAutoRoute(b); });
  game("SaveGame", [a](const settings::CustomGame& g) { return a->SaveGame(g); });
  str("DeleteGame", [a](const std::string& s) { return a->DeleteGame(s); });
  game("SaveApp", [a](const settings::CustomGame& g) { return a->SaveApp(g); });
  str("DeleteApp", [a](const std::string& s) { return a->DeleteApp(s); });
  bind("SetAppEnabled", [a](const nlohmann::json& args) {
    std::string id;
    bool on = false;
    // The || stops at the first argument that does not fit, and App is called only when both were
    // read. ["chrome"] fails at position 1, since its size 1 <= 1.
    if (!argString(args, 0, id) || !argBool(args, 1, on)) return bad();
    return reply(a->SetAppEnabled(id, on));
  });
  flag("SetAutostart", [a](bool b) { return a->SetAutostart(b); });
  flag("SetTrayOnClose", [a](bool b) { return a->SetTrayOnClose(b); });
  bind("RunningProcesses", [a](const nlohmann::json&) {
    auto [list, err] = a->RunningProcesses();
    if (err) return CallReply{nullptr, err.text()};
    return CallReply{jsonList(list), ""};
  });
  bind("RestartApp", [a](const nlohmann::json& args) {
    std::string id;
    if (!argString(args, 0, id)) return bad();
    auto err = a->RestartApp(id);
    // Answers with the error alone; the State is not sent along, unlike the commands bound through
    // `none`, `str`, `flag` and `game`.
    return CallReply{nullptr, err ? err.text() : ""};
  });
  bind("Logs", [a](const nlohmann::json&) { return CallReply{jsonList(a->Logs()), ""}; });
  bind("ShowWindow", [a](const nlohmann::json&) {
    a->ShowWindow();
    return CallReply{nullptr, ""};
  });
  bind("CloseWindow", [a](const nlohmann::json&) {
    a->CloseWindow();
    return CallReply{nullptr, ""};
  });
  bind("QuitApp", [a](const nlohmann::json&) {
    a->QuitApp();
    return CallReply{nullptr, ""};
  });

  // Account.
  auto strings = [&](std::string name, size_t n,
                     std::function<CallReply(const std::vector<std::string>&)> f) {
    bind(std::move(name), [n, f](const nlohmann::json& args) {
      // Sized up front so that argString can write into v[i]. `f` indexes `v` without a check, so
      // `n` must exceed the highest index it uses: ResetPassword reads v[2] and therefore asks for
      // 3.
      std::vector<std::string> v(n);
      for (size_t i = 0; i < n; ++i) {
        if (!argString(args, i, v[i])) return bad();
      }
      return f(v);
    });
  };
  strings("Register", 2, [a](const auto& v) { return auth(a->Register(v[0], v[1])); });
  strings("Verify", 2, [a](const auto& v) { return auth(a->Verify(v[0], v[1])); });
  strings("Login", 2, [a](const auto& v) { return auth(a->Login(v[0], v[1])); });
  bind("ResendCode", [a](const nlohmann::json& args) {
    std::string email;
    bool reset = false;
    // The flag is required: a call with the email alone is refused and does not fall back to
    // false.
    if (!argString(args, 0, email) || !argBool(args, 1, reset)) return bad();
    return errOnly(a->ResendCode(email, reset));
  });
  strings("ForgotPassword", 1, [a](const auto& v) { return errOnly(a->ForgotPassword(v[0])); });
  strings("ResetPassword", 3,
          [a](const auto& v) { return auth(a->ResetPassword(v[0], v[1], v[2])); });
  strings("LoginBrowser", 1, [a](const auto& v) { return auth(a->LoginBrowser(v[0])); });
  bind("ConfirmBrowserLogin", [a](const nlohmann::json& args) {
    bool yes = false;
    if (!argBool(args, 0, yes)) return bad();
    return auth(a->ConfirmBrowserLogin(yes));
  });
  bind("CancelBrowserLogin", [a](const nlohmann::json&) {
    a->CancelBrowserLogin();
    return CallReply{nullptr, ""};
  });
  // AuthProviders and Devices already hand back JSON, which `value` passes on unchanged.
  bind("AuthProviders", [a](const nlohmann::json&) { return value(a->AuthProviders()); });
  none("Logout", [a] { return a->Logout(); });
  bind("Devices", [a](const nlohmann::json&) { return value(a->Devices()); });
  bind("LogoutOthers", [a](const nlohmann::json&) { return errOnly(a->LogoutOthers()); });
  strings("ChangePassword", 2,
          [a](const auto& v) { return errOnly(a->ChangePassword(v[0], v[1])); });
  strings("ChangeEmail", 2, [a](const auto& v) { return errOnly(a->ChangeEmail(v[0], v[1])); });
  // Goes through `str` and not `strings`, since its answer is the State beside the error, as for
  // the settings commands.
  str("ConfirmEmail", [a](const std::string& s) { return a->ConfirmEmail(s); });
  none("RefreshAccount", [a] { return a->RefreshAccount(); });
}

}  // namespace vb::gui
