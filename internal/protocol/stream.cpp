#include "internal/protocol/stream.h"

#include "internal/core/bytes.h"
#include "internal/core/rand.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>

namespace vb::protocol {

const core::Error ErrStreamProtocol = core::Error::New("protocol: нарушен протокол потока");
const core::Error ErrStreamCut = core::Error::New("protocol: поток оборван");
const core::Error ErrFrameTooLarge = core::Error::New("protocol: кадр слишком большой");
const core::Error ErrIPv4Only = core::Error::New("protocol: поддерживается только IPv4");
const core::Error ErrHelloRefused = core::Error::New("protocol: приветствие потока отклонено");

namespace {

// Every relay derives its keys with the same two labels; changing them breaks the wire format.
constexpr std::string_view kLabelC2S = "VBT1 c2s keys";
constexpr std::string_view kLabelS2C = "VBT1 s2c keys";
static_assert(kLabelC2S.size() == 13 && kLabelS2C.size() == 13);

constexpr uint8_t kMagic[3] = {'V', 'B', 'T'};

// Read-ahead for sealed frames: exactly two of the largest, so that in a bulk transfer the
// second frame ends where the buffer ends and the buffer empties without moving bytes around.
constexpr size_t kWireBufBytes = 2 * (2 + MaxFrameLen);

// Frames that Write seals before writing them with one call: a bulk transfer then costs the
// connection a write per 64 KiB, as plain TCP with the same buffers would.
constexpr size_t kWriteBatchFrames = 4;
constexpr uint8_t kServerVersion = 1;

core::Result<std::array<uint8_t, 32>> hkdfSHA256(View secret, View salt, std::string_view info) {
  // Fetched once: an implicit fetch per stream would take a lock inside OpenSSL.
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return core::Fail(core::Error::New("protocol: HKDF недоступен в OpenSSL"));
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (!ctx) return core::Fail(core::Error::New("protocol: HKDF недоступен в OpenSSL"));
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  std::array<uint8_t, 32> out{};
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return core::Fail(core::Error::New("protocol: ошибка вывода ключей потока"));
  return out;
}

void frameNonce(uint8_t nonce[NonceSize], uint64_t seq) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
}

bool goodMagic(const uint8_t* hello) { return std::memcmp(hello, kMagic, sizeof kMagic) == 0; }

}  // namespace

std::string ReplyStatusString(ReplyStatus s) {
  switch (s) {
    case ReplyOK:
      return "ok";
    case ReplyForbidden:
      return "адрес назначения запрещён";
    case ReplyUnreachable:
      return "цель недоступна";
  }
  return fmt::format("код {}", s);
}

core::Error NewConnectError(ReplyStatus s) {
  return core::Error::Typed(ConnectError{s}, "exit: " + ReplyStatusString(s));
}

core::Result<StreamKeys> DeriveStreamKeys(View key, View clientRandom, View serverRandom) {
  std::array<uint8_t, 2 * HelloRandomSize> salt{};
  if (clientRandom.size() != HelloRandomSize || serverRandom.size() != HelloRandomSize)
    return core::Fail(core::Error::New("protocol: случайная часть приветствия не 32 байта"));
  std::memcpy(salt.data(), clientRandom.data(), HelloRandomSize);
  std::memcpy(salt.data() + HelloRandomSize, serverRandom.data(), HelloRandomSize);
  auto c2s = hkdfSHA256(key, salt, kLabelC2S);
  if (!c2s) return core::Fail(c2s.error());
  auto s2c = hkdfSHA256(key, salt, kLabelS2C);
  if (!s2c) return core::Fail(s2c.error());
  auto a = NewCodecKey(*c2s);
  auto b = NewCodecKey(*s2c);
  OPENSSL_cleanse(c2s->data(), c2s->size());
  OPENSSL_cleanse(s2c->data(), s2c->size());
  if (!a) return core::Fail(a.error());
  if (!b) return core::Fail(b.error());
  return StreamKeys{std::move(*a), std::move(*b)};
}

// ---- Stream ----------------------------------------------------------------------------------

Stream::Stream(std::shared_ptr<net::Conn> conn, Codec send, Codec recv, bool server)
    : conn_(std::move(conn)), send_(std::move(send)), recv_(std::move(recv)), server_(server) {
  // Sized once for the largest frame, so no frame ever allocates.
  wplain_.reserve(1 + MaxFramePayload);
  wframe_.reserve(kWriteBatchFrames * (2 + MaxFrameLen));
  wire_.resize(kWireBufBytes);
  frame_.reserve(MaxFrameLen);
}

