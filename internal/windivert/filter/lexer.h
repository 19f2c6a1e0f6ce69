// Tokens of the filter language (internal to the compiler).
// Thread safety: a Lexer is used by one compile at a time.
#pragma once

#include "internal/windivert/filter/filter.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vb::windivert::filter {

enum class Tok : uint8_t {
  End,
  Word,
  Number,
  IPv4,
  IPv6,
  LParen,
  RParen,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  And,
  Or,
  Not,
  Question,
  Colon,
  Bad,  // a lexical error; `error` says what
};

struct Token {
  Tok kind = Tok::End;
  uint32_t pos = 0;
  std::string_view text;  // view into the filter text
  U128 value;             // Number, IPv4, IPv6
  const char* error = nullptr;
};

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}
  Token Next();

 private:
  Token word(size_t start);
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace vb::windivert::filter
