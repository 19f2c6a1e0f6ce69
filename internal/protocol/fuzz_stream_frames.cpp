// Fuzzes the stream's frame reader with arbitrary bytes after a valid hello exchange.
//
// The first input byte picks the reading side (client or accepting side). The rest is a list of
// steps the peer takes: send a correctly sealed frame of any type and size, send raw bytes,
// send a frame with a damaged tag, or skip a counter. Sealed frames get the reader past the
// length and tag checks into the frame-order rules; raw bytes exercise the checks themselves.
// Whatever arrives, the reader must not crash, must never hand out more than asked, and must
// return the same error on every read once one has failed.
#include "internal/core/bytes.h"
#include "internal/net/tcp.h"
#include "internal/protocol/stream.h"

#include <cstdlib>
#include <cstring>

using namespace vb;
using namespace vb::protocol;

namespace {

const char* const kPSK = "fuzzing stream key";

class Input {
 public:
  Input(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool empty() const { return pos_ >= n_; }
  uint8_t byte() { return pos_ < n_ ? d_[pos_++] : 0; }
  View take(size_t n) {
    n = std::min(n, n_ - pos_);
    View v(d_ + pos_, n);
    pos_ += n;
    return v;
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};

void nonceFor(uint64_t seq, uint8_t out[NonceSize]) {
  std::memset(out, 0, NonceSize);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
}

// Appends one frame sealed under `c` with counter `seq`.
void appendFrame(Bytes& out, const Codec& c, uint64_t seq, FrameType t, View payload) {
  Bytes plain{t};
  plain.insert(plain.end(), payload.begin(), payload.end());
  size_t len = plain.size() + TagSize;
  uint8_t hdr[2];
  core::StoreBE16(hdr, static_cast<uint16_t>(len));
  out.insert(out.end(), hdr, hdr + 2);
  uint8_t nonce[NonceSize];
  nonceFor(seq, nonce);
  c.SealWithNonce(out, nonce, View(hdr, 2), plain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Everything the peer sends sits in the socket buffer before the reader starts, so keep it
  // well under what a local socket holds.
  if (size > 32 * 1024) return 0;
  Input in(data, size);
  bool serverReads = in.byte() & 1;

  auto sp = net::SocketPair();
  if (!sp) std::abort();
  std::shared_ptr<net::Conn> mine = std::move(sp->first);  // the stream under test
  auto& peer = sp->second;                                 // written by hand below
  (void)peer->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));

  Credentials cred;
  cred.PSK = kPSK;
  auto key = *cred.KeyBytes();
  // Byte 3 is 1 either way: the server hello's version and the client's PSK kind.
  std::array<uint8_t, HelloSize> myHello{}, peerHello{'V', 'B', 'T', 1};
  std::memset(peerHello.data() + 4, 0x77, HelloRandomSize);
  if (peer->Write(peerHello).err) std::abort();

  core::Result<std::unique_ptr<Stream>> s =
      serverReads ? AcceptStream(mine, AcceptConfig{.PSK = kPSK, .Tickets = {}})
                  : ClientStream(mine, cred);
  if (!s) std::abort();
  if (net::ReadFull(*peer, myHello).err) std::abort();
  View clientRandom = View(serverReads ? peerHello : myHello).subspan(4, HelloRandomSize);
  View serverRandom = View(serverReads ? myHello : peerHello).subspan(4, HelloRandomSize);
  auto keys = DeriveStreamKeys(key, clientRandom, serverRandom);
  if (!keys) std::abort();
  const Codec& seal = serverReads ? keys->ClientToServer : keys->ServerToClient;

  Bytes wire;
  uint64_t seq = 0;
  while (!in.empty()) {
    uint8_t op = in.byte();
    switch (op % 4) {
      case 0:
      case 2: {
        FrameType t = in.byte();
        size_t n = ((size_t{in.byte()} << 8) | in.byte()) % (MaxFramePayload + 1);
        appendFrame(wire, seal, seq++, t, in.take(n));
        if (op % 4 == 2) wire.back() ^= 0x01;  // damage the tag
        break;
      }
      case 1: {
        View raw = in.take(in.byte());
        wire.insert(wire.end(), raw.begin(), raw.end());
        break;
      }
      case 3:
        ++seq;
        break;
    }
  }
  if (!wire.empty() && peer->Write(wire).err) std::abort();
  (void)peer->CloseWrite();

  Stream& st = **s;
  if (serverReads) (void)st.ReadConnect();
  uint8_t buf[1000];
  core::Error last;
  for (int i = 0; i < 10000; ++i) {
    net::IOResult r = st.Read(buf);
    if (r.n > sizeof buf) std::abort();
    if (r.err) {
      if (r.n != 0) std::abort();
      last = r.err;
      break;
    }
    if (r.n == 0) std::abort();  // data or an error, never neither
  }
  if (last && !(st.Read(buf).err == last)) std::abort();  // errors stick
  return 0;
}
