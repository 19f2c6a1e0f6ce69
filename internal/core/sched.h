// Scheduling of the threads that carry a game's packets.
//
//   std::jthread t([&] { core::PreferShortWakeups(); loop(); });
//
// On a busy desktop (a compiler, a browser) a thread woken by a packet waits for the CPU until
// the task running there ends its slice: several milliseconds, once per thread a datagram
// wakes on its way. A thread that asks for a short slice gets an earlier deadline and, on
// kernels that support it (Linux 6.12 and later), preempts a task with a longer one as soon as
// it wakes. Its share of the CPU does not change, and no privilege is needed.
//
// Thread safety: affects the calling thread only.
#pragma once

namespace vb::core {

// Asks a short time slice for the calling thread; false when the kernel refused (then nothing
// changed). Kernels without custom slices accept the call and ignore the slice.
bool PreferShortWakeups();

}  // namespace vb::core
