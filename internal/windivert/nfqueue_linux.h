// The Linux diversion driver: iptables rules send outbound IPv4 packets to NFQUEUE queues, one
// queue per handle; this process evaluates each handle's filter and gives the kernel its
// verdict. Inbound injection goes through a raw IP socket bound to the loopback device.
//
// Rules live in a chain of our own in the mangle table, jumped to from the top of OUTPUT;
// nothing else is touched:
//
//   -A OUTPUT -j VB-DIVERT
//   -A VB-DIVERT -o lo -j RETURN                                  loopback is never diverted
//   -A VB-DIVERT -m mark ! --mark B/B -m comment --comment vbdivert:PID:START:PRIO:QUEUE:BIT
//                -j NFQUEUE --queue-num QUEUE --queue-bypass      one per handle, by priority
//   -A VB-DIVERT -j MARK --set-xmark 0x0/BITS                     our bits never leave
//
// Passing a packet on is the verdict "repeat" with the handle's bit B set in the packet mark,
// so the packet walks the chain again and skips every handle that has already seen it. Fresh
// outbound injections carry all of BITS and skip every handle. BITS are eight bits of the mark
// that no routing or firewall rule of the namespace looks at, chosen when the chain is made
// (nfqueue_marks.h) or given in NfqueueOptions::Marks; other software's mark bits pass the
// chain untouched, and a socket marked by a VPN client is diverted like any other. Hence at
// most as many handles per network namespace as BITS has bits. With --queue-bypass a rule
// whose queue has no reader lets packets through: a handle reads its queue only from its
// first Recv and stops at Shutdown, releasing what it held, so the machine's traffic never
// waits on a handle that is starting or stopping. The next Open in a namespace deletes the
// rules of dead processes. Closing the last handle removes the chain and the jump; rules of
// handles still open at normal process exit are removed then too.
//
// Only IPv4 is diverted (there are no ip6tables rules): capture never asks for IPv6.
//
// Thread safety: as windivert.h. Rule changes are serialised across processes by a lock file.
#pragma once

#include "internal/windivert/windivert.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vb::windivert {

struct NfqueueOptions {
  // The iptables program; empty = look in PATH, /usr/sbin and /sbin.
  std::string Iptables;
  std::string Chain = "VB-DIVERT";
  std::string LockPath = "/run/lock/vornaboost-divert.lock";
  // Queue numbers are taken from here upward, skipping those in use.
  uint16_t FirstQueue = 27000;
  // The mark bits a new chain uses; 0 = chosen from what the namespace's rules leave free. The
  // system driver takes them from $VORNABOOST_DIVERT_MARKS (e.g. 0x00ff0000) when set.
  uint32_t Marks = 0;
};

std::unique_ptr<Driver> NewNfqueueDriver(NfqueueOptions opts = {});

}  // namespace vb::windivert
