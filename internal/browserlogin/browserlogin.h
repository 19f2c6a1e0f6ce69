// Sign-in through the browser: the program listens on a loopback port, sends the user's browser
// to the backend's /app-login page with that port, a random state and the SHA-256 of a random
// verifier, and waits until the page sends the browser back to http://127.0.0.1:PORT/callback
// with the same state and a one-time code. The caller redeems the code with the verifier, which
// the backend checks against the sign-in the code came from: a code of anyone else's sign-in is
// worth nothing to this program, even if it arrives with our state.
//
//   auto got = browserlogin::WaitCode(ctx, "https://api.vorna.example", "twitch",
//                                     [&](const std::string& url) { openInBrowser(url); });
//   if (!got && got.error().is(browserlogin::ErrCancelled)) ...   // a silent end
//   redeem({{"code", got->Code}, {"verifier", got->Verifier}});
//
// SECURITY: every local user can read a browser's command line, so what the program opens is
// only http://127.0.0.1:PORT/start: that page sends the browser on to the backend with the state
// and the challenge, once, within StartTimeout. The local server answers only connections of
// this program's user (or, when it runs as root, of the user who raised it), as the kernel's
// socket table names their owners, so another user can neither take the start page nor deliver
// a callback.
//
// The local server runs only while WaitCode runs; it is closed with all its connections when
// WaitCode returns, on every path. Thread safety: WaitCode may run on several threads at once,
// each with its own port, state and verifier.
#pragma once

#include "internal/core/context.h"
#include "internal/core/error.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vb::browserlogin {

using namespace std::chrono_literals;

// The context ran out of time: "Не дождались входа в браузере. Попробуйте ещё раз."
extern const core::Error ErrTimedOut;
// The context was cancelled (a newer sign-in, the user): "Вход отменён."
extern const core::Error ErrCancelled;

struct Options {
  // A connection that has not sent its request line and headers by then is dropped.
  core::Duration HeaderTimeout = 5s;
  // The start page sends the browser on only this long after it was opened.
  core::Duration StartTimeout = 2min;
  // Whose connections the local server answers, by user id. Empty: this process's user and,
  // when it runs as root, the user who raised it through sudo or pkexec.
  std::function<bool(uint32_t uid)> TrustPeer = nullptr;
};

// What the browser brought back, and the secret that makes it redeemable.
struct Handoff {
  std::string Code;
  // Never shown anywhere: sent only in the redeem request, to the backend that holds its hash.
  std::string Verifier;
};

// Waits for the browser's callback and returns its code. `open` gets the local start page's URL
// ("http://127.0.0.1:PORT/start") once the local server listens; it may be empty. The start page
// sends the browser to base + "/app-login?port=…&state=…&challenge=…&via=…".
core::Result<Handoff> WaitCode(const core::Context& ctx, std::string_view base,
                               std::string_view via,
                               const std::function<void(const std::string&)>& open,
                               Options opts = {});

// The owner of the loopback TCP connection from 127.0.0.1:`peerPort` to 127.0.0.1:`ourPort`,
// as the kernel's socket table tells it; none when it is not there.
std::optional<uint32_t> LoopbackPeerUID(uint16_t peerPort, uint16_t ourPort);

}  // namespace vb::browserlogin
