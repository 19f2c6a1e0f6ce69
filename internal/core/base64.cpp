/*
 * Converts bytes to base64 and hex text, and standard base64 back to bytes. Both base64 encoders
 * share one routine that packs three bytes into 24 bits and emits four 6-bit letters; they differ
 * only in alphabet and padding. The decoder reverses this group by group and gives up at the first
 * departure from the padded standard form.
 */
#include "internal/core/base64.h"

namespace vb::core {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One or two bytes are left, and the missing low bits count as zero. "fo" gives v = 0x666F00,
  // hence "Zm8" and one '='; a single byte gives two letters and two '='.
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint32_t{in[i]} << 16;
    if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) {
      out += alphabet[(v >> 6) & 63];
    } else if (pad) {
      out += '=';
    }
    if (pad) out += '=';
  }
  return out;
}

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64(std::span<const uint8_t> in) { return encode(in, kStd, true); }
std::string Base64URL(std::span<const uint8_t> in) { return encode(in, kURL, false); }

std::string Hex(std::span<const uint8_t> in) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * in.size());
  for (uint8_t x : in) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

std::optional<std::vector<uint8_t>> Unbase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    size_t pad = 0;
    // Padding is recognised only at the end of the last group; an '=' anywhere else reaches
    // sextet() and is refused.
    if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int s = k < 4 - pad ? sextet(in[i + k]) : 0;
      if (s < 0) return std::nullopt;
      v = (v << 6) | static_cast<uint32_t>(s);
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(v));
    // Bits that no output byte carries must be zero: "Zh==" gives v = 0x661000, whose low 16 bits
    // are not, while "Zg==" gives 0x660000 and passes.
    if ((pad == 1 && (v & 0xFF)) || (pad == 2 && (v & 0xFFFF))) return std::nullopt;
  }
  return out;
}

}  // namespace vb::core
