// Checks shared inside the settings package (not part of its interface).
#pragma once

#include "internal/core/error.h"

#include <string_view>

namespace vb::settings {

// "ключ должен быть не короче 8 символов" for a pre-shared key under 8 bytes.
core::Error checkKey(std::string_view psk);

}  // namespace vb::settings
