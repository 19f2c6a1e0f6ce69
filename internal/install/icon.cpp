/*
 * Hands out icons linked into the program as byte arrays: IconPNG picks one by size, while IconICO
 * and IconSVG give the other two formats. The spans point at static data, so nothing is copied or
 * freed.
 */
#include "internal/install/install.h"

#include <cstddef>

namespace vb::embedded_data {
// The size name is pasted from the array name, so both symbols must follow this pattern to link.
#define VB_ICON(sym)                \
  extern const unsigned char sym[]; \
  extern const std::size_t sym##_size;
VB_ICON(icon_vorna_zever_16_png)
VB_ICON(icon_vorna_zever_20_png)
VB_ICON(icon_vorna_zever_24_png)
VB_ICON(icon_vorna_zever_32_png)
VB_ICON(icon_vorna_zever_48_png)
VB_ICON(icon_vorna_zever_64_png)
VB_ICON(icon_vorna_zever_ico)
VB_ICON(icon_vorna_zever_svg)
#undef VB_ICON
}  // namespace vb::embedded_data

namespace vb::install {

using namespace vb::embedded_data;

std::span<const uint8_t> IconPNG(int size) {
  switch (size) {
    case 16:
      return {icon_vorna_zever_16_png, icon_vorna_zever_16_png_size};
    case 20:
      return {icon_vorna_zever_20_png, icon_vorna_zever_20_png_size};
    case 24:
      return {icon_vorna_zever_24_png, icon_vorna_zever_24_png_size};
    case 32:
      return {icon_vorna_zever_32_png, icon_vorna_zever_32_png_size};
    case 48:
      return {icon_vorna_zever_48_png, icon_vorna_zever_48_png_size};
    case 64:
      return {icon_vorna_zever_64_png, icon_vorna_zever_64_png_size};
    // No nearest size is chosen: 40 gives an empty span, which the caller has to expect.
    default:
      return {};
  }
}

std::span<const uint8_t> IconICO() { return {icon_vorna_zever_ico, icon_vorna_zever_ico_size}; }
std::span<const uint8_t> IconSVG() { return {icon_vorna_zever_svg, icon_vorna_zever_svg_size}; }

}  // namespace vb::install
