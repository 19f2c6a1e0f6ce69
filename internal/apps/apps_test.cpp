/*
 * Checks the application catalogue that List() returns and Find() searches: its order and flags,
 * the exact JSON of two entries, and how the process entry of one browser is matched against
 * running programs. Each test reads the catalogue directly and shares no state with the others, so
 * they can run in any order.
 */
#include "internal/apps/apps.h"

#include "internal/procs/procs.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

namespace vb::apps {
namespace {

TEST(AppCatalog, OrderAndKinds) {
  struct Want {
    const char* id;
    bool heavy, voice;
  };
  const Want want[] = {
      {"discord", false, true}, {"chrome", true, false},  {"msedge", true, false},
      {"yandex", true, false},  {"firefox", true, false}, {"opera", true, false},
      {"brave", true, false},   {"thorium", true, false}, {"telegram", true, false}};
  const auto& list = List();
  // Stops the test on a mismatch, because the loop below uses one index for both arrays.
  ASSERT_EQ(list.size(), std::size(want));
  const std::regex color("#[0-9a-f]{6}");
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(list[i].ID, want[i].id);
    EXPECT_EQ(list[i].Heavy, want[i].heavy);
    EXPECT_EQ(list[i].Voice, want[i].voice);
    EXPECT_FALSE(list[i].Custom);
    EXPECT_TRUE(std::regex_match(list[i].Color, color)) << list[i].Color;
    // Compares addresses, not contents: Find must point into the same list that List() refers to.
    EXPECT_EQ(Find(want[i].id), &list[i]);
  }
  EXPECT_EQ(Find("skype"), nullptr);
}

TEST(AppCatalog, JSONForm) {
  struct Case {
    const char* id;
    const char* want;
  };
  const Case cases[] = {
      {"discord", R"({"id":"discord","name":"Discord","short":"Ds","processes":["Discord.exe"],)"
                  R"("color":"#5865f2","custom":false,"heavy":false,"voice":true})"},
      {"yandex", R"({"id":"yandex","name":"Яндекс Браузер","short":"Я",)"
                 R"("processes":["Yandex\\YandexBrowser\\Application\\browser.exe"],)"
                 R"("color":"#fc3f1d","custom":false,"heavy":true,"voice":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const App* a = Find(c.id);
    ASSERT_NE(a, nullptr);
    // ordered_json keeps insertion order, so a reordered key fails this comparison as surely as a
    // changed value.
    EXPECT_EQ(nlohmann::ordered_json(*a).dump(), c.want);
  }
}

// Yandex's browser is known by a path tail: its bare name shows it as running, while capture
// matching needs the whole tail, so another program's browser.exe is not tunnelled.
TEST(AppCatalog, YandexPathTail) {
  const App* y = Find("yandex");
  ASSERT_NE(y, nullptr);
  ASSERT_EQ(y->Processes.size(), 1u);
  const std::string& entry = y->Processes[0];
  EXPECT_EQ(procs::baseName(entry), "browser.exe");

  std::string lowered;
  // The cast matters: std::tolower is undefined for a negative char.
  for (char c : entry) lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const procs::NameSet set{lowered};
  struct Case {
    const char* path;
    bool match;
  };
  // The second path shows that forward slashes match a backslash entry; the third has the same
  // file name but other folders, so it must not match.
  const Case cases[] = {
      {R"(c:\users\u\appdata\local\yandex\yandexbrowser\application\browser.exe)", true},
      {"/home/u/.wine/drive_c/users/u/appdata/local/yandex/yandexbrowser/application/browser.exe",
       true},
      {R"(c:\program files\other\browser.exe)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(procs::Match(c.path, set), c.match);
  }
}

}  // namespace
}  // namespace vb::apps
