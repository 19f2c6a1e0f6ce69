/*
 * Exercises the command line parser and the JSON output of boostctl without starting a session.
 * The parser tests go through parse(), which builds an argv with a program name in front, as main
 * would receive it. They cover a line with nearly every flag, the defaults, the exact error texts
 * and the early stop at help. The snapshot test compares whole strings, so key order and number
 * format are checked too.
 */
#include "cmd/boostctl/boostctl.h"
#include "internal/testutil/testutil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vb::boostctl {
namespace {

// The static argv outlives the call, but the next call replaces its words. A result should
// therefore be examined before parse() is called again.
core::Result<Options> parse(std::vector<std::string> args) {
  static testutil::Argv argv;  // the options may keep views of the words
  argv = testutil::Argv("vorna-boostctl", std::move(args));
  return ParseOptions(argv.Count(), argv.Data());
}

// Gives every flag that takes part in a session except --split-except, with the repeatable --path
// and --process given twice, and checks where each value lands.
TEST(BoostctlOptions, FullCommandLine) {
  auto o = parse({"--psk",
                  "secret psk",
                  "--path",
                  "main=10.0.0.1:7000@10.0.0.2",
                  "--path",
                  "10.0.1.1:7000",
                  "--mode",
                  "best",
                  "--process",
                  "game.exe",
                  "--process",
                  "Bin\\TslGame.exe",
                  "--tcp",
                  "--app",
                  "discord.exe",
                  "--dns",
                  "44.1.2.3:53",
                  "--only",
                  "44.0.0.0/8",
                  "--except",
                  "44.9.9.9/24",
                  "--priority",
                  "-2",
                  "--split-psk",
                  "other psk",
                  "--split-path",
                  "second=10.0.2.1:7000",
                  "--split-only",
                  "5.0.0.0/8",
                  "--stats-every",
                  "250",
                  "--keep-awake-us",
                  "0",
                  "--verbose"});
  ASSERT_TRUE(o) << o.error().text();
  const auto& s = o->Start;
  EXPECT_EQ(s.Credentials.PSK, "secret psk");
  ASSERT_EQ(s.Paths.size(), 2u);
  EXPECT_EQ(s.Paths[0], (tunnel::PathConfig{"main", "10.0.0.1:7000", "10.0.0.2"}));
  EXPECT_EQ(s.Paths[1], (tunnel::PathConfig{"", "10.0.1.1:7000", ""}));
  EXPECT_EQ(s.Mode, tunnel::ModeBest);
  EXPECT_EQ(s.Targets.Processes, (std::vector<std::string>{"game.exe", "Bin\\TslGame.exe"}));
  EXPECT_TRUE(s.Targets.TCP);
  EXPECT_EQ(s.Targets.Apps, std::vector<std::string>{"discord.exe"});
  EXPECT_EQ(s.DNS.ToString(), "44.1.2.3:53");
  ASSERT_EQ(s.Only.size(), 1u);
  EXPECT_EQ(s.Only[0].ToString(), "44.0.0.0/8");
  ASSERT_EQ(s.Except.size(), 1u);
  EXPECT_EQ(s.Except[0].ToString(), "44.9.9.0/24");  // host bits cleared
  // A value that starts with a dash is still taken as the value of the flag before it.
  EXPECT_EQ(s.Priority, -2);
  ASSERT_TRUE(s.Split);
  EXPECT_EQ(s.Split->PSK, "other psk");
  ASSERT_EQ(s.Split->Paths.size(), 1u);
  EXPECT_EQ(s.Split->Paths[0].Name, "second");
  ASSERT_EQ(s.Split->Only.size(), 1u);
  EXPECT_TRUE(s.Split->Except.empty());
  EXPECT_EQ(o->StatsEvery.count(), 250);
  // The flag was given as 0, so the field holds a zero duration; without the flag it is unset, as
  // the defaults test shows.
  EXPECT_EQ(s.KeepAwake, core::Duration::zero());
  EXPECT_TRUE(o->Verbose);
  // Index 0 is the program name, so the first key sits at 2 and the second, after --split-psk at
  // 24, at 25.
  EXPECT_EQ(o->Secrets, (std::vector<int>{2, 25}));  // both keys are scrubbed from argv
}

// Only a key, a path and a process are given; the rest shows what a session gets when nothing else
// is asked for.
TEST(BoostctlOptions, DefaultsWithoutOptionalFlags) {
  auto o = parse({"--psk", "k", "--path", "10.0.0.1:7000", "--process", "game.exe"});
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_FALSE(o->Start.Split);
  EXPECT_FALSE(o->Start.DNS.IsValid());  // DNS diversion off
  EXPECT_FALSE(o->Start.Targets.TCP);
  EXPECT_EQ(o->Start.Mode, tunnel::ModeDuplicate);
  EXPECT_EQ(o->StatsEvery.count(), 1000);
  EXPECT_FALSE(o->Start.KeepAwake);  // the capture's own default
}

TEST(BoostctlOptions, RejectsBadInputNamingTheFlag) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Each case holds a single mistake and the full text expected for it. --bogus comes with a value
  // because a missing value is reported before an unknown name. In the last case both split flags
  // are valid by themselves, and the error arises only after the loop, when no --split-path has
  // been seen.
  const Case cases[] = {
      {{"--psk"}, "--psk: нужно значение"},
      {{"--bogus", "1"}, "неизвестный параметр \"--bogus\""},
      {{"stray"}, "неизвестный параметр \"stray\""},
      {{"--mode", "fast"}, "--mode \"fast\": нужно duplicate или best"},
      {{"--dns", "resolver:53"}, "--dns \"resolver:53\": нужен IPv4-адрес и порт"},
      {{"--dns", "44.1.1.1:0"}, "--dns \"44.1.1.1:0\": нужен IPv4-адрес и порт"},
      {{"--only", "44.0.0.0"}, "--only \"44.0.0.0\": нужна сеть IPv4 вида 5.0.0.0/8"},
      {{"--split-except", "2001:db8::/32"},
       "--split-except \"2001:db8::/32\": нужна сеть IPv4 вида 5.0.0.0/8"},
      {{"--priority", "40000"}, "--priority \"40000\": нужно число от -30000 до 30000"},
      {{"--stats-every", "-1"}, "--stats-every \"-1\": нужно число от 0 до 3600000"},
      {{"--keep-awake-us", "1s"}, "--keep-awake-us \"1s\": нужно число от 0 до 100000"},
      {{"--path", "name="}, "--path: нужен адрес ХОСТ:ПОРТ"},
      {{"--split-psk", "k", "--split-only", "5.0.0.0/8"}, "для второго выхода нужен --split-path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto o = parse(c.args);
    ASSERT_FALSE(o);
    // Compares the whole text, so a change of wording in the parser or in the cli helpers it calls
    // must be repeated here.
    EXPECT_EQ(o.error().text(), c.want);
  }
}

// --bogus would be refused if it were read, so success proves that parsing ended at --help.
TEST(BoostctlOptions, HelpStopsParsing) {
  auto o = parse({"--help", "--bogus"});
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->Help);
}

