/*
 * Covers the server record (address and field checks, the path list, the node choice) and the
 * store's server edits in Settings. Most tests are tables: a row changes one thing in a good
 * record and names the exact message or result, so a change in wording or in the order of checks
 * shows up here. The store tests run in memory: Settings::New gets a placeholder path, and nothing
 * is loaded or saved.
 */
#include "internal/settings/settings.h"

#include <gtest/gtest.h>

#include <regex>

namespace vb::settings {
namespace {

// A record that passes every check, so a row that spoils one field gets that field's message. The
// key is exactly 8 bytes, the shortest accepted length.
Server validServer() {
  Server s;
  s.Name = "Москва";
  s.Region = "RU";
  s.Exit = "203.0.113.7:443";
  s.PSK = "12345678";
  return s;
}

TEST(HostPort, Validation) {
  struct Case {
    const char* text;
    const char* want;  // "" for accepted
  };
  // The last colon splits off the port. "2001:db8::1:53" has further colons before it and no
  // brackets, so it is a format error and not a bad port. "h:0053" is accepted because the port is
  // read as a number, 53. The row of twenty nines is refused at its fifth digit, when the value
  // reaches 99999, long before the 32-bit counter could overflow.
  const Case cases[] = {
      {"relay.example:1", ""},
      {"203.0.113.7:65535", ""},
      {"[2001:db8::1]:53", ""},
      {"h:0053", ""},
      {"1.2.3.4", "нужен формат host:port"},
      {"", "нужен формат host:port"},
      {"2001:db8::1:53", "нужен формат host:port"},
      {"[2001:db8::1]53", "нужен формат host:port"},
      {"[2001:db8::1:53", "нужен формат host:port"},
      {"h]:53", "нужен формат host:port"},
      {"[h]:5[3", "нужен формат host:port"},
      {":53", "не указан хост"},
      {"[]:53", "не указан хост"},
      {"h:0", "неверный порт"},
      {"h:65536", "неверный порт"},
      {"h:x", "неверный порт"},
      {"h:", "неверный порт"},
      {"h:-1", "неверный порт"},
      {"h:+53", "неверный порт"},
      {"h: 53", "неверный порт"},
      {"h:99999999999999999999", "неверный порт"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(validateHostPort(c.text).text(), c.want);
  }
}

TEST(ServerRecord, Validate) {
  struct Case {
    const char* name;
    void (*edit)(Server&);
    const char* want;  // "" for accepted
  };
  // The rows that spoil several fields fix the order of checks: name, region, exit, forwarders in
  // list order, then the key. With "f2:65536" and "f3" both wrong, only the earlier one is
  // reported.
  const Case cases[] = {
      {"valid", [](Server&) {}, ""},
      {"blank name", [](Server& s) { s.Name = " \t"; }, "укажите название сервера"},
      {"name checked first",
       [](Server& s) {
         s.Name = "";
         s.Region = "RUSS";
         s.Exit = "";
       },
       "укажите название сервера"},
      {"region of 4 letters", [](Server& s) { s.Region = "RUSS"; },
       "код региона — не длиннее 3 символов"},
      // Six bytes but three characters.
      {"cyrillic region", [](Server& s) { s.Region = "РУС"; }, ""},
      {"cyrillic region of 4", [](Server& s) { s.Region = "РУСЬ"; },
       "код региона — не длиннее 3 символов"},
      {"exit without port", [](Server& s) { s.Exit = "203.0.113.7"; },
       "адрес exit-узла: нужен формат host:port"},
      {"exit without host", [](Server& s) { s.Exit = ":53"; }, "адрес exit-узла: не указан хост"},
      {"exit port 0", [](Server& s) { s.Exit = "h:0"; }, "адрес exit-узла: неверный порт"},
      {"first bad forwarder",
       [](Server& s) {
         s.Forwarders = {"f1:1", "f2:65536", "f3"};
       },
       "форвардер f2:65536: неверный порт"},
      {"fields before key",
       [](Server& s) {
         s.Exit = "x";
         s.PSK = "short";
       },
       "адрес exit-узла: нужен формат host:port"},
      {"7-byte key", [](Server& s) { s.PSK = "1234567"; }, "ключ должен быть не короче 8 символов"},
      // Bytes, not characters: four Cyrillic letters are eight bytes.
      {"8-byte cyrillic key", [](Server& s) { s.PSK = "ключ"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s = validServer();
    c.edit(s);
    EXPECT_EQ(s.Validate().text(), c.want);
  }
}

TEST(ServerRecord, Paths) {
  struct Case {
    const char* name;
    std::vector<std::string> forwarders, names;
    std::vector<tunnel::PathConfig> want;
  };
  // The direct path is number 1, so the forwarder at index i is numbered i + 2. Numbers follow the
  // position and not the count of unnamed entries: in the second row the unnamed forwarder at
  // index 1 becomes "Маршрут 3", although no "Маршрут 2" is shown.
  const Case cases[] = {
      {"direct only", {}, {}, {{"Напрямую", "e:1", ""}}},
      {"one name for two forwarders",
       {"f1:2", "f2:3"},
       {"Амстердам"},
       {{"Напрямую", "e:1", ""}, {"Через Амстердам", "f1:2", ""}, {"Маршрут 3", "f2:3", ""}}},
      {"empty name falls back",
       {"f1:2", "f2:3"},
       {"", "B"},
       {{"Напрямую", "e:1", ""}, {"Маршрут 2", "f1:2", ""}, {"Через B", "f2:3", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s;
    s.Exit = "e:1";
    s.Forwarders = c.forwarders;
    s.ForwarderNames = c.names;
    EXPECT_EQ(s.Paths(), c.want);
  }
}

TEST(ServerRecord, PickNode) {
  struct Node {
    double load;
    bool offline;
  };
  struct Case {
    const char* name;
    std::vector<Node> nodes;
    size_t want;
  };
  // The choice goes in passes: online nodes below 0.9, then any online node, then the first node.
  // In the first row 0.95 is left out of the first pass and the two 0.5 nodes tie, so index 1
  // wins. In the fifth row the idle node is offline and both others are busy, so the second pass
  // takes 0.92 at index 2.
  const Case cases[] = {
      {"least loaded, earlier on ties", {{0.95, false}, {0.5, false}, {0.5, false}}, 1},
      {"all busy: least loaded", {{0.95, false}, {0.97, false}}, 0},
      {"exactly 0.9 counts as busy", {{0.9, false}, {0.95, false}, {0.91, false}}, 0},
      {"offline skipped", {{0.1, true}, {0.95, false}}, 1},
      {"busy online beats idle offline", {{0.2, true}, {0.97, false}, {0.92, false}}, 2},
      {"all offline: first", {{0.5, true}, {0.1, true}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server group;
    group.ID = "grp";
    group.Name = "Европа";
    for (size_t i = 0; i < c.nodes.size(); ++i) {
      Server n;
      n.ID = "node" + std::to_string(i);
      n.Name = "Узел " + std::to_string(i);
      n.Exit = "10.0.0." + std::to_string(i) + ":443";
      n.PSK = "psk-of-node-" + std::to_string(i);
      n.Load = c.nodes[i].load;
      n.Offline = c.nodes[i].offline;
      group.Nodes.push_back(n);
    }
    Server want = group.Nodes[c.want];
    // The picked node keeps its own name, address and key but carries the group's id, so the
    // result can still be matched to the stored entry.
    want.ID = "grp";
    EXPECT_EQ(group.PickNode(), want);
  }

  // A server without nodes comes back whole, even at a load of 0.99: there is nothing else to
  // choose from.
  Server single = validServer();
  single.ID = "solo";
  single.Load = 0.99;
  EXPECT_EQ(single.PickNode(), single);
}

TEST(ServerStore, UpsertRefusesAndChangesNothing) {
  struct Case {
    const char* name;
    void (*edit)(Server&);
    const char* want;
  };
  // Texts are trimmed before they are checked. " russ " becomes "RUSS", still four characters, and
  // the blank forwarder is dropped, so the message names "f:x" without its spaces.
  const Case cases[] = {
      {"region", [](Server& s) { s.Region = " russ "; }, "код региона — не длиннее 3 символов"},
      {"forwarder",
       [](Server& s) {
         s.Forwarders = {" ", " f:x "};
       },
       "форвардер f:x: неверный порт"},
      {"new with 7-byte key", [](Server& s) { s.PSK = "1234567"; },
       "ключ должен быть не короче 8 символов"},
      {"unknown id with empty key",
       [](Server& s) {
         // A blank key is filled in only from a stored entry. No entry has this id, so the record
         // counts as new and its empty key is refused.
         s.ID = "nope";
         s.PSK = "";
       },
       "ключ должен быть не короче 8 символов"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings st = Settings::New("unused");
    Server s = validServer();
    c.edit(s);
    auto r = st.UpsertServer(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    // A refusal must come before the list or the selection is touched.
    EXPECT_TRUE(st.Servers.empty());
    EXPECT_EQ(st.SelectedServer, "");
  }
}

TEST(ServerStore, AddEditDelete) {
  const std::regex hex12("[0-9a-f]{12}");
  Settings st = Settings::New("unused");

  Server in = validServer();
  in.ID = "chosen-by-caller";  // unknown ids are replaced
  in.Name = "  Москва ";
  in.Region = " rus ";
  in.Exit = " 203.0.113.7:443 ";
  in.Forwarders = {" f1:1 ", "", "  "};
  auto first = st.UpsertServer(in);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(std::regex_match(first->ID, hex12)) << first->ID;
  EXPECT_EQ(first->Name, "Москва");
  EXPECT_EQ(first->Region, "RUS");
  EXPECT_EQ(first->Exit, "203.0.113.7:443");
  EXPECT_EQ(first->Forwarders, std::vector<std::string>{"f1:1"});
  // The returned record is the stored one after clean-up, with its new id. Callers should go on
  // with it and not with what they passed in.
  EXPECT_EQ(st.Servers, std::vector<Server>{*first});
  EXPECT_EQ(st.SelectedServer, first->ID);

  Server cyr = validServer();
  // Upper-casing has to work on Cyrillic too, not only on ASCII letters.
  cyr.Region = "мск";
  auto second = st.UpsertServer(cyr);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->Region, "МСК");
  EXPECT_EQ(st.SelectedServer, first->ID);  // only an empty selection is filled

  // An edit with an empty key keeps the stored key and replaces the entry in place.
  Server edit = *first;
  edit.Name = "Москва-2";
  edit.PSK = "";
  auto edited = st.UpsertServer(edit);
  ASSERT_TRUE(edited) << edited.error().text();
  EXPECT_EQ(edited->PSK, "12345678");
  ASSERT_EQ(st.Servers.size(), 2u);
  EXPECT_EQ(st.Servers[0].Name, "Москва-2");
  EXPECT_EQ(st.Servers[0].PSK, "12345678");
  EXPECT_EQ(st.Server(first->ID)->Name, "Москва-2");
  EXPECT_FALSE(st.Server("nope"));

  // A new short key on an edit is refused and the stored server stays.
  edit.PSK = "short";
  auto refused = st.UpsertServer(edit);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "ключ должен быть не короче 8 символов");
  EXPECT_EQ(st.Servers[0].PSK, "12345678");

  // Deleting another server keeps the selection; deleting the selected one moves it to the
  // first remaining, and then to none.
  st.SelectedServer = first->ID;
  st.DeleteServer(second->ID);
  EXPECT_EQ(st.SelectedServer, first->ID);
  // The second server is already gone, so this one takes its place as the only entry left once the
  // first is deleted. It does not take the selection, which is still held by the first.
  ASSERT_TRUE(st.UpsertServer(validServer()));
  st.DeleteServer(first->ID);
  ASSERT_EQ(st.Servers.size(), 1u);
  EXPECT_EQ(st.SelectedServer, st.Servers[0].ID);
  st.DeleteServer(st.SelectedServer);
  EXPECT_TRUE(st.Servers.empty());
  EXPECT_EQ(st.SelectedServer, "");
}

}  // namespace
}  // namespace vb::settings
