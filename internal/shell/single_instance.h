// SingleInstance: one running copy of the program per user; a second launch asks the first to
// show its window and ends.
//
//   auto lock = SingleInstance::Acquire("vorna-boost-6f1c2a4e", [&] { shell.Show(); });
//   if (!lock && lock.error().is(ErrAlreadyRunning)) return 0;   // the first copy was told
//
// The lock is an flock() on "<dir>/<id>.lock" (released by the kernel when the process ends,
// however it ends, so a crash never leaves a stale lock) and the first copy listens on the
// Unix socket "<dir>/<id>.sock" for "show" requests. <dir> is $XDG_RUNTIME_DIR, or a private
// folder /tmp/vorna-<uid> when that is not set.
// SECURITY: the folder must belong to this user and be closed to others (a folder another user
// could write to would let them take the lock or answer in our place); requests are accepted
// only from a peer with our own user id (SO_PEERCRED).
//
// Thread safety: onShow runs on the lock's own thread; the destructor stops that thread,
// removes the socket and releases the lock.
#pragma once

#include "internal/core/error.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vb::shell {

// Another copy holds the lock (and has been asked to show its window).
extern const core::Error ErrAlreadyRunning;

class SingleInstance {
 public:
  // `dir` empty: the user's runtime folder as above. Tests pass their own.
  static core::Result<std::unique_ptr<SingleInstance>> Acquire(std::string_view id,
                                                               std::function<void()> onShow,
                                                               std::string dir = "");
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  struct Impl;

 private:
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vb::shell
