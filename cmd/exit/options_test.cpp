// The vorna-exit command line: what it accepts and the message for what it refuses.
#include "cmd/exit/options.h"
#include "internal/testutil/testutil.h"

#include <gtest/gtest.h>

namespace vb::relay {
namespace {

core::Result<Options> parse(std::vector<std::string> args) {
  static testutil::Argv argv;  // the options may keep views of the words
  // The static outlives the return, but each call replaces the words of the call before, so a test
  // is done with one result before it parses again.
  argv = testutil::Argv("vorna-exit", std::move(args));
  return ParseOptions(argv.Count(), argv.Data());
}

// 64 digits decode to the 32 bytes a ticket key must have, each of them 0xaa.
const std::string kKey(64, 'a');

TEST(ExitOptions, Accepted) {
  auto o = parse({"--listen", "127.0.0.1:7000", "--psk", "long enough", "--ticket", "0a0B=" + kKey,
                  "--allow-private", "--log", "/tmp/x.log", "--workers", "3"});
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->Listen.ToString(), "127.0.0.1:7000");
  EXPECT_EQ(o->PSK, "long enough");
  ASSERT_EQ(o->Tickets.size(), 1u);
  // The ticket was written 0a0B: hex digits are taken in either case.
  EXPECT_EQ(o->Tickets[0].Ticket, (protocol::Bytes{0x0a, 0x0b}));
  // The last byte shows that the key was copied to its full length.
  EXPECT_EQ(o->Tickets[0].Key[31], 0xaa);
  EXPECT_EQ(o->Tickets[0].UserID, std::nullopt);  // an account of its own
  EXPECT_TRUE(o->AllowPrivate);
  EXPECT_EQ(o->Workers, 3);
  // With the program name at 0, --psk is word 3 and its value word 4, --ticket is word 5 and its
  // value word 6.
  EXPECT_EQ(o->Secrets, (std::vector<int>{4, 6}));  // the psk and the ticket values

  // A static ticket may name the account it belongs to.
  auto u = parse({"--listen", "127.0.0.1:7000", "--ticket", "0a=" + kKey + ":42"});
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->Tickets[0].UserID, 42u);
  // The key still decodes, so ":42" was cut off before the hex was read.
  EXPECT_EQ(u->Tickets[0].Key[0], 0xaa);

  // Forwarding is the one mode that is accepted with no PSK, ticket or ticket secret.
  auto f = parse({"--listen", "0.0.0.0:7001", "--forwarder-to", "127.0.0.1:7000"});
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->ForwardTo->ToString(), "127.0.0.1:7000");
}

TEST(ExitOptions, Refused) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Parsing stops at the first error, so each line has to pass every check that runs before the
  // one it is about. An unknown word is refused inside the loop, which is why --bogus needs no
  // --listen; a missing --listen is noticed only after the loop, and missing credentials later
  // still.
  std::vector<Case> cases = {
      {{"--psk", "long enough"}, "--listen: нужен адрес HOST:PORT"},
      {{"--listen", "127.0.0.1"}, "--listen: адрес \"127.0.0.1\": не указан порт"},
      {{"--listen", "127.0.0.1:7000"},
       "нужен --psk (или --psk-file), --ticket-secret или хотя бы один --ticket"},
      {{"--listen", "127.0.0.1:7000", "--ticket-secret", "/nonexistent/ticket.key"},
       "--ticket-secret: секрет билетов \"/nonexistent/ticket.key\": No such file or directory"},
      {{"--listen", "127.0.0.1:7000", "--ticket", "0a0b"}, "--ticket: нужен вид HEXTICKET=HEXKEY"},
      {{"--listen", "127.0.0.1:7000", "--ticket", "0a0b=abcd"},
       "--ticket: ключ должен быть ровно 32 байта (64 цифры)"},
      {{"--listen", "127.0.0.1:7000", "--ticket", "0g=" + kKey},
       "--ticket: не шестнадцатеричная запись"},
      {{"--listen", "127.0.0.1:7000", "--ticket", "=" + kKey}, "--ticket: пустой билет"},
      {{"--listen", "127.0.0.1:7000", "--ticket", "0a=" + kKey + ":"},
       "--ticket: после двоеточия нужен номер пользователя"},
      {{"--listen", "127.0.0.1:7000", "--ticket", "0a=" + kKey + ":-1"},
       "--ticket: после двоеточия нужен номер пользователя"},
      {{"--listen", "127.0.0.1:7000", "--forwarder-to", "127.0.0.1:1", "--psk", "long enough"},
       "--forwarder-to: пересыльщик не знает ключей, --psk и --ticket ему не нужны"},
      {{"--listen", "127.0.0.1:7000", "--psk"}, "--psk: нужно значение"},
      {{"--listen", "127.0.0.1:7000", "--workers", "0", "--psk", "x"},
       "--workers \"0\": нужно число от 1 до 64"},
      {{"--bogus"}, "неизвестный параметр \"--bogus\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    auto o = parse(tc.args);
    ASSERT_FALSE(o);
    // The whole text is compared, so rewording a message or reordering the checks in ParseOptions
    // shows up here.
    EXPECT_EQ(o.error().text(), tc.want);
  }
}

TEST(ExitOptions, TicketSecretFilesFormOneKeyring) {
  testutil::ScratchDir dir("vb-exit-opts");
  std::string a = dir / "a.key", b = dir / "b.key";
  ASSERT_FALSE(ticket::WriteNewSecret(a));
  ASSERT_FALSE(ticket::WriteNewSecret(b));
  auto o = parse({"--listen", "127.0.0.1:7000", "--ticket-secret", a, "--ticket-secret", b});
  ASSERT_TRUE(o) << o.error().text();
  ASSERT_TRUE(o->TicketSecrets);
  // The first file seals; a ticket sealed under the second (an older secret) still opens.
  auto second = ticket::Keyring::Load({b});
  ASSERT_TRUE(second);
  auto now = std::chrono::system_clock::now();
  ticket::Ticket t;
  t.UserID = 9;
  // An hour ahead of the `now` passed to Open, so expiry cannot be what decides the result.
  t.Expires = now + std::chrono::hours(1);
  EXPECT_TRUE(o->TicketSecrets->Open(second->Seal(t), now));
  auto first = ticket::Keyring::Load({a});
  // The ring of both files and a ring of the first alone must agree on byte 1 of what they seal;
  // the other bytes are not compared.
  EXPECT_EQ(o->TicketSecrets->Seal(t)[1], first->Seal(t)[1]);
  // The same file loaded without trouble above, so what refuses this line is the forwarding check:
  // a loaded keyring counts as credentials just as a PSK does.
  auto f = parse(
      {"--listen", "127.0.0.1:7001", "--forwarder-to", "127.0.0.1:7000", "--ticket-secret", a});
  EXPECT_FALSE(f);
}

}  // namespace
}  // namespace vb::relay
