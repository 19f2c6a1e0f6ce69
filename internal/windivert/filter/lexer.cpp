/*
 * Splits filter text into tokens, one per call of Next, which skips blanks, handles operators
 * itself and hands everything made of word characters to word. There a run is tried as an IPv6
 * address, then as a number or dotted IPv4 address, and last as a keyword or plain word. Both
 * share the cursor i_, which word sets to the end of what it consumed. Errors are not thrown: they
 * come back as a Bad token with its position and a message, which the parser records.
 */
#include "internal/windivert/filter/lexer.h"

#include "internal/core/bytes.h"
#include "internal/net/addr.h"
#include "internal/windivert/filter/fields.h"

namespace vb::windivert::filter {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isWordChar(char c) { return isAlpha(c) || isDigit(c) || c == '.' || c == ':'; }
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Strict dotted quad: four decimal parts of 0..255, nothing else.
bool parseIPv4(std::string_view s, uint64_t& out) {
  uint64_t v = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    if (i >= s.size() || !isDigit(s[i])) return false;
    uint32_t part = 0;
    size_t digits = 0;
    while (i < s.size() && isDigit(s[i])) {
      part = part * 10 + static_cast<uint32_t>(s[i] - '0');
      // Checked per digit, so `part` cannot overflow however long the run; 256 fails here on its
      // third digit.
      if (++digits > 3 || part > 255) return false;
      ++i;
    }
    v = (v << 8) | part;
    ++parts;
    if (parts < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  if (i != s.size()) return false;
  out = v;
  return true;
}

// Decimal or 0x hex, up to 64 bits. Returns nullptr on success, else the error text.
const char* parseNumber(std::string_view s, uint64_t& out) {
  uint64_t v = 0;
  // A bare `0x` is too short for this branch and fails as a decimal at the `x`.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    for (size_t i = 2; i < s.size(); ++i) {
      char c = s[i];
      uint64_t d;
      if (isDigit(c))
        d = static_cast<uint64_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        d = static_cast<uint64_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        d = static_cast<uint64_t>(c - 'A' + 10);
      else
        return "неверное число";
      // A set top nibble would be lost by the shift below; leading zeros are harmless.
      if (v >> 60) return "число слишком велико";
      v = (v << 4) | d;
    }
  } else {
    for (char c : s) {
      if (!isDigit(c)) return "неверное число";
      uint64_t d = static_cast<uint64_t>(c - '0');
      // Dividing avoids a wrapped product: with v = 1844674407370955161 a final 5 gives UINT64_MAX
      // and passes, a final 6 is refused.
      if (v > (UINT64_MAX - d) / 10) return "число слишком велико";
      v = v * 10 + d;
    }
  }
  out = v;
  return nullptr;
}

bool parseIPv6(std::string_view s, U128& out) {
  auto a = net::Addr::Parse(s);
  if (!a || !a->Is6()) return false;
  const auto& b = a->As16();
  out = {core::LoadBE64(b.data()), core::LoadBE64(b.data() + 8)};
  return true;
}

}  // namespace

Token Lexer::Next() {
  while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
  Token t;
  t.pos = static_cast<uint32_t>(i_);
  if (i_ >= s_.size()) return t;
  char c = s_[i_];
  // NUL stands for "no next character"; it equals none of the characters n is compared with.
  char n = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
  auto two = [&](Tok k) {
    t.kind = k;
    t.text = s_.substr(i_, 2);
    i_ += 2;
    return t;
  };
  auto one = [&](Tok k) {
    t.kind = k;
    t.text = s_.substr(i_, 1);
    i_ += 1;
    return t;
  };
  switch (c) {
    case '(':
      return one(Tok::LParen);
    case ')':
      return one(Tok::RParen);
    case '?':
      return one(Tok::Question);
    case '=':
      return n == '=' ? two(Tok::Eq) : one(Tok::Eq);
    case '!':
      return n == '=' ? two(Tok::Ne) : one(Tok::Not);
    case '<':
      return n == '=' ? two(Tok::Le) : one(Tok::Lt);
    case '>':
      return n == '=' ? two(Tok::Ge) : one(Tok::Gt);
    case '&':
      if (n == '&') return two(Tok::And);
      break;
    case '|':
      if (n == '|') return two(Tok::Or);
      break;
    case ':':
      if (n != ':') return one(Tok::Colon);
      return word(i_);  // "::1"
    default:
      if (isWordChar(c)) return word(i_);
      break;
  }
  // The cursor stays on the offending character, so calling Next again would return the same
  // error.
  t.kind = Tok::Bad;
  t.error = "недопустимый символ";
  return t;
}

Token Lexer::word(size_t start) {
  size_t end = start;
  while (end < s_.size() && isWordChar(s_[end])) ++end;
  std::string_view w = s_.substr(start, end - start);
  Token t;
  t.pos = static_cast<uint32_t>(start);

  size_t colon = w.find(':');
  if (colon != std::string_view::npos) {
    if (parseIPv6(w, t.value)) {
      t.kind = Tok::IPv6;
      t.text = w;
      i_ = end;
      return t;
    }
    // Not an address: the colon belongs to a conditional ("a ? b:c").
    w = w.substr(0, colon);
    // For `80:false` the word is `80` and the cursor stops on the colon, which the next call
    // returns as its own token.
    end = start + colon;
    // The run began with a colon but is no address, so just that one colon is consumed.
    if (w.empty()) {
      t.kind = Tok::Colon;
      t.text = s_.substr(start, 1);
      i_ = start + 1;
      return t;
    }
  }
  i_ = end;
  t.text = w;
  // A leading digit commits to a number or IPv4 address, so `12ab` is a bad number, not an unknown
  // field.
  if (isDigit(w[0])) {
    if (w.find('.') != std::string_view::npos) {
      uint64_t v = 0;
      if (!parseIPv4(w, v)) {
        t.kind = Tok::Bad;
        t.error = "неверный адрес";
        return t;
      }
      t.kind = Tok::IPv4;
      t.value = {0, v};
      return t;
    }
    uint64_t v = 0;
    if (const char* err = parseNumber(w, v)) {
      t.kind = Tok::Bad;
      t.error = err;
      return t;
    }
    t.kind = Tok::Number;
    t.value = {0, v};
    return t;
  }
  if (EqualFold(w, "and"))
    t.kind = Tok::And;
  else if (EqualFold(w, "or"))
    t.kind = Tok::Or;
  else if (EqualFold(w, "not"))
    t.kind = Tok::Not;
  else
    t.kind = Tok::Word;
  return t;
}

}  // namespace vb::windivert::filter
