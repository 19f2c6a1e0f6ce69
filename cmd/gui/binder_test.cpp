#include "cmd/gui/testing.h"

#include <fstream>
#include <regex>
#include <set>

namespace vb::gui {
namespace {

TEST(Bindings, ArgumentsAndAnswers) {
  Harness h;
  h.writeSettings([](settings::Settings& s) { s.Servers = {makeServer("s1", "Франкфурт", "DE")}; });
  TestApp& app = h.startup();
  std::map<std::string, BoundMethod> m;
  app.BindPage([&](std::string n, BoundMethod f) { m[std::move(n)] = std::move(f); });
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
                           "ConfirmEmail",  "RefreshAccount"}) {
    EXPECT_TRUE(m.count(name)) << name;
  }

  auto r = m["SelectGame"](nlohmann::json::array({"pubg"}));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.result["selectedGame"], "pubg");

  // A failed command still answers with the state.
  r = m["SelectGame"](nlohmann::json::array({"lol"}));
  EXPECT_EQ(r.error, "игра не найдена");
  EXPECT_EQ(r.result["selectedGame"], "pubg");

  for (auto args : {nlohmann::json::array(), nlohmann::json::array({5}), nlohmann::json(nullptr),
                    nlohmann::json::object()}) {
    SCOPED_TRACE(args.dump());
    r = m["SelectGame"](args);
    EXPECT_EQ(r.error, "неверные аргументы вызова");
    EXPECT_TRUE(r.result.is_null());
  }
  r = m["SetAppEnabled"](nlohmann::json::array({"chrome", "yes"}));
  EXPECT_EQ(r.error, "неверные аргументы вызова");
  r = m["SetAppEnabled"](nlohmann::json::array({"chrome", true}));
  EXPECT_EQ(r.error, "");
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
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.record.dump());
    r = m[c.method](nlohmann::json::array({c.record}));
    EXPECT_EQ(r.error, c.want);
    EXPECT_EQ(r.result["selectedGame"], "pubg");
  }
  r = m["SaveGame"](nlohmann::json::array({"game.exe"}));
  EXPECT_EQ(r.error, "неверные аргументы вызова");

  r = m["TestServer"](nlohmann::json::array({"nope"}));
  EXPECT_EQ(r.error, "сервер не найден");
  EXPECT_TRUE(r.result.is_null());
  r = m["RunningProcesses"](nlohmann::json::array());
  EXPECT_EQ(r.result.dump(), R"(["game.exe"])");
  r = m["GetState"](nlohmann::json::array());
  EXPECT_EQ(r.result["status"]["state"], "idle");
  // Journal lines go out numbered, so the page can merge what it read with what it heard.
  r = m["Logs"](nlohmann::json::array());
  ASSERT_TRUE(r.result.is_array());
  EXPECT_EQ(r.result[0]["seq"], 1);
  EXPECT_NE(r.result[0]["line"].get<std::string>().find("level="), std::string::npos);
}

// ─── The page's op list against the bound methods ────────────────────────────────────────────

// Where the page lists its operations: one object literal `NAME = { op: ['Method', shaper], … }`
// in one file. A shaper is a name of an arrow function in that file or an inline arrow; both end
// in the array of arguments (`str(x)`: a string, `!!x`: a bool, `num(x)`: a number, `{…}`: a
// record).
constexpr const char* kOpListFile = "cmd/gui/frontend/api.js";
constexpr const char* kOpListName = "OPS";

// Page operations whose methods are still to come (the support chat, updates). A name leaves
// this list in the change that binds its method; none is ever added.
const std::set<std::string> kNotYetBound = {
    "CheckUpdate",   "InstallUpdate", "SupportChat",      "SupportChats",   "SupportOpen",
    "SupportStart",  "SupportSend",   "SupportSendImage", "SupportSendLog", "SupportRead",
    "SupportTyping", "SupportRate",   "SupportReopen",    "SupportFile",    "SupportViewing"};
constexpr size_t kNotYetBoundAtMost = 15;  // its size when it was written: it only shrinks

