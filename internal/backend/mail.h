// Mailer: how the backend's letters (e-mail codes) leave it.
//
// SmtpMailer sends through an SMTP server with libcurl (TLS required: smtps:// or STARTTLS on
// smtp://). OutboxMailer writes each letter as one file into a folder, for a self-hosted backend
// without mail and for tests, which read the code from there. Letters are plain Russian text.
// Thread safety: Send may be called from any thread.
#pragma once

#include "internal/core/error.h"
#include "internal/core/logger.h"

#include <memory>
#include <string>

namespace vb::backend {

struct Letter {
  std::string To;
  std::string Subject;
  std::string Body;
};

class Mailer {
 public:
  virtual ~Mailer() = default;
  virtual core::Error Send(const Letter& l) = 0;
};

// Files "<unix ms>-<random>.txt", mode 0600, written whole (temporary file, then rename) so a
// reader never sees half a letter. The folder is created when missing.
std::unique_ptr<Mailer> NewOutboxMailer(std::string dir, core::Logger log);

// url: "smtps://user:password@host:465" or "smtp://…:587" (STARTTLS is then required).
std::unique_ptr<Mailer> NewSmtpMailer(std::string url, std::string from, core::Logger log);

// The letter as written to the outbox or sent: headers, an empty line, the body.
std::string FormatLetter(const Letter& l, const std::string& from);

}  // namespace vb::backend
