// vorna-probe's command line, and a whole probe run through an in-process exit to an echo
// server on loopback.
#include "cmd/probe/probe.h"

#include "internal/relay/udp_relay.h"
#include "internal/testutil/testutil.h"
#include "internal/tunnel/tunneltest/echo_server.h"

#include <gtest/gtest.h>

#include <thread>

namespace vb::probe {
namespace {

using namespace std::chrono_literals;

// Each call replaces the static words, so views held by an earlier result must not be read after
// the next call. The program name takes index 0, which puts the first word at 1.
core::Result<Options> parse(std::vector<std::string> args) {
  static testutil::Argv argv;  // the options may keep views of the words
  argv = testutil::Argv("vorna-probe", std::move(args));
  return ParseOptions(argv.Count(), argv.Data());
}

// Sets nearly every option to something other than its default, so that a value stored in the
// wrong field shows up.
TEST(ProbeOptions, PathsCredentialsAndEcho) {
  auto o = parse({"--psk",           "secret psk",
                  "--path",          "direct=10.0.0.1:7000",
                  "--path",          "fwd=relay.example:7001@192.168.1.5",
                  "--path",          "10.0.0.9:7002",
                  "--mode",          "best",
                  "--ping-interval", "100",
                  "--seconds",       "1.5",
                  "--echo",          "10.0.0.2:9",
                  "--count",         "50",
                  "--size",          "100",
                  "--rate",          "0",
                  "--window",        "8"});
  ASSERT_TRUE(o) << o.error().text();
  // The fields are name, address and local bind address. A path without NAME= keeps an empty name
  // at this stage.
  EXPECT_EQ(o->Paths, (std::vector<tunnel::PathConfig>{{"direct", "10.0.0.1:7000", ""},
                                                       {"fwd", "relay.example:7001", "192.168.1.5"},
                                                       {"", "10.0.0.9:7002", ""}}));
  EXPECT_EQ(o->Mode, tunnel::ModeBest);
  EXPECT_EQ(o->PingInterval, 100ms);
  EXPECT_EQ(o->Duration, 1500ms);
  EXPECT_EQ(o->Echo, "10.0.0.2:9");
  EXPECT_EQ(o->Count, 50u);
  EXPECT_EQ(o->Rate, 0);
  EXPECT_EQ(o->Window, 8);
  // The PSK is the second word after the program name, hence index 2; no other value given here is
  // a secret.
  EXPECT_EQ(o->Secrets, (std::vector<int>{2}));

  // 64 digits make exactly the 32 bytes that --key asks for.
  auto t = parse({"--ticket", "a1b2", "--key", std::string(64, 'f'), "--path", "1.2.3.4:5"});
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_TRUE(t->Credentials.HasTicket());
  EXPECT_EQ(t->Credentials.Key[0], 0xff);
}

// Each row breaks one rule, and the message is compared in full because it is what the user gets
// to read.
TEST(ProbeOptions, Refused) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The rows fail at different stages. The lone --ticket and the mix with --psk parse well and
  // fail after the loop; 62 digits make 31 bytes; a size of 10 is within the number range but
  // below the meter's minimum; --seconds lacks a value, while --colour has one and so reaches the
  // last branch.
  std::vector<Case> cases = {
      {{"--ticket", "a1b2", "--path", "1.2.3.4:5"}, "--ticket и --key задаются вместе"},
      {{"--ticket", "a1b2", "--key", std::string(62, 'f')},
       "--key: ключ должен быть ровно 32 байта (64 цифры)"},
      {{"--psk", "p", "--ticket", "a1", "--key", std::string(64, 'f')},
       "нужен либо --psk, либо --ticket с --key"},
      {{"--size", "10"}, "--size: не меньше 24 байт"},
      {{"--rate", "fast"}, "--rate \"fast\": нужно число от 0 до 10000000"},
      {{"--ping-interval", "0"}, "--ping-interval \"0\": нужно число от 1 до 60000"},
      {{"--seconds"}, "--seconds: нужно значение"},
      {{"--colour", "red"}, "неизвестный параметр \"--colour\""},
      {{"--path", "direct=@10.0.0.2"}, "--path: нужен адрес ХОСТ:ПОРТ"},
      {{"--min-received", "1.5"}, "--min-received \"1.5\": нужно число от 0 до 1"},
      {{"--mode", "fastest"}, "неизвестный режим \"fastest\""},
      {{"--mode", "Best"}, "неизвестный режим \"Best\""},
      {{"--mode", "du\"p"}, "неизвестный режим \"du\\\"p\""},
      {{"--mode", ""}, "неизвестный режим \"\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    auto o = parse(tc.args);
    // Ends the whole test at the first row that is accepted, since there would be no error to
    // read.
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().text(), tc.want);
  }
}

// Run does not check the number of paths itself: the empty list goes to Client::New, whose error
// comes back unchanged before any thread is started.
TEST(Probe, TunnelErrorsAreReportedAsTheClientWordsThem) {
  Options o;
  o.Credentials.PSK = "long enough psk";
  auto r = probe::Run(core::Context::Background(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "нужно от 1 до 255 путей");
}

// One exit and one echo server serve both rounds, while each Run makes a client of its own.
TEST(Probe, EchoThroughAnExit) {
  tunnel::tunneltest::EchoServer echo;
  relay::Config rc;
  rc.Listen = *net::AddrPort::Parse("127.0.0.1:0");
  rc.PSK = "probe test psk";
  rc.AllowPrivate = true;
  rc.Workers = 1;
  auto made = relay::UDPRelay::New(rc);
  ASSERT_TRUE(made);
  testutil::Runner<relay::UDPRelay> relay(std::move(*made));

  // Covers both ways of sending: at 2000 per second the 200 datagrams take about 100 ms, and 0 is
  // the closed loop, where Window = 16 limits those in flight.
  for (double rate : {2000.0, 0.0}) {
    SCOPED_TRACE(rate);
    Options o;
    o.Credentials.PSK = "probe test psk";
    std::string addr = relay->LocalAddr().ToString();
    // Both paths lead to the same exit, and Mode stays at its duplicate default, so each datagram
    // has two ways to go. The second has no name, to show that its address is reported instead.
    o.Paths = {{"one", addr, ""}, {"", addr, ""}};
    o.PingInterval = 20ms;
    o.Duration = 100ms;
    o.Echo = echo.Addr().ToString();
    o.Count = 200;
    o.Rate = rate;
    o.Window = 16;
    auto r = probe::Run(core::Context::Background(), o);
    ASSERT_TRUE(r) << r.error().text();
    const auto& j = *r;
    ASSERT_EQ(j["paths"].size(), 2u);
    EXPECT_EQ(j["paths"][0]["name"], "one");
    EXPECT_EQ(j["paths"][1]["name"], addr);
    EXPECT_EQ(j["paths"][1]["addr"], addr);
    EXPECT_TRUE(j["paths"][0]["alive"]);
    EXPECT_GT(j["paths"][0]["rtt_ms"].template get<double>(), 0);
    EXPECT_EQ(j["echo"]["target"], echo.Addr().ToString());
    EXPECT_EQ(j["echo"]["sent"], 200);
    // One copy of each answer is enough, so a copy lost on one path does not fail this.
    EXPECT_EQ(j["echo"]["received"], 200);
    // Duplicate mode on two paths: the exit answers over both, the client's window discards
    // the second copy of each answer, and the meter (the game) never sees one twice.
    EXPECT_GE(j["echo"]["duplicates"].template get<uint64_t>(), 100u);
    // 200 answers leave at most one spare copy each, so about 200 are expected; the lower bound
    // puts up with half of them missing and the upper one leaves room for two more.
    EXPECT_LE(j["echo"]["duplicates"].template get<uint64_t>(), 202u);
    EXPECT_EQ(j["echo"]["repeated"], 0);
    double p50 = j["echo"]["p50_us"].template get<double>();
    double p99 = j["echo"]["p99_us"].template get<double>();
    double mx = j["echo"]["max_us"].template get<double>();
    // Real times differ between machines, so just their order is checked.
    EXPECT_GT(p50, 0);
    EXPECT_LE(p50, p99);
    EXPECT_LE(p99, mx);
    EXPECT_GT(j["echo"]["rate"].template get<double>(), 0);
  }
}

// The exit status rests on this: a probe that measured a broken transfer or too few echoes
// must fail, one that met its bar must not.
TEST(Probe, VerdictFailsBrokenStreamsAndTooFewEchoes) {
  // Builds only the keys Verdict reads, so the bar can be tested without a tunnel. Leaving
  // "stream" out makes Verdict skip that check.
  auto echo = [](uint64_t sent, uint64_t got) {
    nlohmann::ordered_json j;
    j["echo"]["sent"] = sent;
    j["echo"]["received"] = got;
    return j;
  };
  auto stream = [](bool intact) {
    nlohmann::ordered_json j;
    j["stream"]["intact"] = intact;
    return j;
  };
  struct Case {
    double MinReceived;
    nlohmann::ordered_json Out;
    std::string Want;  // empty: passes
  };
  // 0.985 of 2000 is 1970, so the rows on both sides of that number fix the boundary. The last row
  // has no bar at all and still fails: an altered stream counts whatever the share.
  std::vector<Case> cases = {
      {0, echo(2000, 0), ""},  // no bar asked: figures only
      {0.985, echo(2000, 1970), ""},
      {0.985, echo(2000, 1969),
       "эхо: вернулось 1969 из 2000, нужно не меньше 1970 (--min-received 0.985)"},
      {1, echo(10, 10), ""},
      {1, echo(10, 9), "эхо: вернулось 9 из 10, нужно не меньше 10 (--min-received 1)"},
      {0, stream(true), ""},
      {0, stream(false), "поток вернулся искажённым"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Out.dump());
    Options o;
    o.MinReceived = c.MinReceived;
    // A passing Verdict returns a default Error, whose text is empty, so one comparison serves for
    // passes and failures.
    EXPECT_EQ(Verdict(o, c.Out).text(), c.Want);
  }
}

}  // namespace
}  // namespace vb::probe
