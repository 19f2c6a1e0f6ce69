// Stream: one TCP connection carried encrypted to a relay. After a clear hello exchange that
// derives one AES-256-GCM key per direction, everything travels as length-prefixed frames:
//
//   hello (server first):  "VBT" 1 <32-byte server random>
//   hello (client):        "VBT" kind <32-byte client random> [ticket bytes, kind 2 only]
//   frame:                 L (2 bytes, big-endian) | GCM(type byte + payload) + tag, 17 ≤ L ≤ 16401
//
// The nonce of a frame is 4 zero bytes and the 64-bit big-endian counter of its direction (from
// 0); the associated data is the two length bytes. The client's first frame names the
// destination (FrameConnect); the accepting side answers once (FrameReply); then both sides send
// FrameData and, when their direction is done, FrameClose.
//
//   auto s = ClientStream(std::move(tcp), creds);          // Result<unique_ptr<Stream>>
//   (*s)->SendConnect(dst);                                 // the reply is taken by the first Read
//   (*s)->Write(bytes); (*s)->Read(buf);                    // a refusal: err.as<ConnectError>()
//   Splice(gameConn, **s);                                  // splice.h
//
//   auto a = AcceptStream(std::move(tcp), cfg);             // the relay's side
//   auto dst = (*a)->ReadConnect(); (*a)->SendReply(ReplyOK);
//
// A Stream is a net::Conn: Close, Abort, the addresses and the deadlines are those of the
// underlying connection; CloseWrite sends FrameClose.
//
// Thread safety: one reader (Read, ReadFrame, ReadConnect) and any number of writers at once;
// frame writes are serialised by a mutex. Close, Abort and the deadline setters may be called
// from any thread.
// Buffers: a stream allocates its buffers once (about 128 KiB: a two-frame read-ahead of sealed
// bytes, the 16401-byte receive buffer, and room to seal four frames for one write) and never
// per frame. ReadFrame's payload is a view into the receive buffer, valid until the next read.
// Ownership: the stream shares its underlying connection (shared_ptr, so a context callback may
// hold it safely) and closes it on Close and when destroyed.
#pragma once

#include "internal/core/error.h"
#include "internal/net/conn.h"
#include "internal/protocol/codec.h"
#include "internal/protocol/credentials.h"
#include "internal/ticket/ticket.h"

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <optional>
#include <vector>

namespace vb::protocol {

inline constexpr size_t HelloSize = 36;
inline constexpr size_t HelloRandomSize = 32;
inline constexpr size_t MaxFramePayload = 16384;
inline constexpr size_t MinFrameLen = 1 + TagSize;                    // 17: an empty payload
inline constexpr size_t MaxFrameLen = 1 + MaxFramePayload + TagSize;  // 16401

using HelloKind = uint8_t;
inline constexpr HelloKind HelloPSK = 1;
inline constexpr HelloKind HelloTicket = 2;

using FrameType = uint8_t;
inline constexpr FrameType FrameConnect = 1;
inline constexpr FrameType FrameReply = 2;
inline constexpr FrameType FrameData = 3;
inline constexpr FrameType FrameClose = 4;

using ReplyStatus = uint8_t;
inline constexpr ReplyStatus ReplyOK = 0;
inline constexpr ReplyStatus ReplyForbidden = 1;
inline constexpr ReplyStatus ReplyUnreachable = 2;

// "ok", "адрес назначения запрещён", "цель недоступна", or "код N".
std::string ReplyStatusString(ReplyStatus s);

// The exit refused the connect. Reach it with err.as<ConnectError>(); the error's text is
// "exit: " followed by the status text.
struct ConnectError {
  ReplyStatus Status = 0;
};
core::Error NewConnectError(ReplyStatus s);

extern const core::Error ErrStreamProtocol;  // "protocol: нарушен протокол потока"
extern const core::Error ErrStreamCut;       // "protocol: поток оборван"
extern const core::Error ErrFrameTooLarge;  // "protocol: кадр слишком большой"
extern const core::Error ErrIPv4Only;  // "protocol: поддерживается только IPv4"
extern const core::Error ErrHelloRefused;  // "protocol: приветствие потока отклонено"
// Also returned: ErrBadMagic (bad hello), ErrAuthFailed (a frame fails its tag), ErrShortPSK,
// net::ErrEOF (FrameClose received; ReadFrame at a clean end), net::ErrUnexpectedEOF.

// The two direction keys of a stream, as AEADs.
struct StreamKeys {
  Codec ClientToServer;
  Codec ServerToClient;
};
// HKDF-SHA256 of the 32-byte key with salt = client random + server random and the direction's
// label ("VBT1 c2s keys" / "VBT1 s2c keys") as info.
core::Result<StreamKeys> DeriveStreamKeys(View key, View clientRandom, View serverRandom);

// A ticket a relay accepts, with its decoded record (whose Key keys the stream).
struct AcceptTicket {
  Bytes Raw;
  ticket::Ticket Record;
};

// What the accepting side takes. PSK hellos need a PSK (an empty one refuses them); ticket hellos
// must carry one of Tickets byte for byte. The ticket's length is not on the wire, so tickets are
// told apart by their bytes: one that is a prefix of another shadows the longer one. With
// Secrets set, a ticket hello is followed by exactly ticket::SealedSize bytes: a sealed ticket
// that must open (unexpired) under them, or one of Tickets of that very length.
struct AcceptConfig {
  std::string PSK;
  std::vector<AcceptTicket> Tickets;
  std::optional<ticket::Keyring> Secrets = std::nullopt;
};

class Stream final : public net::Conn {
 public:
  struct Frame {
    FrameType Type = 0;
    View Payload;  // a view into the receive buffer, valid until the next read
  };

  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Stream bytes. On the client the first frame read must be the exit's reply; a refusal
  // becomes a ConnectError. FrameClose reads as net::ErrEOF. Errors are sticky.
  net::IOResult Read(net::MutView buf) override;
  // Sends the bytes as data frames of at most 16384 bytes each. A few frames at a time go out
  // with one write of the connection; on failure the count covers the whole frames written.
  net::IOResult Write(View data) override;
  // Sends FrameClose: the peer reads end of input; this side may still read.
  core::Error CloseWrite() override;
  core::Error Close() override;
  // Aborts the underlying connection (a reset on TCP).
  void Abort() override;
  net::AddrPort LocalAddr() const override;
  net::AddrPort RemoteAddr() const override;
  core::Error SetDeadline(net::Deadline t) override;
  core::Error SetReadDeadline(net::Deadline t) override;
  core::Error SetWriteDeadline(net::Deadline t) override;

