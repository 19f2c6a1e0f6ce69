#include "internal/core/sched.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vb::core {

namespace {

// The kernel's struct sched_attr (first version, 48 bytes); the C library of Debian 12 has no
// wrapper for sched_setattr.
struct schedAttr {
  uint32_t size;
  uint32_t policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime;  // for SCHED_OTHER: the slice asked for, in nanoseconds
  uint64_t deadline;
  uint64_t period;
};

// The shortest slice the kernel grants; a packet's work on one thread takes tens of
// microseconds, so the thread rarely uses up even this before it sleeps again.
constexpr uint64_t kSliceNs = 100'000;

}  // namespace

bool PreferShortWakeups() {
#ifdef SYS_sched_setattr
  // A thread given a real-time or batch policy by its owner keeps it.
  if (sched_getscheduler(0) != SCHED_OTHER) return false;
  pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (nice == -1 && errno != 0) return false;
  schedAttr a{};
  a.size = sizeof a;
  a.policy = SCHED_OTHER;
  a.nice = nice;  // kept as it is: only the slice changes
  a.runtime = kSliceNs;
  return syscall(SYS_sched_setattr, tid, &a, 0u) == 0;
#else
  return false;
#endif
}

}  // namespace vb::core
