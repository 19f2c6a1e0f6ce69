/*
 * Pins down how the settings record behaves on disk and in memory: the exact bytes and modes of a
 * saved file, what loading forgives or refuses, what a failed save leaves behind, and how edits
 * change the lists and selections. The SettingsFile tests that touch the disk do so in a
 * ScratchDir, so no case sees the files of another. The Store tests neither save nor load, which
 * is why a path of "unused" will do for them. Many tests are tables run in a loop, with
 * SCOPED_TRACE naming the row that failed. fullRecord feeds both the layout and the round-trip
 * test, so a new stored member belongs there, in the expected text and in the list of comparisons.
 */
#include "internal/settings/settings.h"

#include "internal/settings/testutil.h"
#include "internal/testutil/testutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>

namespace vb::settings {
namespace {

using namespace testutil;  // readAll, writeAll, exists, modeOf
using vb::testutil::ScratchDir;

// Gives every stored member a value other than its default, so one lost in saving or loading shows
// up as a difference. The fields are assigned directly, past the checks of the Upsert methods,
// which is how an application without processes can get in.
Settings fullRecord(const std::string& path) {
  Settings s = Settings::New(path);
  Server plain;
  plain.ID = "0123456789ab";
  plain.Name = "Франкфурт";
  plain.Region = "DE";
  plain.Exit = "203.0.113.7:443";
  plain.PSK = "ключ-ключ";
  // Copied before the forwarders are set, so the two servers differ only in id, name and
  // forwarders. The quotes in the name force escaping, and the second forwarder is a bracketed
  // IPv6 address.
  Server relayed = plain;
  relayed.ID = "ba9876543210";
  relayed.Name = "Relay \"A\"";
  relayed.Forwarders = {"198.51.100.1:7000", "[2001:db8::1]:7000"};
  s.Servers = {plain, relayed};
  s.CustomGames = {{"custom-000000000001", "Моя игра", {"mygame.exe"}}};
  s.SelectedGame = "pubg";
  s.SelectedServer = "ba9876543210";
  s.Mode = tunnel::ModeBest;
  s.TunnelTCP = true;
  s.PUBGLobby = true;
  s.NoAutoRoute = true;
  s.NoTray = true;
  // An empty process list is written as null, whereas the empty forwarder list of the first server
  // leaves its member out altogether. Both forms are in the expected text.
  s.CustomApps = {{"app-000000000002", "Tool", {}}};
  s.EnabledApps = {"discord", "app-000000000002"};
  s.AccountEmail = "user@example.com";
  s.AccountToken = "AQIDBA==";
  s.BackendURL = "https://vorna.example";
  // Not a whole number of seconds, so the change of unit is tested too: 2500 ms in memory is 2.5
  // in the file.
  s.DeadAfter = std::chrono::milliseconds(2500);
  s.Failover = FailoverMode::Off;
  return s;
}

TEST(SettingsFile, SavesExactLayout) {
  // Also shows which members may be left out: pubgLobby, noAutoRoute, noTray, the account fields,
  // backendUrl, deadAfter and failover are absent at their defaults, while tunnelTCP is written
  // even when false.
  const std::string fresh =
      "{\n"
      "  \"servers\": null,\n"
      "  \"customGames\": null,\n"
      "  \"selectedGame\": \"\",\n"
      "  \"selectedServer\": \"\",\n"
      "  \"mode\": \"duplicate\",\n"
      "  \"tunnelTCP\": false,\n"
      "  \"customApps\": null,\n"
      "  \"enabledApps\": null\n"
      "}";
  // Compared as one string, so key order, indentation and the missing final line feed all count.
  // Moving a key in the writer breaks this test even though the file would still load.
  const std::string full =
      "{\n"
      "  \"servers\": [\n"
      "    {\n"
      "      \"id\": \"0123456789ab\",\n"
      "      \"name\": \"Франкфурт\",\n"
      "      \"region\": \"DE\",\n"
      "      \"exit\": \"203.0.113.7:443\",\n"
      "      \"psk\": \"ключ-ключ\"\n"
      "    },\n"
      "    {\n"
      "      \"id\": \"ba9876543210\",\n"
      "      \"name\": \"Relay \\\"A\\\"\",\n"
      "      \"region\": \"DE\",\n"
      "      \"exit\": \"203.0.113.7:443\",\n"
      "      \"forwarders\": [\n"
      "        \"198.51.100.1:7000\",\n"
      "        \"[2001:db8::1]:7000\"\n"
      "      ],\n"
      "      \"psk\": \"ключ-ключ\"\n"
      "    }\n"
      "  ],\n"
      "  \"customGames\": [\n"
      "    {\n"
      "      \"id\": \"custom-000000000001\",\n"
      "      \"name\": \"Моя игра\",\n"
      "      \"processes\": [\n"
      "        \"mygame.exe\"\n"
      "      ]\n"
      "    }\n"
      "  ],\n"
      "  \"selectedGame\": \"pubg\",\n"
      "  \"selectedServer\": \"ba9876543210\",\n"
      "  \"mode\": \"best\",\n"
      "  \"tunnelTCP\": true,\n"
      "  \"pubgLobby\": true,\n"
      "  \"noAutoRoute\": true,\n"
      "  \"noTray\": true,\n"
      "  \"customApps\": [\n"
      "    {\n"
      "      \"id\": \"app-000000000002\",\n"
      "      \"name\": \"Tool\",\n"
      "      \"processes\": null\n"
      "    }\n"
      "  ],\n"
      "  \"enabledApps\": [\n"
      "    \"discord\",\n"
      "    \"app-000000000002\"\n"
      "  ],\n"
      "  \"accountEmail\": \"user@example.com\",\n"
      "  \"accountToken\": \"AQIDBA==\",\n"
      "  \"backendUrl\": \"https://vorna.example\",\n"
      "  \"deadAfter\": 2.5,\n"
      "  \"failover\": \"off\"\n"
      "}";
  struct Case {
    const char* name;
    // A function rather than a ready record, because the path is known only once the loop has made
    // its scratch folder.
    Settings (*make)(const std::string&);
    std::string want;
  };
  const Case cases[] = {
      {"fresh", [](const std::string& p) { return Settings::New(p); }, fresh},
      {"full", fullRecord, full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    // Two missing levels: both are created owner-only.
    const std::string path = dir / "a/b/settings.json";
    // An Error is true when something went wrong, so ASSERT_FALSE here means success. A Result is
    // the other way round: true when it holds a value.
    ASSERT_FALSE(c.make(path).Save());
    EXPECT_EQ(readAll(path), c.want);
    EXPECT_EQ(modeOf(path), 0600);
    EXPECT_EQ(modeOf(dir / "a"), 0700);
    EXPECT_EQ(modeOf(dir / "a/b"), 0700);
    // The rename moves the temp file onto the final name, so nothing may remain under the old one.
    EXPECT_FALSE(exists(path + ".tmp"));
  }
}

// Settings has no equality operator, so the members are compared one by one; Server and CustomGame
// do have one, which lets whole lists be compared. A member not listed here is covered only by the
// byte comparison at the end.
TEST(SettingsFile, RoundTrip) {
  ScratchDir dir;
  const std::string path = dir / "settings.json";
  const Settings want = fullRecord(path);
  ASSERT_FALSE(want.Save());
  auto got = Settings::LoadFile(path);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Path(), path);
  EXPECT_EQ(got->Servers, want.Servers);
  EXPECT_EQ(got->CustomGames, want.CustomGames);
  EXPECT_EQ(got->SelectedGame, want.SelectedGame);
  EXPECT_EQ(got->SelectedServer, want.SelectedServer);
  EXPECT_EQ(got->Mode, want.Mode);
  EXPECT_EQ(got->TunnelTCP, want.TunnelTCP);
  EXPECT_EQ(got->PUBGLobby, want.PUBGLobby);
  EXPECT_EQ(got->NoAutoRoute, want.NoAutoRoute);
  EXPECT_EQ(got->NoTray, want.NoTray);
  EXPECT_EQ(got->CustomApps, want.CustomApps);
  EXPECT_EQ(got->EnabledApps, want.EnabledApps);
  EXPECT_EQ(got->AccountEmail, want.AccountEmail);
  EXPECT_EQ(got->AccountToken, want.AccountToken);
  EXPECT_EQ(got->BackendURL, want.BackendURL);
  EXPECT_EQ(got->DeadAfter, want.DeadAfter);
  EXPECT_EQ(got->Failover, want.Failover);
  // Saving what was read gives the same bytes again.
  const std::string first = readAll(path);
  // Overwrites the same file, so the earlier bytes had to be read before this call.
  ASSERT_FALSE(got->Save());
  EXPECT_EQ(readAll(path), first);
}

// The two settings of a boost whose exit stops answering: read leniently, bounded.
TEST(SettingsFile, FailoverSettings) {
  using std::chrono::milliseconds;
  struct Case {
    const char* content;
    milliseconds deadAfter;
    FailoverMode failover;
    std::string err;  // empty: loads
  };
  // Numbers outside the bounds are moved to the nearest one: 0 and -4 seconds become 1000 ms, 3600
  // seconds become 60000 ms. A null counts as a missing member, but a value of the wrong type
  // fails the whole load. The empty values in the two error rows are never compared.
  const Case cases[] = {
      {R"({})", milliseconds(3000), FailoverMode::Group, ""},
      {R"({"deadAfter": 5, "failover": "direct"})", milliseconds(5000), FailoverMode::Direct, ""},
      {R"({"deadAfter": 1.5, "failover": "off"})", milliseconds(1500), FailoverMode::Off, ""},
      {R"({"deadAfter": 0, "failover": "Group"})", milliseconds(1000), FailoverMode::Group, ""},
      {R"({"deadAfter": -4})", milliseconds(1000), FailoverMode::Group, ""},
      {R"({"deadAfter": 3600})", milliseconds(60000), FailoverMode::Group, ""},
      {R"({"deadAfter": null, "failover": null})", milliseconds(3000), FailoverMode::Group, ""},
      {R"({"deadAfter": "3"})", {}, {}, "поле deadAfter: ожидается число секунд, а не текст"},
      {R"({"failover": false})", {}, {}, "поле failover: ожидается текст, а не true/false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    ScratchDir dir;
    const std::string path = dir / "settings.json";
    writeAll(path, c.content);
    auto got = Settings::LoadFile(path);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), path + ": " + c.err);
      // A failed Result holds no record, so the comparisons below must not be reached.
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->DeadAfter, c.deadAfter);
    EXPECT_EQ(got->Failover, c.failover);
  }
}

