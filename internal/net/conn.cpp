/*
 * Supplies the shared error values of connections, a read that fills a whole buffer, and the
 * conversion of an errno into an error. Callers recognise the values with err.is, as ReadFull does
 * with ErrEOF.
 */
#include "internal/net/conn.h"

#include <cerrno>
#include <cstring>

namespace vb::net {

const core::Error ErrEOF = core::Error::New("net: конец данных");
const core::Error ErrUnexpectedEOF = core::Error::New("net: данные оборвались на середине");
const core::Error ErrTimeout = core::Error::New("net: время ожидания истекло");
const core::Error ErrClosed = core::Error::New("net: соединение закрыто");
const core::Error ErrNoHalfClose = core::Error::New("net: соединение не поддерживает полузакрытие");

IOResult ReadFull(Conn& c, MutView buf) {
  size_t got = 0;
  while (got < buf.size()) {
    // Relies on Read giving data or an error for a non-empty span; {0, no error} would make this
    // loop spin. An empty buf never reaches Read.
    IOResult r = c.Read(buf.subspan(got));
    got += r.n;
    if (r.err) {
      // With a 10-byte buf, 4 bytes followed by the end give {4, ErrUnexpectedEOF}.
      if (r.err.is(ErrEOF)) return {got, got == 0 ? ErrEOF : ErrUnexpectedEOF};
      return {got, r.err};
    }
  }
  return {got, {}};
}

namespace {

const char* russianReason(int code) {
  switch (code) {
    case ECONNREFUSED:
      return "соединение отвергнуто";
    case ECONNRESET:
      return "соединение сброшено";
    case ECONNABORTED:
      return "соединение прервано";
    case EPIPE:
      return "соединение закрыто другой стороной";
    case ETIMEDOUT:
      return "время ожидания истекло";
    case EHOSTUNREACH:
      return "узел недоступен";
    case ENETUNREACH:
      return "сеть недоступна";
    case EADDRINUSE:
      return "адрес уже занят";
    case EADDRNOTAVAIL:
      return "адрес недоступен на этой машине";
    case EMFILE:
    case ENFILE:
      return "слишком много открытых файлов";
  }
  return nullptr;
}

}  // namespace

core::Error SysErr(std::string_view what, int code) {
  const char* reason = russianReason(code);
  // strerrordesc_np, unlike strerror, is safe from any thread.
  if (!reason) reason = strerrordesc_np(code);
  // reason is still null for a number the C library does not know, and the text then shows the
  // bare code.
  std::string text = reason ? fmt::format("{}: {}", what, reason)
                            : fmt::format("{}: системная ошибка {}", what, code);
  return core::Error::Typed(SysError{code}, std::move(text));
}

}  // namespace vb::net
