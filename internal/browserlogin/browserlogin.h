// Sign-in through the browser: the program listens on a loopback port, sends the user's browser
// to the backend's /app-login page with that port and a random state, and waits until the page
// sends the browser back to http://127.0.0.1:PORT/callback with the same state and a one-time
// code. The code is redeemed with the backend by the caller.
//
//   auto code = browserlogin::WaitCode(ctx, "https://api.vorna.example", "twitch",
//                                      [&](const std::string& url) { openInBrowser(url); });
//   if (!code && code.error().is(browserlogin::ErrCancelled)) ...   // a silent end
//
// The local server runs only while WaitCode runs; it is closed with all its connections when
// WaitCode returns, on every path. Thread safety: WaitCode may run on several threads at once,
// each with its own port and state.
#pragma once

#include "internal/core/context.h"
#include "internal/core/error.h"

#include <functional>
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
};

// Waits for the browser's callback and returns its code. `open` gets the sign-in page's URL
// (base + "/app-login?port=…&state=…&via=…") once the local server listens; it may be empty.
core::Result<std::string> WaitCode(const core::Context& ctx, std::string_view base,
                                   std::string_view via,
                                   const std::function<void(const std::string&)>& open,
                                   Options opts = {});

}  // namespace vb::browserlogin
