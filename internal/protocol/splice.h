// Splice joins two connections (a game's TCP connection and a Stream, or any two net::Conn);
// Abort drops one so that its peer sees a reset.
//
//   Splice(gameConn, *stream, sessionCtx);   // returns when both directions are over
//
// Each direction is copied until its source ends. A clean end of input is passed on as a
// half-close of the destination (a TCP FIN or a close frame) while the other direction keeps
// flowing; any error — or a destination without half-close, or ctx ending — aborts both
// connections, so both peers see a reset. Splice returns only after both copies have finished,
// and closes both connections before it returns.
//
// Thread safety: Splice runs one direction on the calling thread and the other on a thread of
// its own, which it joins. Nobody else may read from or write to a or b meanwhile; closing or
// aborting them from outside is fine and ends the splice.
#pragma once

#include "internal/core/context.h"
#include "internal/net/conn.h"

namespace vb::protocol {

void Splice(net::Conn& a, net::Conn& b, const core::Context& ctx = core::Context::Background());

// A TCP connection closes with linger 0 (a reset); a Stream aborts its TCP connection; anything
// else is closed.
inline void Abort(net::Conn& c) { c.Abort(); }

}  // namespace vb::protocol