TEST(SettingsFile, LoadsLeniently) {
  struct Case {
    const char* name;
    // Keeps a missing file apart from an empty one: the first gives defaults, the second does not
    // decode.
    std::optional<std::string> content;  // none: no file
    tunnel::Mode mode;
    size_t servers;
    std::string selectedGame;
    bool tunnelTCP;
  };
  // Only the exact text "best" selects that mode; "Best", "fastest", an empty text and null all
  // give "duplicate". In the row with unknown members the extra "weight" inside a server is
  // ignored too, and the server still counts although most of its fields are missing.
  const Case cases[] = {
      {"missing file", std::nullopt, tunnel::ModeDuplicate, 0, "", false},
      {"empty mode", R"({"mode": "", "selectedGame": "cs2"})", tunnel::ModeDuplicate, 0, "cs2",
       false},
      {"no mode", R"({"tunnelTCP": true})", tunnel::ModeDuplicate, 0, "", true},
      {"nulls are defaults", R"({"servers": null, "mode": null, "selectedGame": null})",
       tunnel::ModeDuplicate, 0, "", false},
      {"unknown members", R"({"mode": "best", "theme": {"x": [1, 2]}, "tunnelTCP": true,
          "servers": [{"id": "a", "name": "A", "weight": 3.5}]})",
       tunnel::ModeBest, 1, "", true},
      {"mode of a later version", R"({"mode": "fastest", "selectedGame": "cs2"})",
       tunnel::ModeDuplicate, 0, "cs2", false},
      {"mode in other case", R"({"mode": "Best"})", tunnel::ModeDuplicate, 0, "", false},
      {"null document", "null", tunnel::ModeDuplicate, 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir / "settings.json";
    if (c.content) writeAll(path, *c.content);
    auto s = Settings::LoadFile(path);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->Path(), path);
    EXPECT_EQ(s->Mode, c.mode);
    EXPECT_EQ(s->Servers.size(), c.servers);
    EXPECT_EQ(s->SelectedGame, c.selectedGame);
    EXPECT_EQ(s->TunnelTCP, c.tunnelTCP);
    // No row mentions enabled applications or custom games, so both lists must stay at their
    // defaults.
    EXPECT_TRUE(s->EnabledApps.empty());
    EXPECT_TRUE(s->CustomGames.empty());
    // Loading never writes: a missing file stays missing.
    EXPECT_EQ(exists(path), c.content.has_value());
  }
}

