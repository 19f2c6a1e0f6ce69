/*
 * Checks the stream protocol from both ends: hellos, key derivation, frame bounds, ordering rules
 * and error reporting. RawServer holds one end of a socket pair and seals and opens frames by
 * hand, so a test can feed malformed or misplaced bytes to a client Stream. loopbackStreams
 * instead joins a real client to a real accepting stream. Both ends derive their keys from the
 * credentials and the two hello randoms, then count frames per direction, so frames must be opened
 * in the order they were sealed.
 */
#include "internal/protocol/stream.h"

#include "internal/net/tcp.h"
#include "internal/testutil/testutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <variant>

namespace vb::protocol {
namespace {

using namespace std::chrono_literals;

// Views the characters in place without copying, so the source must outlive the result; the string
// literals passed here do.
View bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string str(View v) { return {reinterpret_cast<const char*>(v.data()), v.size()}; }

// The default matches the PSK in the accepting configs below, so a test that wants a mismatch
// changes one side.
Credentials pskCred(std::string psk = "correct horse battery") {
  Credentials c;
  c.PSK = std::move(psk);
  return c;
}

// The key is one byte repeated, so a test matches or breaks it against acceptTicket by choosing
// that byte: 0xa1 on both sides agrees, 0x00 against 0xa1 does not.
Credentials ticketCred(std::string_view ticket, uint8_t keyByte) {
  Credentials c;
  c.Ticket.assign(ticket.begin(), ticket.end());
  c.Key.fill(keyByte);
  return c;
}

AcceptTicket acceptTicket(std::string_view raw, uint64_t user, uint8_t keyByte) {
  AcceptTicket t;
  t.Raw.assign(raw.begin(), raw.end());
  t.Record.UserID = user;
  t.Record.Key.fill(keyByte);
  return t;
}

// The far end written by hand from the wire format, so the stream is checked against the format
// rather than against itself. It plays the accepting side: server hello with a known random,
// then frames sealed with the server-to-client key; it opens what the client sends.
class RawServer {
 public:
  // Connects a client stream to a raw server over a socket pair.
  static std::pair<RawServer, std::unique_ptr<Stream>> Start(const Credentials& cred) {
    auto sp = net::SocketPair();
    EXPECT_TRUE(sp);
    RawServer srv(std::move(sp->first));
    (void)srv.conn_->SetReadDeadline(std::chrono::steady_clock::now() + 5s);  // fail, never hang
    // The server hello is written before ClientStream runs because one thread plays both ends: the
    // client waits for these bytes, and they are already in the socket when it reads. Bytes 0 to 3
    // hold the magic and version, bytes 4 to 35 the random.
    Bytes hello(HelloSize);
    std::memcpy(hello.data(), "VBT\x01", 4);
    std::memcpy(hello.data() + 4, srv.random_.data(), srv.random_.size());
    EXPECT_FALSE(srv.conn_->Write(hello).err);
    auto cs = ClientStream(std::move(sp->second), cred);
    EXPECT_TRUE(cs) << cs.error().text();
    // Keys can be derived only now, since they need the client's random as well as ours.
    srv.readClientHello(cred);
    return {std::move(srv), std::move(*cs)};
  }