  // Client: names the destination (IPv4 only; an IPv4-mapped address is unmapped). Does not wait
  // for the reply.
  core::Error SendConnect(net::AddrPort dst);

  // Accepting side: reads the first frame, which must be a FrameConnect of exactly 6 bytes.
  core::Result<net::AddrPort> ReadConnect();
  core::Error SendReply(ReplyStatus s);

  // The frame layer. WriteFrame sends one frame with one write of the underlying connection.
  core::Error WriteFrame(FrameType t, View payload);
  core::Result<Frame> ReadFrame();

  bool IsServer() const { return server_; }
  // The ticket the client presented (accepting side, ticket hello); zero otherwise.
  const ticket::Ticket& Ticket() const { return ticket_; }
  net::Conn& Underlying() { return *conn_; }

 private:
  friend core::Result<std::unique_ptr<Stream>> ClientStream(
      std::shared_ptr<net::Conn>, const Credentials&, std::span<const uint8_t, HelloRandomSize>);
  friend core::Result<std::unique_ptr<Stream>> AcceptStream(std::shared_ptr<net::Conn>,
                                                            const AcceptConfig&);
  Stream(std::shared_ptr<net::Conn> conn, Codec send, Codec recv, bool server);

  std::shared_ptr<net::Conn> conn_;
  const Codec send_, recv_;
  const bool server_;

  std::mutex wmu_;        // serialises frames on the wire
  uint64_t sendSeq_ = 0;  // guarded by wmu_
  Bytes wplain_;          // type + payload before sealing; guarded by wmu_
  Bytes wframe_;          // length + sealed frame, a batch of them in Write; guarded by wmu_
  void appendFrameLocked(FrameType t, View payload);

  // Fills wire_ until it holds n unread bytes. ErrEOF only when it held none at all.
  core::Error fill(size_t n);

  // Reader state: one reader at a time, no lock.
  uint64_t recvSeq_ = 0;
  // Sealed bytes as read from the connection, [wpos_, wend_) not yet parsed. It reads ahead
  // (whatever the socket has, up to its size) so that a frame costs one read, not two; the codec
  // opens out of place, so the sealed and the opened frame need a buffer each.
  Bytes wire_;
  size_t wpos_ = 0, wend_ = 0;
  Bytes frame_;  // the receive buffer: the opened frame, capacity MaxFrameLen, reused
  View rbuf_;    // unread rest of the last data frame, a view into frame_
  bool replied_ = false;
  core::Error rerr_;

  ticket::Ticket ticket_;
};

// The client side of the hello exchange on an open connection: reads the 36-byte server hello,
// writes the client hello (with the ticket in ticket mode) in one write and derives the keys.
// Nothing is written when the hello is bad or the PSK too short.
core::Result<std::unique_ptr<Stream>> ClientStream(std::shared_ptr<net::Conn> conn,
                                                   const Credentials& cred);
// The same with a given client random: for known-answer tests only — the random must be fresh
// for every stream.
core::Result<std::unique_ptr<Stream>> ClientStream(
    std::shared_ptr<net::Conn> conn, const Credentials& cred,
    std::span<const uint8_t, HelloRandomSize> clientRandom);

// The accepting side of the hello exchange: writes the server hello first, then reads the client
// hello and, for a ticket hello, the ticket bytes behind it. Set a deadline on conn beforehand:
// this waits for the client as long as the connection allows.
core::Result<std::unique_ptr<Stream>> AcceptStream(std::shared_ptr<net::Conn> conn,
                                                   const AcceptConfig& cfg);

}  // namespace vb::protocol