// Others may still hold the connection (a context callback that moves its deadline); the
// socket must not outlive the stream for them.
Stream::~Stream() { (void)conn_->Close(); }

void Stream::appendFrameLocked(FrameType t, View payload) {
  size_t len = 1 + payload.size() + TagSize;
  uint8_t hdr[2];
  core::StoreBE16(hdr, static_cast<uint16_t>(len));
  uint8_t nonce[NonceSize];
  frameNonce(nonce, sendSeq_++);
  wplain_.clear();
  wplain_.push_back(t);
  wplain_.insert(wplain_.end(), payload.begin(), payload.end());
  wframe_.insert(wframe_.end(), hdr, hdr + 2);
  send_.SealWithNonce(wframe_, nonce, View(hdr, 2), wplain_);
}

core::Error Stream::WriteFrame(FrameType t, View payload) {
  if (payload.size() > MaxFramePayload) return ErrFrameTooLarge;
  std::lock_guard lk(wmu_);
  wframe_.clear();
  appendFrameLocked(t, payload);
  return conn_->Write(wframe_).err;
}

core::Error Stream::fill(size_t n) {
  if (wend_ - wpos_ >= n) return {};
  if (wpos_ == wend_) wpos_ = wend_ = 0;
  if (wire_.size() - wpos_ < n) {  // not enough room behind: move the unread bytes to the front
    std::memmove(wire_.data(), wire_.data() + wpos_, wend_ - wpos_);
    wend_ -= wpos_;
    wpos_ = 0;
  }
  while (wend_ - wpos_ < n) {
    net::IOResult r = conn_->Read({wire_.data() + wend_, wire_.size() - wend_});
    if (r.err) return r.err.is(net::ErrEOF) && wend_ > wpos_ ? net::ErrUnexpectedEOF : r.err;
    wend_ += r.n;
  }
  return {};
}

core::Result<Stream::Frame> Stream::ReadFrame() {
  if (auto e = fill(2)) return core::Fail(e);
  const uint8_t* hdr = wire_.data() + wpos_;
  size_t len = core::LoadBE16(hdr);
  // SECURITY: the length is the peer's claim; bound it before waiting for that many bytes.
  if (len < MinFrameLen || len > MaxFrameLen) return core::Fail(ErrStreamProtocol);
  if (auto e = fill(2 + len)) return core::Fail(e.is(net::ErrEOF) ? net::ErrUnexpectedEOF : e);
  hdr = wire_.data() + wpos_;  // fill may have moved the bytes
  uint8_t nonce[NonceSize];
  frameNonce(nonce, recvSeq_);
  frame_.clear();
  if (!recv_.OpenWithNonce(frame_, nonce, View(hdr, 2), View(hdr + 2, len)))
    return core::Fail(ErrAuthFailed);
  wpos_ += 2 + len;
  ++recvSeq_;
  return Frame{frame_[0], View(frame_).subspan(1)};
}

net::IOResult Stream::Read(net::MutView buf) {
  if (buf.empty()) return {};
  while (rbuf_.empty()) {
    if (rerr_) return {0, rerr_};
    auto f = ReadFrame();
    if (!f) {
      // A peer that simply hangs up between frames has not finished its direction properly.
      rerr_ = f.error().is(net::ErrEOF) ? ErrStreamCut : f.error();
      continue;
    }
    if (!server_ && !replied_ && f->Type == FrameReply && f->Payload.size() == 1) {
      replied_ = true;
      if (f->Payload[0] != ReplyOK) rerr_ = NewConnectError(f->Payload[0]);
      continue;
    }
    // SECURITY: only data and close are valid once the stream is open; anything else (data
    // before the reply, a second reply, a connect, an unknown type) ends it.
    bool open = server_ || replied_;
    if (open && f->Type == FrameData) {
      rbuf_ = f->Payload;
    } else if (open && f->Type == FrameClose) {
      rerr_ = net::ErrEOF;
    } else {
      rerr_ = ErrStreamProtocol;
    }
  }
  size_t n = std::min(buf.size(), rbuf_.size());
  std::memcpy(buf.data(), rbuf_.data(), n);
  rbuf_ = rbuf_.subspan(n);
  return {n, {}};
}