// Bound methods that the page calls outside its op list (the window's frame) or that serve the
// program itself (the tray and a second start show the window or quit).
const std::set<std::string> kOutsideOpList = {"CloseWindow", "ShowWindow", "QuitApp"};

struct PageOp {
  std::string op, method;
  std::optional<std::vector<std::string>> args;  // none: the shaper could not be read
};

// Skips a string or comment starting at i; answers where it ends (i itself when it is neither).
size_t skipQuoted(const std::string& t, size_t i) {
  if (t.compare(i, 2, "//") == 0) {
    size_t e = t.find('\n', i);
    return e == std::string::npos ? t.size() : e;
  }
  if (t.compare(i, 2, "/*") == 0) {
    size_t e = t.find("*/", i + 2);
    return e == std::string::npos ? t.size() : e + 2;
  }
  const char q = t[i];
  if (q != '\'' && q != '"' && q != '`') return i;
  for (size_t j = i + 1; j < t.size(); ++j) {
    if (t[j] == '\\') {
      ++j;
    } else if (t[j] == q) {
      return j + 1;
    }
  }
  return t.size();
}

std::string dropLeadingComments(const std::string& t) {
  for (size_t i = 0;;) {
    i = t.find_first_not_of(" \t\r\n", i);
    if (i == std::string::npos) return {};
    const bool comment = t.compare(i, 2, "//") == 0 || t.compare(i, 2, "/*") == 0;
    if (!comment) return t.substr(i);
    i = skipQuoted(t, i);
  }
}

// The text between the bracket at `open` and its match.
std::string inside(const std::string& t, size_t open) {
  int depth = 0;
  for (size_t i = open; i < t.size();) {
    if (size_t e = skipQuoted(t, i); e != i) {
      i = e;
      continue;
    }
    const char c = t[i];
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') {
      if (--depth == 0) return t.substr(open + 1, i - open - 1);
    }
    ++i;
  }
  return {};
}

// The parts of `t` between commas outside brackets, trimmed, empty ones dropped.
std::vector<std::string> splitTop(const std::string& t) {
  std::vector<std::string> out;
  int depth = 0;
  size_t start = 0;
  auto push = [&](size_t end) {
    std::string p = t.substr(start, end - start);
    const auto b = p.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return;
    const auto e = p.find_last_not_of(" \t\r\n");
    out.push_back(p.substr(b, e - b + 1));
  };
  for (size_t i = 0; i < t.size();) {
    if (size_t e = skipQuoted(t, i); e != i) {
      i = e;
      continue;
    }
    const char c = t[i];
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') --depth;
    if (c == ',' && depth == 0) {
      push(i);
      start = i + 1;
    }
    ++i;
  }
  push(t.size());
  return out;
}

// The argument types an arrow function `(…) => [a, b]` hands on; none when unreadable.
std::optional<std::vector<std::string>> arrowArgs(const std::string& fn) {
  const size_t arrow = fn.find("=>");
  if (arrow == std::string::npos) return std::nullopt;
  const size_t open = fn.find_first_not_of(" \t\r\n", arrow + 2);
  if (open == std::string::npos || fn[open] != '[') return std::nullopt;
  std::vector<std::string> types;
  for (const auto& a : splitTop(inside(fn, open))) {
    if (a.rfind("str(", 0) == 0) {
      types.push_back("string");
    } else if (a.rfind("!!", 0) == 0) {
      types.push_back("bool");
    } else if (a.rfind("num(", 0) == 0) {
      types.push_back("number");
    } else if (a.rfind("{", 0) == 0) {
      types.push_back("record");
    } else {
      return std::nullopt;
    }
  }
  return types;
}

