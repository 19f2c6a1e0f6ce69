/*
 * Checks ParseOptions from both sides: command lines that must parse, with the resulting fields
 * compared one by one, and command lines that must be refused. Each call starts from a fresh
 * argument list, so the cases do not depend on one another. ParseSeconds is covered indirectly,
 * through --ticket-ttl.
 */
#include "cmd/backend/options.h"

#include <gtest/gtest.h>

namespace vb::backendcmd {
namespace {

TEST(Options, ParsesCommandsAndFlags) {
  auto o = ParseOptions({"--listen", "0.0.0.0:443", "--tls-cert", "c", "--tls-key", "k",
                         "--ticket-secret", "a", "--ticket-secret", "b", "--ticket-ttl", "2h",
                         "--devices", "0", "--db", "x.db"});
  // ASSERT stops the test here on a failure, so the lines below never read the fields of a result
  // that holds an error.
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->Cmd, Command::Serve);
  EXPECT_EQ(o->Listen, "0.0.0.0:443");
  EXPECT_EQ(o->TicketSecrets, (std::vector<std::string>{"a", "b"}));
  // 2h is 2 * 3600 seconds.
  EXPECT_EQ(o->TicketTTLSec, 7200);
  // Zero is a valid device count; only a negative one is refused.
  EXPECT_EQ(o->Devices, 0);

  auto t =
      ParseOptions({"--oauth-twitch", "cid:s3cr:et", "--oauth-twitch-token-url",
                    "http://127.0.0.1:9/token/", "--public-url", "https://api.vorna.example/"});
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->TwitchClientID, "cid");
  EXPECT_EQ(t->TwitchSecret, "s3cr:et");  // a secret may hold a colon; the ID may not
  // The final slash of the argument is cut off.
  EXPECT_EQ(t->TwitchTokenURL, "http://127.0.0.1:9/token");
  // An address that was not given stays empty, even when its neighbour is set.
  EXPECT_EQ(t->TwitchAuthorizeURL, "");
  EXPECT_EQ(t->PublicURL, "https://api.vorna.example");

  auto u = ParseOptions({"user", "disable", "a@b.ru", "--db", "x.db"});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Cmd, Command::UserDisable);
  EXPECT_EQ(u->Arg, "a@b.ru");
  auto k = ParseOptions({"keygen", "/tmp/s"});
  ASSERT_TRUE(k);
  EXPECT_EQ(k->Cmd, Command::Keygen);
  EXPECT_EQ(k->Arg, "/tmp/s");
}

TEST(Options, RefusesWhatCannotWork) {
  const std::vector<std::vector<std::string>> bad = {
      {"--listen"},                              // no value
      {"--tls-cert", "c"},                       // certificate without key
      {"--smtp", "smtps://h", "--outbox", "d"},  // two mail routes
      {"--devices", "-1"},                       // negative
      {"--ticket-ttl", "0"},                     // zero lifetime
      {"--ticket-ttl", "5x"},                    // unknown unit
      {"user", "add"},                           // no address
      {"user", "frobnicate", "a@b.ru"},          // unknown command
      {"keygen"},                                // no file
      {"--what"},                                // unknown flag
      {"--oauth-twitch", "no-secret"},
      {"--oauth-twitch", ":sekret"},  // no client ID
      {"--oauth-twitch", "cid:"},
      {"--oauth-twitch-token-url", "https://t.example"},  // URL without a client
      {"--oauth-twitch", "cid:sekret", "--oauth-twitch-userinfo-url", "file:///etc/passwd"},
      {"--public-url", "api.vorna.example"},
  };
  for (auto& args : bad) {
    // Names the failing case by its first two words; the second is optional, as in {"keygen"}.
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    auto o = ParseOptions(args);
    ASSERT_FALSE(o);
    // The cases that carry a secret spell it "sekret", so finding that word in an error would mean
    // the secret had been echoed.
    EXPECT_EQ(o.error().text().find("sekret"), std::string::npos) << o.error().text();
  }
}

}  // namespace
}  // namespace vb::backendcmd