net::IOResult Stream::Write(View data) {
  size_t sent = 0;
  while (sent < data.size()) {
    std::lock_guard lk(wmu_);
    wframe_.clear();
    // Where each frame of the batch ends on the wire and in data, to report whole frames only.
    std::array<std::pair<size_t, size_t>, kWriteBatchFrames> ends{};
    size_t k = 0, at = sent;
    for (; k < kWriteBatchFrames && at < data.size(); ++k) {
      size_t n = std::min(MaxFramePayload, data.size() - at);
      appendFrameLocked(FrameData, data.subspan(at, n));
      at += n;
      ends[k] = {wframe_.size(), at};
    }
    net::IOResult w = conn_->Write(wframe_);
    if (w.err) {
      for (size_t i = 0; i < k && ends[i].first <= w.n; ++i) sent = ends[i].second;
      return {sent, w.err};
    }
    sent = at;
  }
  return {sent, {}};
}

core::Error Stream::CloseWrite() { return WriteFrame(FrameClose, {}); }
core::Error Stream::Close() { return conn_->Close(); }
void Stream::Abort() { conn_->Abort(); }
net::AddrPort Stream::LocalAddr() const { return conn_->LocalAddr(); }
net::AddrPort Stream::RemoteAddr() const { return conn_->RemoteAddr(); }
core::Error Stream::SetDeadline(net::Deadline t) { return conn_->SetDeadline(t); }
core::Error Stream::SetReadDeadline(net::Deadline t) { return conn_->SetReadDeadline(t); }
core::Error Stream::SetWriteDeadline(net::Deadline t) { return conn_->SetWriteDeadline(t); }

core::Error Stream::SendConnect(net::AddrPort dst) {
  net::Addr a = dst.addr.Unmap();
  if (!a.Is4()) return ErrIPv4Only;
  uint8_t p[6];
  core::StoreBE32(p, a.V4());
  core::StoreBE16(p + 4, dst.port);
  return WriteFrame(FrameConnect, View(p, 6));
}

core::Result<net::AddrPort> Stream::ReadConnect() {
  auto f = ReadFrame();
  if (!f) {
    rerr_ = f.error().is(net::ErrEOF) ? ErrStreamCut : f.error();
    return core::Fail(rerr_);
  }
  if (f->Type != FrameConnect || f->Payload.size() != 6) {
    rerr_ = ErrStreamProtocol;
    return core::Fail(rerr_);
  }
  const uint8_t* p = f->Payload.data();
  return net::AddrPort{net::Addr::From4(core::LoadBE32(p)), core::LoadBE16(p + 4)};
}

core::Error Stream::SendReply(ReplyStatus s) { return WriteFrame(FrameReply, View(&s, 1)); }

// ---- handshakes ------------------------------------------------------------------------------

core::Result<std::unique_ptr<Stream>> ClientStream(std::shared_ptr<net::Conn> conn,
                                                   const Credentials& cred) {
  std::array<uint8_t, HelloRandomSize> random;
  core::RandBytes(random);
  return ClientStream(std::move(conn), cred, random);
}

core::Result<std::unique_ptr<Stream>> ClientStream(
    std::shared_ptr<net::Conn> conn, const Credentials& cred,
    std::span<const uint8_t, HelloRandomSize> clientRandom) {
  std::array<uint8_t, HelloSize> server{};
  if (auto r = net::ReadFull(*conn, server); r.err) return core::Fail(r.err);
  if (!goodMagic(server.data()) || server[3] != kServerVersion) return core::Fail(ErrBadMagic);

  auto key = cred.KeyBytes();
  if (!key) return core::Fail(key.error());

  Bytes hello(HelloSize + cred.Ticket.size());
  std::memcpy(hello.data(), kMagic, sizeof kMagic);
  hello[3] = cred.HasTicket() ? HelloTicket : HelloPSK;
  std::memcpy(hello.data() + 4, clientRandom.data(), HelloRandomSize);
  if (cred.HasTicket())
    std::memcpy(hello.data() + HelloSize, cred.Ticket.data(), cred.Ticket.size());

  auto keys = DeriveStreamKeys(*key, View(hello).subspan(4, HelloRandomSize),
                               View(server).subspan(4, HelloRandomSize));
  OPENSSL_cleanse(key->data(), key->size());
  if (!keys) return core::Fail(keys.error());
  if (auto w = conn->Write(hello); w.err) return core::Fail(w.err);
  return std::unique_ptr<Stream>(new Stream(std::move(conn), std::move(keys->ClientToServer),
                                            std::move(keys->ServerToClient), false));
}

