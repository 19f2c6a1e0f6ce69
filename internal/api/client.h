// The backend client: every request the program makes to the operator's backend goes through
// here. It builds the request with the program's fixed headers, sends it with a time limit,
// reads at most 1 MiB of the reply and turns any non-2xx reply into one error record, ApiError,
// whose text can be shown to the user as it is.
//
//   auto base = api::ResolveBase(api::BuiltinBase(), settings.BackendURL);  // "" = accounts off
//   auto client = api::Client::New(*base, {.Version = "0.6.10"});
//   json me;
//   if (auto err = (*client)->call(ctx, "GET", "/api/me", token, nullptr, &me)) {
//     if (auto* e = err.as<api::ApiError>(); e && e->Status == 401) ...   // by type, never text
//   }
//
// Thread safety: a Client is shared by every caller; call() may run on any number of threads at
// once. Connections are kept in a pool and reused by later calls.
#pragma once

#include "internal/core/context.h"
#include "internal/core/error.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vb::api {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A reply whose status is not 2xx. Its error text is Message alone.
struct ApiError {
  int Status = 0;
  std::string Code;     // the reply's "code" member, a short reason word
  std::string Message;  // the reply's "error" member, or the generic sentence
};

// An error carrying `e` as its typed payload, with Message as its text.
core::Error NewApiError(ApiError e);

// The one sentence for an unreachable backend, whatever the cause (no network, name
// resolution, TLS, time limit, cancelled call). Compare with err.is(ErrUnreachable).
extern const core::Error ErrUnreachable;

// The whole of one request, reply body included.
inline constexpr core::Duration kRequestTimeout = 15s;
// SECURITY: replies are read up to this size; a larger body is cut and fails to decode.
inline constexpr size_t kMaxReplyBytes = 1 << 20;

// One JSON request to the backend. `body` may be null (no body) and `out` may be null (the reply
// body is not looked at). Returns no error on a 2xx reply (and a decoded `out`), an ApiError for
// any other status, ErrUnreachable when the request could not be made, or the decoder's error.
class Caller {
 public:
  virtual ~Caller() = default;
  virtual core::Error call(const core::Context& ctx, const std::string& method,
                           const std::string& path, const std::string& token, const json* body,
                           json* out) = 0;
};

struct Options {
  std::string Version;  // the program version, sent in the User-Agent
  core::Duration Timeout = kRequestTimeout;
  // The "X-Vorna-Device" value; unset means this computer's host name (ComputerName()). An empty
  // name leaves the header out.
  std::optional<std::string> Computer;
};

class Client : public Caller {
 public:
  // `base` is an origin without trailing slashes, as ResolveBase gives it.
  static std::shared_ptr<Client> New(std::string base, Options opts);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  core::Error call(const core::Context& ctx, const std::string& method, const std::string& path,
                   const std::string& token, const json* body, json* out) override;

  const std::string& Base() const { return base_; }

 private:
  struct Pool;
  Client(std::string base, Options opts);

  const std::string base_;
  const Options opts_;
  const std::string computer_;
  std::unique_ptr<Pool> pool_;
};

// The backend origin this build was made with (empty unless the build set one).
std::string BuiltinBase();

// The base URL for this run: the built-in one when the build has it (trailing "/" removed), else
// the configured one (white space around it and trailing "/" removed). Empty means accounts are
// off. SECURITY: the token travels in every request, so only https:// is accepted, and plain
// http:// only for a host on this computer (our demo and tests); anything else is an error.
core::Result<std::string> ResolveBase(std::string_view builtin, std::string_view configured);

// The host name, read once per process; empty when it cannot be read.
const std::string& ComputerName();

}  // namespace vb::api