TEST(SettingsFile, UndecodableFileNamesPathAndCause) {
  struct Case {
    const char* content;
    const char* cause;  // a part of the text after "<path>: "
  };
  // Type errors name the full way to the value with indexes from zero: in the
  // servers[1].forwarders[0] row the first server is acceptable, so the second one is reported.
  const Case cases[] = {
      {"{", "unexpected end of input"},
      {"", "unexpected end of input"},
      {"{\"mode\": best}", "syntax error"},
      {"[1, 2]", "ожидается объект JSON, а не список"},
      {R"({"mode": 5})", "поле mode: ожидается текст, а не число"},
      {R"({"tunnelTCP": "yes"})", "поле tunnelTCP: ожидается true или false, а не текст"},
      {R"({"servers": {}})", "поле servers: ожидается список, а не объект"},
      {R"({"servers": [{"id": "a"}, {"forwarders": [1]}]})",
       "поле servers[1].forwarders[0]: ожидается текст, а не число"},
      {R"({"customApps": [{"processes": "x.exe"}]})",
       "поле customApps[0].processes: ожидается список, а не текст"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    ScratchDir dir;
    const std::string path = dir / "settings.json";
    writeAll(path, c.content);
    auto s = Settings::LoadFile(path);
    ASSERT_FALSE(s);
    const std::string& text = s.error().text();
    // Searching backwards from position 0 can match only at the start, so this checks for a
    // prefix.
    EXPECT_EQ(text.rfind(path + ": ", 0), 0u) << text;
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
    // The tag that the JSON library puts in front of its messages must not reach the user.
    EXPECT_EQ(text.find("[json.exception"), std::string::npos) << text;
    // The file is left as it was for the user to repair.
    EXPECT_EQ(readAll(path), c.content);
  }
}

// Only a missing file gives defaults. A folder at that path exists but cannot be read as a file,
// so it has to be reported instead of passing for a first run.
TEST(SettingsFile, UnreadableFileIsAnError) {
  ScratchDir dir;
  const std::string path = dir / "settings.json";
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  auto s = Settings::LoadFile(path);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "чтение " + path + ": это папка");
}

