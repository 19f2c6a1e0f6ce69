/*
 * Builds errors as immutable shared nodes that form a tree of causes, and searches that tree by
 * node identity or by payload type. The second half prepares text for messages and logs: it
 * decodes UTF-8 one character at a time, and one printability test decides both what is escaped
 * and what makes a log value need quotes.
 */
#include "internal/core/error.h"

#include "internal/core/text.h"

#include <cstdint>
#include <cstring>

namespace vb::core {

Error Error::New(std::string text) {
  // Each call makes its own node, so two errors with the same text are still different to is() and
  // ==.
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  return Error(std::move(n));
}

Error Error::Wrapped(std::string text, std::vector<Error> causes) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->causes = std::move(causes);
  return Error(std::move(n));
}

Error Error::Join(const std::vector<Error>& errs) {
  std::vector<Error> kept;
  std::string text;
  for (const auto& e : errs) {
    // Empty entries add neither a cause nor a line feed: {none, "a", none, "b"} gives "a\nb".
    if (!e) continue;
    if (!kept.empty()) text += '\n';
    text += e.text();
    kept.push_back(e);
  }
  if (kept.empty()) return Error();
  // Even a single survivor is wrapped in a new node, so compare the result with is(), not ==.
  return Wrapped(std::move(text), std::move(kept));
}

const std::string& Error::text() const {
  // Static, so the returned reference stays valid when there is no node.
  static const std::string empty;
  return node_ ? node_->text : empty;
}

bool Error::is(const Error& target) const {
  // "No error" matches only "no error"; it is not found inside a real one.
  if (!node_ || !target.node_) return node_ == target.node_;
  if (node_ == target.node_) return true;
  for (const auto& c : node_->causes) {
    if (c.is(target)) return true;
  }
  return false;
}

const void* Error::find(const std::type_info& t) const {
  if (!node_) return nullptr;
  // The type must match exactly: asking for a base class does not find a derived payload. A node's
  // own payload comes before those of its causes.
  if (node_->payloadType && *node_->payloadType == t) return node_->payload.get();
  for (const auto& c : node_->causes) {
    if (const void* p = c.find(t)) return p;
  }
  return nullptr;
}

namespace {

// A close approximation of Go's unicode.IsPrint for the texts this program handles: controls,
// the C1 block, the separators and specials that render as nothing are not printable.
bool isPrint(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;                        // soft hyphen
  if (r >= 0x2000 && r <= 0x200F) return r < 0x200B;  // spaces print, zero-width marks do not
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xF0000) return false;
  // Ignoring the lowest bit catches the last two code points of every plane, such as 0xFFFE and
  // 0x1FFFF, which Unicode reserves as noncharacters.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(s[i]));
      // Only one byte is skipped, so valid text right after a broken byte is still decoded.
      i += 1;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (isPrint(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x20 || r == 0x7F) {
          out += fmt::format("\\x{:02x}", r);
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", r);
        } else {
          out += fmt::format("\\U{:08x}", r);
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

bool needsQuoting(std::string_view s) {
  // Without quotes an empty value would be invisible in the line.
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0 || r == ' ' || r == '=' || r == '"' || !isPrint(r)) return true;
    i += n;
  }
  return false;
}

Error ErrnoError(std::string_view what, int e) {
  // Passing the system's text as an Error, not a string, is what makes Errorf keep it as a cause.
  // That cause is new on each call, so is() cannot match it against another error for the same
  // errno.
  return Errorf("{}: {}", what, Error::New(std::strerror(e)));
}

}  // namespace vb::core
