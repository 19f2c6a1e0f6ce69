/*
 * Calls the bound methods the way the page does, by name with a JSON array, and checks both halves
 * of the answer. One App from the Harness serves the whole test, so later steps see the state that
 * earlier ones left: "pubg", selected first, is what the failed commands are expected to still
 * report.
 */
#include "cmd/gui/bindings.h"
#include "cmd/gui/testing.h"

namespace vb::gui {
namespace {

TEST(Bindings, ArgumentsAndAnswers) {
  Harness h;
  h.writeSettings([](settings::Settings& s) { s.Servers = {makeServer("s1", "Франкфурт", "DE")}; });
  App& app = h.startup();
  std::map<std::string, BoundMethod> m;
  BindMethods(app, [&](std::string n, BoundMethod f) { m[std::move(n)] = std::move(f); });
  for (const char* name : {"GetState",      "Start",          "Stop",
                           "TestServer",    "SelectGame",     "SelectServer",
                           "SetMode",       "SetTunnelTCP",   "SetPUBGLobby",
                           "SetAutoRoute",  "SaveGame",       "DeleteGame",
                           "SaveApp",       "DeleteApp",      "SetAppEnabled",
                           "SetAutostart",  "SetTrayOnClose", "RunningProcesses",
                           "Logs",          "ShowWindow",     "CloseWindow",
                           "QuitApp",       "Register",       "Verify",
                           "Login",         "ResendCode",     "ForgotPassword",
                           "ResetPassword", "LoginBrowser",   "CancelBrowserLogin",
                           "AuthProviders", "Logout",         "Devices",
                           "LogoutOthers",  "ChangePassword", "ChangeEmail",
                           "ConfirmEmail",  "RefreshAccount", "ConfirmBrowserLogin"}) {
    // count() looks without inserting, whereas m[name] would add an empty function for an absent
    // name. EXPECT lets the loop go on and report every absent name in one run.
    EXPECT_TRUE(m.count(name)) << name;
  }

  auto r = m["SelectGame"](nlohmann::json::array({"pubg"}));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.result["selectedGame"], "pubg");

  // A failed command still answers with the state.
  r = m["SelectGame"](nlohmann::json::array({"lol"}));
  EXPECT_EQ(r.error, "игра не найдена");
  EXPECT_EQ(r.result["selectedGame"], "pubg");

  // Each value fails a different check or reaches it differently: [] is too short, [5] holds no
  // string, and null and {} are not arrays.
  for (auto args : {nlohmann::json::array(), nlohmann::json::array({5}), nlohmann::json(nullptr),
                    nlohmann::json::object()}) {
    SCOPED_TRACE(args.dump());
    r = m["SelectGame"](args);
    EXPECT_EQ(r.error, "неверные аргументы вызова");
    // Null, and not the State, shows that the call was turned away before the command ran.
    EXPECT_TRUE(r.result.is_null());
  }
  r = m["SetAppEnabled"](nlohmann::json::array({"chrome", "yes"}));
  EXPECT_EQ(r.error, "неверные аргументы вызова");
  r = m["SetAppEnabled"](nlohmann::json::array({"chrome", true}));
  EXPECT_EQ(r.error, "");
  // Reads the application by position, so it relies on "chrome" being second in the State's list.
  EXPECT_EQ(r.result["apps"][1]["enabled"], true);

  // Own games and applications are refused as such, however the record is filled in.
  struct Refusal {
    const char* method;
    nlohmann::json record;
    const char* want;
  } refusals[] = {
      {"SaveGame",
       {{"name", "Моя игра"}, {"processes", {"game.exe"}}},
       "добавление своих игр пока недоступно"},
      {"SaveGame",
       {{"name", "Моя игра"}, {"processes", {5, "game.exe"}}},
       "добавление своих игр пока недоступно"},
      {"SaveApp",
       {{"id", 7}, {"processes", "app.exe"}},
       "добавление своих приложений пока недоступно"},
  };
  // Members of the wrong type must not turn into an argument error. In the second record the 5 is
  // dropped and "game.exe" stays; in the third both the numeric id and the string given for
  // processes are dropped, so SaveApp gets an empty record and still answers with its own refusal.
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.record.dump());
    r = m[c.method](nlohmann::json::array({c.record}));
    EXPECT_EQ(r.error, c.want);
    EXPECT_EQ(r.result["selectedGame"], "pubg");
  }
  // A bare string is no record at all, so here the binding refuses and SaveGame is not reached.
  r = m["SaveGame"](nlohmann::json::array({"game.exe"}));
  EXPECT_EQ(r.error, "неверные аргументы вызова");

  r = m["TestServer"](nlohmann::json::array({"nope"}));
  EXPECT_EQ(r.error, "сервер не найден");
  // Unlike SelectGame, a failed TestServer carries no State beside its error.
  EXPECT_TRUE(r.result.is_null());
  r = m["RunningProcesses"](nlohmann::json::array());
  EXPECT_EQ(r.result.dump(), R"(["game.exe"])");
  r = m["GetState"](nlohmann::json::array());
  EXPECT_EQ(r.result["status"]["state"], "idle");
  // Journal lines go out numbered, so the page can merge what it read with what it heard.
  r = m["Logs"](nlohmann::json::array());
  // ASSERT and not EXPECT: the lines below index into the result, so the test must stop if it is
  // no array.
  ASSERT_TRUE(r.result.is_array());
  EXPECT_EQ(r.result[0]["seq"], 1);
  EXPECT_NE(r.result[0]["line"].get<std::string>().find("level="), std::string::npos);
}

}  // namespace
}  // namespace vb::gui