TEST(SettingsFile, FailedSaveKeepsOldFile) {
  struct Case {
    const char* name;
    const char* blocker;  // a non-empty folder put in this place
    const char* error;    // start of the error, before the path
    bool tmpLeft;         // the new bytes stay behind in ".tmp"
  };
  // Folders in the way stop the save for root too, unlike a read-only folder.
  const Case cases[] = {
      {"temp file cannot be written", "settings.json.tmp", "запись ", false},
      {"rename fails", "settings.json", "замена ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir / "settings.json";
    const std::string old = "{\"mode\": \"best\"}";
    const std::string blocker = dir / c.blocker;
    // In the rename row the folder takes the place of the settings file itself, so there is no old
    // file to write or to check later.
    if (std::string(c.blocker) != "settings.json") writeAll(path, old);
    ASSERT_EQ(::mkdir(blocker.c_str(), 0700), 0);
    // Makes the folder non-empty, so a plain remove would fail as well; finding the file
    // afterwards shows that the save did not clear the way by deleting.
    writeAll(blocker + "/keep", "x");

    Settings s = Settings::New(path);
    s.SelectedGame = "cs2";
    auto err = s.Save();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().rfind(c.error, 0), 0u) << err.text();
    EXPECT_EQ(readAll(blocker + "/keep"), "x");
    if (std::string(c.blocker) != "settings.json") {
      EXPECT_EQ(readAll(path), old);
    }
    if (c.tmpLeft) {
      EXPECT_NE(readAll(path + ".tmp").find("\"selectedGame\": \"cs2\""), std::string::npos);
    }
    // The record in memory keeps the change.
    EXPECT_EQ(s.SelectedGame, "cs2");
  }
}

