// Opening one handle of the Linux driver (nfqueue_handle.cpp): its queue, its rule and its
// injection sockets. The driver checks the arguments and finds iptables first.
// Thread safety: as windivert.h; the handle registers itself so its rule goes at process exit.
#pragma once

#include "internal/core/error.h"
#include "internal/windivert/filter/filter.h"
#include "internal/windivert/nfqueue_linux.h"

#include <memory>
#include <string>

namespace vb::windivert::nfq {

// `marks`: the mark bits a chain made now uses (an existing chain keeps its own).
core::Result<std::unique_ptr<Handle>> openHandle(const NfqueueOptions& o, std::string iptables,
                                                 filter::Program prog, int16_t prio,
                                                 uint32_t marks);

}  // namespace vb::windivert::nfq