namespace {

// Reads the ticket behind a ticket hello. Its length is not on the wire, so the bytes are read
// in steps no longer than the shortest ticket still in the running and matched as they come.
core::Result<const AcceptTicket*> readTicket(net::Conn& conn, const AcceptConfig& cfg) {
  std::vector<const AcceptTicket*> cand;
  for (const auto& t : cfg.Tickets) {
    if (!t.Raw.empty()) cand.push_back(&t);
  }
  Bytes seen;
  size_t got = 0;
  for (;;) {
    if (cand.empty()) return core::Fail(ErrHelloRefused);
    for (const AcceptTicket* t : cand) {
      if (t->Raw.size() == got) return t;
    }
    // SECURITY: never read past the end of the shortest candidate: what follows may be the
    // client's first frame, and a stranger gets no more reads than the longest ticket.
    size_t need = SIZE_MAX;
    for (const AcceptTicket* t : cand) need = std::min(need, t->Raw.size() - got);
    seen.resize(got + need);
    net::IOResult r = net::ReadFull(conn, {seen.data() + got, need});
    if (r.err) return core::Fail(r.err.is(net::ErrEOF) ? net::ErrUnexpectedEOF : r.err);
    got += need;
    std::erase_if(cand, [&](const AcceptTicket* t) {
      return std::memcmp(t->Raw.data(), seen.data(), got) != 0;
    });
  }
}

}  // namespace

core::Result<std::unique_ptr<Stream>> AcceptStream(std::shared_ptr<net::Conn> conn,
                                                   const AcceptConfig& cfg) {
  std::array<uint8_t, HelloSize> server{};
  std::memcpy(server.data(), kMagic, sizeof kMagic);
  server[3] = kServerVersion;
  core::RandBytes({server.data() + 4, HelloRandomSize});
  if (auto w = conn->Write(server); w.err) return core::Fail(w.err);

  std::array<uint8_t, HelloSize> client{};
  if (auto r = net::ReadFull(*conn, client); r.err) return core::Fail(r.err);
  if (!goodMagic(client.data())) return core::Fail(ErrBadMagic);

  std::array<uint8_t, 32> key{};
  ticket::Ticket record;
  switch (client[3]) {
    case HelloPSK: {
      if (cfg.PSK.empty()) return core::Fail(ErrHelloRefused);
      Credentials cred;
      cred.PSK = cfg.PSK;
      auto k = cred.KeyBytes();
      if (!k) return core::Fail(k.error());
      key = *k;
      break;
    }
    case HelloTicket: {
      if (cfg.Secrets) {
        // Our tickets have one fixed length: read exactly that, never into the first frame.
        ticket::Sealed raw;
        if (auto r = net::ReadFull(*conn, raw); r.err) {
          return core::Fail(r.err.is(net::ErrEOF) ? net::ErrUnexpectedEOF : r.err);
        }
        if (auto t = cfg.Secrets->Open(raw, std::chrono::system_clock::now())) {
          record = *t;
        } else {
          auto same = std::find_if(cfg.Tickets.begin(), cfg.Tickets.end(), [&](const auto& a) {
            return a.Raw.size() == raw.size() && std::equal(raw.begin(), raw.end(), a.Raw.begin());
          });
          if (same == cfg.Tickets.end()) return core::Fail(ErrHelloRefused);
          record = same->Record;
        }
        key = record.Key;
        break;
      }
      auto t = readTicket(*conn, cfg);
      if (!t) return core::Fail(t.error());
      record = (*t)->Record;
      key = record.Key;
      break;
    }
    default:
      return core::Fail(ErrBadMagic);
  }

  auto keys = DeriveStreamKeys(key, View(client).subspan(4, HelloRandomSize),
                               View(server).subspan(4, HelloRandomSize));
  OPENSSL_cleanse(key.data(), key.size());
  if (!keys) return core::Fail(keys.error());
  auto s = std::unique_ptr<Stream>(new Stream(std::move(conn), std::move(keys->ServerToClient),
                                              std::move(keys->ClientToServer), true));
  s->ticket_ = record;
  return s;
}

}  // namespace vb::protocol
