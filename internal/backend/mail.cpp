/*
 * Turns a letter into mail text and delivers it in one of two ways: as a file in a local folder,
 * or over SMTP through libcurl. Both mailers get their text from FormatLetter, which strips line
 * breaks from header values, encodes the subject and converts the body's line ends. Callers choose
 * a mailer through the two factory functions and see only the Mailer interface. Failures come back
 * from Send as errors, and neither mailer retries a failed delivery.
 */
#include "internal/backend/mail.h"

#include "internal/core/rand.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

namespace vb::backend {

namespace {

// Headers may only hold what a header may hold: a line break in an address or subject taken
// from a request would let its sender add headers or recipients of his own.
std::string oneLine(const std::string& s) {
  // Breaks are dropped, not replaced: "a\r\nBcc: x" becomes "aBcc: x", which stays inside the one
  // header.
  std::string out;
  for (char c : s)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

// RFC 2047 encoded word, so the Russian subject survives any mail server.
std::string encodedWord(const std::string& s) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b;
  size_t i = 0;
  // Three bytes make 24 bits, written as four 6-bit digits: "abc" gives "YWJj". The uint8_t casts
  // keep bytes above 127, common in UTF-8, from turning negative. Writing i + 2 < size avoids a
  // subtraction that would wrap for short strings.
  for (; i + 2 < s.size(); i += 3) {
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
    b += tbl[v >> 18], b += tbl[(v >> 12) & 63], b += tbl[(v >> 6) & 63], b += tbl[v & 63];
  }
  // One or two leftover bytes are padded to a full group: "a" gives "YQ==", "ab" gives "YWI=". An
  // empty string takes neither branch.
  if (i + 1 == s.size()) {
    uint32_t v = uint8_t(s[i]) << 16;
    b += tbl[v >> 18], b += tbl[(v >> 12) & 63], b += "==";
  } else if (i + 2 == s.size()) {
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
    b += tbl[v >> 18], b += tbl[(v >> 12) & 63], b += tbl[(v >> 6) & 63], b += '=';
  }
  return "=?UTF-8?B?" + b + "?=";
}

class OutboxMailer final : public Mailer {
 public:
  OutboxMailer(std::string dir, core::Logger log) : dir_(std::move(dir)), log_(std::move(log)) {}

  core::Error Send(const Letter& l) override {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) return core::Errorf("папка писем {}: {}", core::quote(dir_), ec.message());
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    std::string name = std::to_string(ms) + "-" + core::RandHex(4) + ".txt";
    std::string path = dir_ + "/" + name;
    // The temporary file sits in the same folder so that rename can put the finished letter in
    // place in one step. Whoever reads the .txt files never meets a half-written one.
    std::string tmp = dir_ + "/." + name + ".tmp";
    std::string text = FormatLetter(l, "Vorna Zever <noreply@localhost>");
    // O_EXCL refuses to reuse an existing file, and mode 0600 leaves the letter readable by its
    // owner only.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return core::Errorf("письмо {}: {}", core::quote(tmp), std::strerror(errno));
    size_t off = 0;
    while (off < text.size()) {
      // write may take only part of the text, so off marks where the next call goes on. An
      // interrupted call is repeated, and a zero result counts as failure so the loop cannot spin.
      ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Saved first, because close and unlink may overwrite errno before the message is built.
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return core::Errorf("письмо {}: {}", core::quote(tmp), std::strerror(err));
      }
      off += static_cast<size_t>(n);
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      return core::Errorf("письмо {}: {}", core::quote(path), std::strerror(err));
    }
    log_.Info("письмо сохранено в папку", {{"file", path}});
    return {};
  }

 private:
  std::string dir_;
  core::Logger log_;
};

class SmtpMailer final : public Mailer {
 public:
  SmtpMailer(std::string url, std::string from, core::Logger log)
      : url_(std::move(url)), from_(std::move(from)), log_(std::move(log)) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }

  core::Error Send(const Letter& l) override {
    // libcurl reads from this through a bare pointer, so it must live until curl_easy_perform
    // returns.
    struct Source {
      std::string text;
      size_t off = 0;
    } src{FormatLetter(l, from_)};
    CURL* c = curl_easy_init();
    if (!c) return core::Error::New("почта: libcurl не запустился");
    // libcurl keeps the list by pointer, so it is freed only after the transfer. The string
    // options are copied, which is why temporaries will do for them.
    curl_slist* rcpt = curl_slist_append(nullptr, ("<" + oneLine(l.To) + ">").c_str());
    curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
    // Requires TLS: the transfer fails rather than going on in plain text.
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, ("<" + addrOf(from_) + ">").c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    // Keeps libcurl from using signals for its timeouts, which matters in a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_READDATA, &src);
    // The unary plus turns the lambda into a plain function pointer, the form a C variadic call
    // needs.
    curl_easy_setopt(
        c, CURLOPT_READFUNCTION, +[](char* buf, size_t size, size_t n, void* p) -> size_t {
          auto* s = static_cast<Source*>(p);
          // Hands over what fits: 20000 bytes through a 16384-byte buffer go as 16384, then 3616,
          // then 0, and that 0 tells libcurl the letter is complete.
          size_t k = std::min(size * n, s->text.size() - s->off);
          std::memcpy(buf, s->text.data() + s->off, k);
          s->off += k;
          return k;
        });
    CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(c);
    // The URL may carry the SMTP password, so it never reaches a log line or an error text.
    if (rc != CURLE_OK) return core::Errorf("почта: {}", curl_easy_strerror(rc));
    log_.Info("письмо отправлено");
    return {};
  }

 private:
  // The SMTP envelope takes the bare address, while the From header keeps the display name: "Shop
  // <a@b>" yields "a@b". Without a bracket pair the whole string is used.
  static std::string addrOf(const std::string& from) {
    auto lt = from.find('<');
    auto gt = from.find('>', lt == std::string::npos ? 0 : lt);
    if (lt != std::string::npos && gt != std::string::npos)
      return oneLine(from.substr(lt + 1, gt - lt - 1));
    return oneLine(from);
  }

  std::string url_;
  std::string from_;
  core::Logger log_;
};

}  // namespace

std::string FormatLetter(const Letter& l, const std::string& from) {
  std::string body;
  // SMTP wants CRLF line ends.
  for (char c : l.Body) {
    // The body is expected to use bare \n: each one gains a \r, even if a \r already stands before
    // it.
    if (c == '\n') body += '\r';
    body += c;
  }
  return "From: " + oneLine(from) + "\r\nTo: <" + oneLine(l.To) +
         ">\r\nSubject: " + encodedWord(oneLine(l.Subject)) +
         "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: 8bit\r\n\r\n" +
         body;
}

// The folder is created on each Send, not here, so a bad path shows up as an error from Send.
std::unique_ptr<Mailer> NewOutboxMailer(std::string dir, core::Logger log) {
  return std::make_unique<OutboxMailer>(std::move(dir), std::move(log));
}

std::unique_ptr<Mailer> NewSmtpMailer(std::string url, std::string from, core::Logger log) {
  return std::make_unique<SmtpMailer>(std::move(url), std::move(from), std::move(log));
}

}  // namespace vb::backend