std::vector<PageOp> parseOpList(const std::string& text, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("\\b" + name + "\\s*=\\s*\\{"))) return {};
  const size_t open = static_cast<size_t>(m.position(0) + m.length(0)) - 1;
  std::vector<PageOp> ops;
  for (std::string entry : splitTop(inside(text, open))) {
    entry = dropLeadingComments(entry);
    std::smatch e;
    static const std::regex shape(R"(^['"]?(\w+)['"]?\s*:\s*\[)");
    if (!std::regex_search(entry, e, shape)) continue;
    const auto parts = splitTop(inside(entry, static_cast<size_t>(e.length(0)) - 1));
    if (parts.empty() || parts[0].size() < 2) continue;
    PageOp op{e[1], parts[0].substr(1, parts[0].size() - 2), std::nullopt};
    if (parts.size() == 2) {
      std::smatch def;
      if (std::regex_match(parts[1], std::regex(R"(\w+)")) &&
          std::regex_search(text, def, std::regex("const\\s+" + parts[1] + "\\s*=\\s*([^;]*);"))) {
        op.args = arrowArgs(def[1]);
      } else {
        op.args = arrowArgs(parts[1]);
      }
    }
    ops.push_back(std::move(op));
  }
  return ops;
}

TEST(Bindings, PageOpListMatchesTheBoundMethods) {
  std::ifstream in(std::string(VB_SOURCE_DIR) + "/" + kOpListFile);
  ASSERT_TRUE(in) << kOpListFile;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<PageOp> ops = parseOpList(text, kOpListName);
  ASSERT_FALSE(ops.empty()) << "no op list " << kOpListName << " in " << kOpListFile;

  Harness h;
  TestApp& app = h.startup();
  const std::vector<MethodInfo> bound = app.BindPage([](std::string, BoundMethod) {});
  std::map<std::string, MethodInfo> byName;
  for (const auto& b : bound) {
    EXPECT_TRUE(byName.emplace(b.Name, b).second) << b.Name << " is bound twice";
  }

  std::set<std::string> onPage;
  size_t typed = 0;
  for (const auto& op : ops) {
    SCOPED_TRACE(op.op + " → " + op.method);
    onPage.insert(op.method);
    auto it = byName.find(op.method);
    if (kNotYetBound.count(op.method)) {
      EXPECT_EQ(it, byName.end()) << "bound now: take it off kNotYetBound";
      continue;
    }
    if (it == byName.end()) {
      ADD_FAILURE() << "the page calls a method nothing binds";
      continue;
    }
    if (!op.args) continue;
    ++typed;
    EXPECT_EQ(*op.args, it->second.Args) << "the page and the method disagree on the arguments";
  }
  EXPECT_GT(typed, 0u) << "no shaper of the op list could be read";
  for (const auto& name : kNotYetBound) {
    EXPECT_TRUE(onPage.count(name)) << name << " left the page: take it off kNotYetBound";
  }
  EXPECT_LE(kNotYetBound.size(), kNotYetBoundAtMost);
  for (const auto& b : bound) {
    if (kOutsideOpList.count(b.Name)) continue;
    EXPECT_TRUE(onPage.count(b.Name)) << b.Name << " is bound but not on the page's op list";
  }
}

TEST(Bindings, OpListParser) {
  // The forms the page writes, and what they hand on.
  const std::string page = R"(
    const str = (v) => String(v);
    const one = (a) => [str(a)];
    const none = () => [];
    const OPS = {
      getState: ['GetState', none],
      // a comment, with a comma
      selectGame: ['SelectGame', one],
      'quoted': ["Quoted", (e, on) => [str(e), !!on]],
      send: ['Send', (n, r) => [num(n), { id: str(r && r.id), list: [1, 2] }]],
      odd: ['Odd', (x) => [x]],
    };
    const OTHER = { x: ['X', none] };
  )";
  const auto ops = parseOpList(page, "OPS");
  ASSERT_EQ(ops.size(), 5u);
  const std::vector<std::string> none, one{"string"};
  EXPECT_EQ(ops[0].op, "getState");
  EXPECT_EQ(ops[0].method, "GetState");
  EXPECT_EQ(ops[0].args, none);
  EXPECT_EQ(ops[1].args, one);
  EXPECT_EQ(ops[2].op, "quoted");
  EXPECT_EQ(ops[2].method, "Quoted");
  EXPECT_EQ(ops[2].args, (std::vector<std::string>{"string", "bool"}));
  EXPECT_EQ(ops[3].args, (std::vector<std::string>{"number", "record"}));
  EXPECT_EQ(ops[4].args, std::nullopt);
  EXPECT_TRUE(parseOpList(page, "MISSING").empty());
}

}  // namespace
}  // namespace vb::gui