TEST(SettingsFile, SaveReplacesStaleTempFile) {
  ScratchDir dir;
  const std::string path = dir / "settings.json";
  writeAll(path + ".tmp", "junk from an interrupted save");
  // The mode given when opening a file applies only if the file is created. Reusing this one
  // without correcting its mode would carry 0666 over to the settings file through the rename.
  ASSERT_EQ(::chmod((path + ".tmp").c_str(), 0666), 0);
  ASSERT_FALSE(Settings::New(path).Save());
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_FALSE(exists(path + ".tmp"));
  EXPECT_EQ(readAll(path).find("junk"), std::string::npos);
}

TEST(SettingsFile, SaveWithoutPathFails) {
  Settings s;
  EXPECT_EQ(s.Save().text(), "не задан путь файла настроек");
}

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  // The value is copied because a later setenv may invalidate the pointer from getenv. An unset
  // variable leaves old_ empty, which the destructor tells apart from one set to an empty text.
  // The name is kept as a pointer and must outlive the guard, as a literal does.
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  // Runs as well when a failed ASSERT leaves the test early, so later tests in the process see the
  // original environment.
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Null removes the variable and "" sets it to an empty text; the table below uses both.
  void set(const char* v) {
    if (v) {
      ::setenv(name_, v, 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SettingsFile, DefaultLocation) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* want;
  };
  const Case cases[] = {
      {"/cfg", "/home/u", "/cfg/VornaBooster/settings.json"},
      {"/cfg/", "/home/u", "/cfg/VornaBooster/settings.json"},
      {"", "/home/u", "/home/u/.config/VornaBooster/settings.json"},
      {nullptr, "/home/u", "/home/u/.config/VornaBooster/settings.json"},
      // A relative XDG_CONFIG_HOME is not a location at all.
      {"cfg", "/home/u", "/home/u/.config/VornaBooster/settings.json"},
  };
  EnvGuard xdg("XDG_CONFIG_HOME"), home("HOME");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
    xdg.set(c.xdg);
    home.set(c.home);
    auto p = DefaultPath();
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(*p, c.want);
  }

  // HOME still names the folder of the last row, so Save and Load meet in the scratch folder only
  // through XDG_CONFIG_HOME. Load is given no path, and the Path() check shows which one it worked
  // out.
  ScratchDir dir;
  xdg.set(dir.Path().c_str());
  const std::string path = dir / "VornaBooster/settings.json";
  Settings s = Settings::New(path);
  s.SelectedGame = "dota2";
  ASSERT_FALSE(s.Save());
  auto loaded = Settings::Load();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->Path(), path);
  EXPECT_EQ(loaded->SelectedGame, "dota2");
}

