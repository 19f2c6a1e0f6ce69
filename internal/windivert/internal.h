// Pieces shared by the drivers (not part of the API).
// Thread safety: pure functions.
#pragma once

#include "internal/core/error.h"
#include "internal/windivert/filter/filter.h"

#include <string_view>

namespace vb::windivert::detail {

// "перехват пакетов не открыт: <cause>": how every driver's Open reports a failure.
core::Error openFailed(const core::Error& cause);

// Compiles the filter of an Open: a NUL byte or a rejected filter gives the error Open
// returns (openFailed around the filter error, errno EINVAL).
core::Result<filter::Program> CompileForOpen(std::string_view text, uint32_t layer);

// Unsupported layers and flags are refused the same way.
core::Error CheckOpenArgs(uint32_t layer, uint64_t flags);

// Why Defer or Drop cannot take a packet (the handle is closed or shut down, or the packet is no
// longer `found` among those it received); no error when they can.
core::Error HeldPacketError(bool closed, bool shut, bool found);

}  // namespace vb::windivert::detail