  void SendFrame(FrameType t, View payload) { SendRaw(Seal(t, payload)); }
  // Builds a whole frame without sending it: a two-byte big-endian length, then the sealed type
  // byte and payload. The length counts the type, the payload and the tag, so an empty payload
  // gives 17 (00 11) and 16384 bytes give 16401 (40 11). Each call uses up a counter, so sealed
  // frames must be sent in the order they were made.
  Bytes Seal(FrameType t, View payload) {
    Bytes plain{t};
    plain.insert(plain.end(), payload.begin(), payload.end());
    size_t len = plain.size() + TagSize;
    Bytes out{static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    // The header gets its own array because sealing appends to out, which may move its storage and
    // leave a view into it dangling. ReadFrame passes the same two bytes when opening.
    uint8_t hdr[2] = {out[0], out[1]};
    send_.SealWithNonce(out, nonce(sendSeq_++).data(), View(hdr, 2), plain);
    return out;
  }
  void SendRaw(View b) { EXPECT_FALSE(conn_->Write(b).err); }
  void HangUp() { (void)conn_->Close(); }

  // Reads one client frame, opening it with the next counter.
  std::pair<FrameType, Bytes> ReadFrame() {
    uint8_t hdr[2];
    EXPECT_FALSE(net::ReadFull(*conn_, hdr).err);
    // The length covers the type byte and the tag too: a connect frame with its 6-byte payload
    // announces 1 + 6 + 16 = 23.
    Bytes sealed((size_t{hdr[0]} << 8) | hdr[1]);
    EXPECT_FALSE(net::ReadFull(*conn_, sealed).err);
    Bytes plain;
    EXPECT_TRUE(recv_.OpenWithNonce(plain, nonce(recvSeq_++).data(), View(hdr, 2), sealed))
        << "frame " << recvSeq_ - 1 << " does not open with its counter";
    // Without plaintext there is no type byte to index, so a failed open is reported by the check
    // above and the caller gets an empty frame.
    if (plain.empty()) return {0, {}};
    return {plain[0], Bytes(plain.begin() + 1, plain.end())};
  }

  // The raw client hello as received, ticket included, kept for tests that inspect its layout.
  Bytes clientHello;

 private:
  explicit RawServer(std::unique_ptr<net::TCPConn> c) : conn_(std::move(c)) { random_.fill(0x5e); }

  // The counter sits big-endian in bytes 4 to 11 and the first four bytes stay zero: counter 258
  // sets byte 10 to 1 and byte 11 to 2. A nonce must not repeat under one key, hence a separate
  // counter per direction.
  static std::array<uint8_t, NonceSize> nonce(uint64_t seq) {
    std::array<uint8_t, NonceSize> n{};
    for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
    return n;
  }

  void readClientHello(const Credentials& cred) {
    // The expected length comes from the credentials: the fixed part alone for a PSK, plus the
    // ticket's bytes for a ticket. Reading exactly that much leaves the first frame in the socket
    // for ReadFrame.
    clientHello.resize(HelloSize + cred.Ticket.size());
    EXPECT_FALSE(net::ReadFull(*conn_, clientHello).err);
    auto key = cred.KeyBytes();
    // The client's random goes first and the server's second; swapping them yields different keys,
    // as the StreamKeys test shows.
    auto keys = DeriveStreamKeys(*key, View(clientHello).subspan(4, 32), random_);
    EXPECT_TRUE(keys);
    // The directions are named from the client's point of view of the wire, so this side sends
    // with ServerToClient and receives with ClientToServer.
    send_ = keys->ServerToClient;
    recv_ = keys->ClientToServer;
  }

  std::unique_ptr<net::TCPConn> conn_;
  std::array<uint8_t, 32> random_;
  Codec send_, recv_;
  // Both start at 0 and advance once per frame sealed or opened, in step with the client's own
  // counters. Bytes passed straight to SendRaw leave them alone.
  uint64_t sendSeq_ = 0, recvSeq_ = 0;
};

// A real client and accepting stream over loopback TCP.
struct StreamPair {
  // Both are null when the setup failed, so tests check them before use.
  std::unique_ptr<Stream> client, server;
};

// Runs both handshakes at once, the accepting one on its own thread, because the sides wait for
// each other's hello. The function returns a value, which rules out ASSERT macros, so a failure is
// recorded with EXPECT and an empty pair comes back.
StreamPair loopbackStreams(const Credentials& cred, const AcceptConfig& cfg) {
  auto pair = testutil::LoopbackPair();
  EXPECT_TRUE(pair) << pair.error().text();
  if (!pair) return {};
  auto& [dialed, accepted] = *pair;
  auto srv = std::async(
      std::launch::async,
      [&, c = std::shared_ptr<net::Conn>(std::move(accepted))] { return AcceptStream(c, cfg); });
  auto cs = ClientStream(std::move(dialed), cred);
  // Waiting here before looking at either result means the other thread has finished with cfg,
  // which it holds by reference.
  auto ss = srv.get();
  EXPECT_TRUE(cs) << cs.error().text();
  EXPECT_TRUE(ss) << ss.error().text();
  if (!cs || !ss) return {};
  return {std::move(*cs), std::move(*ss)};
}

// The fourth byte tells the kind of hello: 1 for a PSK, 2 for a ticket, whose bytes follow the
// fixed part.
TEST(StreamHello, KindsAndLengths) {
  {
    auto [srv, cs] = RawServer::Start(pskCred());
    ASSERT_EQ(srv.clientHello.size(), HelloSize);
    EXPECT_EQ(str(View(srv.clientHello).first(4)), std::string("VBT\x01", 4));
  }
  {
    auto [srv, cs] = RawServer::Start(ticketCred("opaque-ticket-bytes", 7));
    ASSERT_EQ(srv.clientHello.size(), HelloSize + 19);
    EXPECT_EQ(str(View(srv.clientHello).first(4)), std::string("VBT\x02", 4));
    EXPECT_EQ(str(View(srv.clientHello).subspan(HelloSize)), "opaque-ticket-bytes");
    EXPECT_FALSE(cs->Ticket().UserID);  // the client's record stays zero
  }
}

// The client must check the server's hello, and its own PSK length, before it sends anything. The
// raw side proves this by reading end of stream where a client hello would be.
TEST(StreamHello, BadServerHelloWritesNothing) {
  struct Case {
    const char* name;
    Bytes serverBytes;  // then the raw side closes its write direction
    Credentials cred;
    core::Error want;
  };
  Bytes v2 = {'V', 'B', 'T', 2};
  v2.resize(HelloSize, 0);
  Bytes wrongMagic = {'V', 'B', 'X', 1};
  wrongMagic.resize(HelloSize, 0);
  // This hello is well formed, so in the last row the 7-byte PSK is the sole reason to fail.
  Bytes good = {'V', 'B', 'T', 1};
  good.resize(HelloSize, 0);
  // A cut inside the hello must read as an unexpected end, while no bytes at all is a plain end of
  // stream.
  Bytes short20(good.begin(), good.begin() + 20);
  Case cases[] = {
      {"version 2", v2, pskCred(), ErrBadMagic},
      {"wrong magic", wrongMagic, pskCred(), ErrBadMagic},
      {"cut after 20 bytes", short20, pskCred(), net::ErrUnexpectedEOF},
      {"nothing at all", {}, pskCred(), net::ErrEOF},
      {"psk of 7 bytes", good, pskCred("1234567"), ErrShortPSK},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sp = net::SocketPair();
    ASSERT_TRUE(sp);
    auto& [raw, cli] = *sp;
    ASSERT_FALSE(raw->Write(c.serverBytes).err);
    // Ending the stream after the prepared bytes makes the short rows fail at once instead of
    // waiting for more.
    ASSERT_FALSE(raw->CloseWrite());
    // The test keeps its own reference so that it can still use the connection after ClientStream
    // has failed.
    std::shared_ptr<net::Conn> conn = std::move(cli);
    auto cs = ClientStream(conn, c.cred);
    ASSERT_FALSE(cs);
    EXPECT_TRUE(cs.error().is(c.want)) << cs.error().text();
    // Closing the client's write direction lets the read below finish: it returns data if the
    // client wrote some, otherwise end of stream.
    ASSERT_FALSE(conn->CloseWrite());
    uint8_t b[1];
    EXPECT_TRUE(raw->Read(b).err.is(net::ErrEOF)) << "the client wrote something";
  }
}

TEST(StreamKeys, BothSidesAgreeAndRandomsAreOrdered) {
  std::array<uint8_t, 32> key, cr, sr;
  key.fill(1);
  cr.fill(2);
  sr.fill(3);
  auto a = DeriveStreamKeys(key, cr, sr), b = DeriveStreamKeys(key, cr, sr),
       swapped = DeriveStreamKeys(key, sr, cr);
  ASSERT_TRUE(a && b && swapped);
  uint8_t nonce[NonceSize] = {};
  Bytes sealed, plain;
  a->ClientToServer.SealWithNonce(sealed, nonce, {}, bytes("frame"));
  EXPECT_TRUE(b->ClientToServer.OpenWithNonce(plain, nonce, {}, sealed));
  EXPECT_EQ(str(plain), "frame");
  // Nonce, header and ciphertext are the same as in the successful open, so only a different key
  // can explain the two failures.
  EXPECT_FALSE(swapped->ClientToServer.OpenWithNonce(plain, nonce, {}, sealed));
  EXPECT_FALSE(b->ServerToClient.OpenWithNonce(plain, nonce, {}, sealed))
      << "the two directions must not share a key";
}

TEST(StreamHandshake, AcceptingSideChoosesKeyByHello) {
  // The tickets share the prefix "tk-" but differ in length and key, so a lookup that stopped at
  // the prefix would choose the wrong user or key.
  AcceptConfig cfg{
      .PSK = "correct horse battery",
      .Tickets = {acceptTicket("tk-1", 11, 0xa1), acceptTicket("tk-2-long", 22, 0xa2)}};

  struct Case {
    const char* name;
    Credentials cred;
    // Stays 0 for a PSK, which has no ticket record behind it.
    uint64_t wantUser;
  } cases[] = {
      {"psk", pskCred(), 0},
      {"short ticket", ticketCred("tk-1", 0xa1), 11},
      {"long ticket sharing a prefix", ticketCred("tk-2-long", 0xa2), 22},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = loopbackStreams(c.cred, cfg);
    ASSERT_TRUE(p.client && p.server);
    EXPECT_EQ(p.server->Ticket().UserID, c.wantUser);
    EXPECT_TRUE(p.server->IsServer());
    EXPECT_FALSE(p.client->IsServer());
    // The keys agree both ways: connect, reply and data go through.
    ASSERT_FALSE(p.client->SendConnect({*net::Addr::Parse("93.184.216.34"), 443}));
    auto dst = p.server->ReadConnect();
    ASSERT_TRUE(dst) << dst.error().text();
    EXPECT_EQ(dst->ToString(), "93.184.216.34:443");
    ASSERT_FALSE(p.server->SendReply(ReplyOK));
    ASSERT_FALSE(p.server->Write(bytes("hello")).err);
    uint8_t buf[16];
    net::IOResult r = p.client->Read(buf);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(str(View(buf, r.n)), "hello");
  }
}

// A refusal can come at two points. If the hello names no usable key, AcceptStream itself fails.
// If a key is found but the client holds another, both hellos still pass and the mismatch shows
// when the first sealed frame is opened.
TEST(StreamHandshake, AcceptingSideRefusals) {
  AcceptTicket t = acceptTicket("good", 1, 0xa1);
  struct Case {
    const char* name;
    Credentials cred;
    AcceptConfig cfg;
    core::Error wantHandshake;  // empty: the handshake passes and the first frame fails
    core::Error wantFirstFrame;
  } cases[] = {
      {"psk hello, relay without psk", pskCred(), {.PSK = "", .Tickets = {t}}, ErrHelloRefused, {}},
      {"unknown ticket",
       ticketCred("evil", 0xa1),
       {.PSK = "", .Tickets = {t}},
       ErrHelloRefused,
       {}},
      {"wrong psk", pskCred(), {.PSK = "another long key", .Tickets = {}}, {}, ErrAuthFailed},
      {"right ticket, wrong key",
       ticketCred("good", 0x00),
       {.PSK = "", .Tickets = {t}},
       {},
       ErrAuthFailed},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = testutil::LoopbackPair();
    ASSERT_TRUE(pair) << pair.error().text();
    auto& [dialed, accepted] = *pair;
    (void)accepted->SetDeadline(std::chrono::steady_clock::now() + 5s);
    auto srv =
        std::async(std::launch::async, [&, a = std::shared_ptr<net::Conn>(std::move(accepted))] {
          return AcceptStream(a, c.cfg);
        });
    auto cs = ClientStream(std::move(dialed), c.cred);
    ASSERT_TRUE(cs);
    // After a refusal this send may succeed or fail, so its result is kept and checked only in the
    // rows where the handshake passes.
    core::Error sent = (*cs)->SendConnect({*net::Addr::Parse("8.8.8.8"), 53});
    auto ss = srv.get();
    if (c.wantHandshake) {
      ASSERT_FALSE(ss);
      EXPECT_TRUE(ss.error().is(c.wantHandshake)) << ss.error().text();
      continue;
    }
    ASSERT_TRUE(ss);
    ASSERT_FALSE(sent);
    auto dst = (*ss)->ReadConnect();
    ASSERT_FALSE(dst);
    EXPECT_TRUE(dst.error().is(c.wantFirstFrame)) << dst.error().text();
  }
}

// A length counts one type byte, up to 16384 payload bytes and a 16-byte tag, so 17 and 16401 are
// the smallest and largest valid values; the rows test both edges and one step beyond.
TEST(StreamFrames, LengthBounds) {
  struct Case {
    size_t len;
    core::Error want;  // empty: a valid frame
  } cases[] = {{16, ErrStreamProtocol}, {17, {}}, {16401, {}}, {16402, ErrStreamProtocol}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    auto [srv, cs] = RawServer::Start(pskCred());
    if (c.want) {
      // Only the length is sent: the reader must refuse before waiting for a body.
      const uint8_t hdr[2] = {static_cast<uint8_t>(c.len >> 8), static_cast<uint8_t>(c.len)};
      srv.SendRaw(View(hdr, 2));
      auto f = cs->ReadFrame();
      ASSERT_FALSE(f);
      EXPECT_TRUE(f.error().is(c.want)) << f.error().text();
      continue;
    }
    // Takes off the type byte and tag: 17 leaves an empty payload, 16401 leaves 16384 bytes.
    Bytes payload(c.len - 17, 0x42);
    Bytes sealed = srv.Seal(FrameData, payload);
    ASSERT_EQ(sealed.size(), 2 + c.len);
    srv.SendRaw(sealed);
    auto f = cs->ReadFrame();
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->Type, FrameData);
    EXPECT_EQ(f->Payload.size(), payload.size());
  }
}

// 40000 bytes make two full frames of 16384 and a last one of 7232. With the connect first, the
// four frames must open with counters 0 to 3.
TEST(StreamFrames, WriteSplitsIntoConsecutiveFrames) {
  auto [srv, cs] = RawServer::Start(pskCred());
  ASSERT_FALSE(cs->SendConnect({*net::Addr::Parse("::ffff:1.2.3.4"), 8080}));
  Bytes data(40000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  // Writing runs on another thread because the socket may hold less than 40000 bytes, and this
  // thread has to drain it. The future is declared after cs and data, so on an early exit its
  // destructor waits for the write before they go.
  auto w = std::async(std::launch::async, [&, s = cs.get()] { return s->Write(data); });

  auto [t0, connect] = srv.ReadFrame();  // counter 0
  EXPECT_EQ(t0, FrameConnect);
  // The four address bytes are followed by the port, high byte first: 8080 is 0x1f90.
  EXPECT_EQ(connect, (Bytes{1, 2, 3, 4, 0x1f, 0x90}));  // the mapped address went out as IPv4
  Bytes got;
  for (size_t want : {16384u, 16384u, 7232u}) {  // counters 1, 2, 3
    auto [t, payload] = srv.ReadFrame();
    EXPECT_EQ(t, FrameData);
    EXPECT_EQ(payload.size(), want);
    got.insert(got.end(), payload.begin(), payload.end());
  }
  net::IOResult r = w.get();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, data.size());
  EXPECT_EQ(got, data);
}

// Refusals must come before sealing: a counter spent on an unsent frame would put the two ends out
// of step, and later frames would not open.
TEST(StreamFrames, WriterLimits) {
  auto [srv, cs] = RawServer::Start(pskCred());
  EXPECT_TRUE(cs->WriteFrame(FrameData, Bytes(16385)).is(ErrFrameTooLarge));
  EXPECT_EQ(cs->SendConnect({*net::Addr::Parse("2001:db8::1"), 80}), ErrIPv4Only);
  EXPECT_EQ(ErrIPv4Only.text(), "protocol: поддерживается только IPv4");
  // Neither refusal consumed a counter: the next frame opens with counter 0.
  ASSERT_FALSE(cs->CloseWrite());
  auto [t, payload] = srv.ReadFrame();
  EXPECT_EQ(t, FrameClose);
  EXPECT_TRUE(payload.empty());
}

TEST(StreamFrames, FailedWriteCountsWholeFramesSent) {
  auto [srv, cs] = RawServer::Start(pskCred());
  // 2 MiB is 128 full frames, meant to be more than the socket buffers take.
  Bytes data(2 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
  // Nobody reads: the socket fills up and the deadline cuts the write part-way.
  ASSERT_FALSE(cs->SetWriteDeadline(std::chrono::steady_clock::now() + 50ms));
  net::IOResult w = cs->Write(data);
  ASSERT_TRUE(w.err.is(net::ErrTimeout)) << w.err.text();
  ASSERT_GT(w.n, 0u);
  ASSERT_LT(w.n, data.size());
  // Frames before the end of the data are full, so a count of whole frames is a multiple of 16384;
  // 20000, say, would include part of a frame.
  EXPECT_EQ(w.n % MaxFramePayload, 0u) << "a frame only partly written was counted";
  // Every byte counted arrives in whole frames, in order.
  Bytes got;
  // Stops at the counted bytes because the cut may have left part of a frame behind them, and
  // reading that would wait until the deadline.
  while (got.size() < w.n) {
    auto [t, payload] = srv.ReadFrame();
    ASSERT_EQ(t, FrameData);
    got.insert(got.end(), payload.begin(), payload.end());
  }
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
}

// What the client's Read makes of the exit's frames.
TEST(StreamRead, ClientSideReplyHandling) {
  struct Frame {
    FrameType type;
    Bytes payload;
  };
  // Sent as they are, without sealing, so the server's counter does not move.
  struct Raw {
    Bytes bytes;
  };
  struct HangUp {};
  using Step = std::variant<Frame, Raw, HangUp>;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string wantData;
    core::Error wantErr;   // compared with is(); empty when wantText is used
    std::string wantText;  // the error's text
  };
  auto reply = [](uint8_t s) { return Frame{FrameReply, {s}}; };
  auto data = [](std::string_view s) { return Frame{FrameData, Bytes(s.begin(), s.end())}; };
  // Some rows turn on exact lengths: {0, 40, 1, 2, 3} announces 40 bytes and delivers three, while
  // {0, 17, ...} carries its full 17 and so gets as far as the tag check. A hang-up without a
  // close frame must be told apart from an orderly end: ErrStreamCut rather than ErrEOF.
  Case cases[] = {
      {"data then close",
       {reply(0), data("ab"), data(""), data("cd"), Frame{FrameClose, {}}},
       "abcd",
       net::ErrEOF,
       "net: конец данных"},
      {"forbidden", {reply(1), data("never")}, "", {}, "exit: адрес назначения запрещён"},
      {"unreachable", {reply(2)}, "", {}, "exit: цель недоступна"},
      {"unknown status", {reply(7)}, "", {}, "exit: код 7"},
      {"data before the reply",
       {data("early"), reply(0)},
       "",
       ErrStreamProtocol,
       "protocol: нарушен протокол потока"},
      {"second reply", {reply(0), reply(0)}, "", ErrStreamProtocol, ""},
      {"reply of two bytes", {Frame{FrameReply, {0, 0}}}, "", ErrStreamProtocol, ""},
      {"close before the reply", {Frame{FrameClose, {}}}, "", ErrStreamProtocol, ""},
      {"connect sent to the client",
       {reply(0), Frame{FrameConnect, {1, 2, 3, 4, 0, 80}}},
       "",
       ErrStreamProtocol,
       ""},
      {"unknown frame type", {reply(0), Frame{9, {}}}, "", ErrStreamProtocol, ""},
      {"hang-up between frames",
       {reply(0), data("x"), HangUp{}},
       "x",
       ErrStreamCut,
       "protocol: поток оборван"},
      {"hang-up inside a frame",
       {reply(0), Raw{{0, 40, 1, 2, 3}}, HangUp{}},
       "",
       net::ErrUnexpectedEOF,
       ""},
      {"bad tag",
       {reply(0), Raw{{0, 17, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}}},
       "",
       ErrAuthFailed,
       "protocol: пакет не прошёл аутентификацию"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [srv, cs] = RawServer::Start(pskCred());
    // The whole script is sent before the first Read; the frames are small enough to wait in the
    // socket, so one thread suffices.
    for (auto& st : c.steps) {
      if (auto* f = std::get_if<Frame>(&st)) srv.SendFrame(f->type, f->payload);
      if (auto* r = std::get_if<Raw>(&st)) srv.SendRaw(r->bytes);
      if (std::holds_alternative<HangUp>(st)) srv.HangUp();
    }
    std::string got;
    core::Error err;
    uint8_t buf[3];  // smaller than a frame: the rest waits in the stream for the next Read
    // Each script ends in an error, an orderly close included, so the loop stops there and got
    // holds what was delivered before it.
    for (;;) {
      net::IOResult r = cs->Read(buf);
      if (r.err) {
        err = r.err;
        break;
      }
      got.append(reinterpret_cast<char*>(buf), r.n);
    }
    EXPECT_EQ(got, c.wantData);
    if (c.wantErr) {
      EXPECT_TRUE(err.is(c.wantErr)) << err.text();
    }
    if (!c.wantText.empty()) {
      EXPECT_EQ(err.text(), c.wantText);
    }
    // Sticky: the very same error again.
    EXPECT_EQ(cs->Read(buf).err, err);
    // A search limited to position 0 is a prefix test. For these rows the error must also carry
    // the status itself, so status 7 has to give back the same text through ReplyStatusString.
    if (c.wantText.rfind("exit: ", 0) == 0) {
      const ConnectError* ce = err.as<ConnectError>();
      ASSERT_NE(ce, nullptr);
      EXPECT_EQ("exit: " + ReplyStatusString(ce->Status), c.wantText);
    }
  }
}

// WriteFrame seals whatever type and payload it is given here, so the client can break the
// protocol's order with frames that still authenticate.
TEST(StreamRead, AcceptingSide) {
  AcceptConfig cfg{.PSK = "correct horse battery", .Tickets = {}};
  struct Case {
    const char* name;
    std::vector<std::pair<FrameType, Bytes>> frames;  // written by the client's frame layer
    // Tells where wantErr is due: from ReadConnect when false, from the Read loop after a good
    // connect when true.
    bool connectOK;
    std::string wantData;
    core::Error wantErr;
  } cases[] = {
      {"connect, data, close",
       {{FrameConnect, {8, 8, 4, 4, 0, 53}}, {FrameData, {'h', 'i'}}, {FrameClose, {}}},
       true,
       "hi",
       net::ErrEOF},
      {"connect of five bytes", {{FrameConnect, {8, 8, 4, 4, 0}}}, false, "", ErrStreamProtocol},
      {"data first", {{FrameData, {1}}}, false, "", ErrStreamProtocol},
      {"reply sent to the relay",
       {{FrameConnect, {8, 8, 4, 4, 0, 53}}, {FrameReply, {0}}},
       true,
       "",
       ErrStreamProtocol},
      {"second connect",
       {{FrameConnect, {8, 8, 4, 4, 0, 53}}, {FrameConnect, {8, 8, 4, 4, 0, 53}}},
       true,
       "",
       ErrStreamProtocol},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = loopbackStreams(pskCred(), cfg);
    ASSERT_TRUE(p.client && p.server);
    for (auto& [t, payload] : c.frames) ASSERT_FALSE(p.client->WriteFrame(t, payload));
    auto dst = p.server->ReadConnect();
    ASSERT_EQ(static_cast<bool>(dst), c.connectOK);
    if (!dst) {
      EXPECT_TRUE(dst.error().is(c.wantErr)) << dst.error().text();
      uint8_t b[1];
      EXPECT_TRUE(p.server->Read(b).err.is(c.wantErr));  // the failure sticks
      continue;
    }
    EXPECT_EQ(dst->ToString(), "8.8.4.4:53");
    std::string got;
    uint8_t buf[64];
    core::Error err;
    for (;;) {
      net::IOResult r = p.server->Read(buf);
      if (r.err) {
        err = r.err;
        break;
      }
      got.append(reinterpret_cast<char*>(buf), r.n);
    }
    EXPECT_EQ(got, c.wantData);
    EXPECT_TRUE(err.is(c.wantErr)) << err.text();
  }
}

TEST(StreamConn, DeadlinesAndAbortReachTheConnection) {
  auto p = loopbackStreams(pskCred(), {.PSK = "correct horse battery", .Tickets = {}});
  ASSERT_TRUE(p.client && p.server);
  ASSERT_FALSE(p.client->SendConnect({*net::Addr::Parse("1.1.1.1"), 80}));
  // Taking the connect off the stream first leaves the server's next Read with nothing to return,
  // so it blocks.
  ASSERT_TRUE(p.server->ReadConnect());
  EXPECT_EQ(p.client->RemoteAddr(), p.server->LocalAddr());

  // A deadline moved into the past from another thread cuts a blocked Read at once.
  uint8_t buf[8];
  auto blocked = std::async(std::launch::async, [&] { return p.server->Read(buf); });
  // A timeout here is the wanted result: it shows Read is still waiting and has not failed by
  // itself.
  EXPECT_EQ(blocked.wait_for(30ms), std::future_status::timeout);
  ASSERT_FALSE(p.server->SetDeadline(net::LongPast));
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  // Collecting the result also ends the other thread's use of buf, which is read into again below.
  EXPECT_TRUE(blocked.get().err.is(net::ErrTimeout));

  // Abort resets the TCP connection underneath.
  p.server->Abort();
  net::IOResult r = p.client->Read(buf);
  ASSERT_NE(r.err.as<net::SysError>(), nullptr) << r.err.text();
  EXPECT_EQ(r.err.as<net::SysError>()->Code, ECONNRESET);
}

}  // namespace
}  // namespace vb::protocol