TEST(Store, NormalizeProcesses) {
  struct Case {
    std::vector<std::string> in, want;
  };
  // In the first row " game " is trimmed and becomes "game.exe", "GAME.EXE" is then the same name
  // without letter case and is dropped, the empty entry goes, and "other" gains its ending.
  // Trimming and case comparison reach beyond ASCII, as the Cyrillic row shows. "tool.exe.bak"
  // does not end in ".exe", so it gets the ending too.
  const Case cases[] = {
      {{" game ", "GAME.EXE", "", "other"}, {"game.exe", "other.exe"}},
      {{"Game.exe", "game"}, {"Game.exe"}},
      {{"Game"}, {"Game.exe"}},
      {{"  ", "\t"}, {}},
      {{"\u00a0Игра\u3000", "игра.EXE", "ИГРА"}, {"Игра.exe"}},
      {{"tool.exe.bak"}, {"tool.exe.bak.exe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(normalizeProcesses(c.in), c.want);
  }
}

TEST(Store, NewID) {
  const std::regex hex12("[0-9a-f]{12}");
  const std::string a = newID(), b = newID();
  EXPECT_TRUE(std::regex_match(a, hex12)) << a;
  EXPECT_TRUE(std::regex_match(b, hex12)) << b;
  // With 48 random bits, two equal ids by chance are too rare to make this test unreliable.
  EXPECT_NE(a, b);
}

TEST(Store, UpsertCustomRefusals) {
  struct Case {
    bool app;
    CustomGame g;
    const char* want;
  };
  // Each row has one fault only, so the message can come from just one check. The list {" ", ""}
  // is not empty as given but is after normalising, and it is that result which counts.
  const Case cases[] = {
      {false, {"", "  ", {"x.exe"}}, "укажите название игры"},
      {true, {"", "\t", {"x.exe"}}, "укажите название приложения"},
      {false, {"", "Игра", {" ", ""}}, "укажите хотя бы один процесс игры"},
      {true, {"", "Прога", {}}, "укажите хотя бы один процесс приложения"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Settings s = Settings::New("unused");
    auto r = c.app ? s.UpsertApp(c.g) : s.UpsertGame(c.g);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_TRUE(s.CustomGames.empty());
    EXPECT_TRUE(s.CustomApps.empty());
    // A refused application must not leave an enabled id behind that belongs to nothing.
    EXPECT_TRUE(s.EnabledApps.empty());
  }
}

// The steps build on each other: the game and application made early are edited, disabled and
// deleted further down, so their order matters.
TEST(Store, CustomGamesAndApps) {
  const std::regex gameID("custom-[0-9a-f]{12}"), appID("app-[0-9a-f]{12}");
  Settings s = Settings::New("unused");

  // An id that matches no stored game is not kept; the entry is added under a fresh one. The two
  // process spellings become one name.
  auto g = s.UpsertGame({"ignored-unknown-id", "  Моя игра ", {"mygame", "MyGame.exe"}});
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_TRUE(std::regex_match(g->ID, gameID)) << g->ID;
  EXPECT_EQ(g->Name, "Моя игра");
  EXPECT_EQ(g->Processes, std::vector<std::string>{"mygame.exe"});
  EXPECT_EQ(s.CustomGames, std::vector<CustomGame>{*g});

  // Editing by id replaces in place.
  auto other = s.UpsertGame({"", "Вторая", {"two"}});
  ASSERT_TRUE(other);
  auto edited = s.UpsertGame({g->ID, "Новое имя", {"new"}});
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->ID, g->ID);
  ASSERT_EQ(s.CustomGames.size(), 2u);
  EXPECT_EQ(s.CustomGames[0], (CustomGame{g->ID, "Новое имя", {"new.exe"}}));
  EXPECT_EQ(s.CustomGames[1].ID, other->ID);

  // A new application is enabled once, at the end.
  s.EnabledApps = {"discord"};
  auto a = s.UpsertApp({"", "Tool", {"tool"}});
  ASSERT_TRUE(a);
  EXPECT_TRUE(std::regex_match(a->ID, appID)) << a->ID;
  EXPECT_EQ(s.EnabledApps, (std::vector<std::string>{"discord", a->ID}));
  // Editing an application leaves its enabled state alone.
  s.SetAppEnabled(a->ID, false);
  // Only adding enables an application; replacing one by id must not undo the user's choice to
  // switch it off.
  ASSERT_TRUE(s.UpsertApp({a->ID, "Tool 2", {"tool"}}));
  EXPECT_FALSE(s.AppEnabled(a->ID));
  EXPECT_EQ(s.CustomApps.size(), 1u);

  // Deleting the selected game clears the selection; deleting an app disables it everywhere.
  s.SelectedGame = g->ID;
  s.DeleteGame(g->ID);
  EXPECT_EQ(s.SelectedGame, "");
  EXPECT_EQ(s.CustomGames.size(), 1u);
  // Assigned directly to get the id in twice, which SetAppEnabled would not allow; DeleteApp has
  // to remove both copies.
  s.EnabledApps = {a->ID, "discord", a->ID};
  s.DeleteApp(a->ID);
  EXPECT_TRUE(s.CustomApps.empty());
  EXPECT_EQ(s.EnabledApps, std::vector<std::string>{"discord"});
}

TEST(Store, SetAppEnabled) {
  struct Case {
    std::vector<std::string> before;
    bool on;
    std::vector<std::string> after;
  };
  // Enabling takes out every copy before appending one, so {"a", "b", "a"} shrinks to {"b"} and
  // ends as {"b", "a"}: an id that was already enabled moves to the end. Disabling an id that is
  // not in the list changes nothing.
  const Case cases[] = {
      {{}, true, {"a"}},
      {{"a", "b", "a"}, true, {"b", "a"}},
      {{"a", "b", "a"}, false, {"b"}},
      {{"b"}, false, {"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.before));
    Settings s = Settings::New("unused");
    s.EnabledApps = c.before;
    s.SetAppEnabled("a", c.on);
    EXPECT_EQ(s.EnabledApps, c.after);
    EXPECT_EQ(s.AppEnabled("a"), c.on);
  }
}

}  // namespace
}  // namespace vb::settings