TEST(BoostctlSnapshot, JSONLine) {
  booster::Snapshot s;
  s.TxPackets = 7;
  s.RxPackets = 5;
  s.GamePorts = 1;
  s.TCPConns = 2;
  s.Uptime = std::chrono::milliseconds(1500);
  // 1234 microseconds must print as 1.234 milliseconds, which shows that the rounding keeps three
  // decimals. The loss of 0.25 is exact in binary and prints without a tail of digits.
  s.Paths.push_back({"exit", "10.0.0.1:7000", std::chrono::microseconds(1234), 0.25, true});
  EXPECT_EQ(SnapshotJSON(s).dump(),
            R"({"uptime_ms":1500,"tx_packets":7,"rx_packets":5,"game_ports":1,"tcp_conns":2,)"
            R"("paths":[{"name":"exit","addr":"10.0.0.1:7000","rtt_ms":1.234,"loss":0.25,)"
            R"("alive":true}]})");
  // With no paths the array must still be there, empty.
  EXPECT_EQ(SnapshotJSON(booster::Snapshot{}).dump(),
            R"({"uptime_ms":0,"tx_packets":0,"rx_packets":0,"game_ports":0,"tcp_conns":0,)"
            R"("paths":[]})");
}

}  // namespace
}  // namespace vb::boostctl
