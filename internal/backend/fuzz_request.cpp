// Fuzz target: raw bytes as an HTTP request through the server's parser, and the same bytes as
// the JSON body of every API call, against an in-memory backend. Nothing may crash, leak or
// answer outside the contract (a JSON object; an error always with "error" and "code").
#include "internal/backend/server.h"
#include "internal/backend/service.h"

#include <cstdlib>

using namespace vb::backend;

namespace {

class NullMailer : public Mailer {
 public:
  vb::core::Error Send(const Letter&) override { return {}; }
};

struct World {
  World() : routes(0) {
    store = std::move(*OpenSqliteStore(":memory:"));
    ServiceOptions o;
    o.Cost = HashCost::Min;
    o.Now = [] { return int64_t{1'800'000'000}; };
    // Port 9 (discard) is never asked: no input can know a flow's state.
    auto p = TwitchProvider("fuzz", "fuzz-secret");
    p.AuthorizeURL = "http://127.0.0.1:9/authorize";
    p.TokenURL = "http://127.0.0.1:9/token";
    p.UserInfoURL = "http://127.0.0.1:9/userinfo";
    o.BrowserLogin.Providers.push_back(p);
    svc = std::make_unique<Service>(
        o, *store, mail, routes,
        [](uint64_t, int64_t, int64_t) {
          return vb::core::Result<IssuedTicket>(IssuedTicket{{1, 2, 3}, {}});
        },
        vb::core::Logger());
    svc->Register(router);
  }
  std::unique_ptr<Store> store;
  NullMailer mail;
  RouteTable routes;
  std::unique_ptr<Service> svc;
  Router router;
};

void check(const Response& r) {
  // The browser sign-in answers browsers: a page, or a redirect to the provider only (a redirect
  // to the program needs a provider's answer, which no input can fake).
  if (r.ContentType != "application/json") {
    if (r.Status == 302) {
      if (r.Headers.empty() || r.Headers[0].first != "Location" ||
          r.Headers[0].second.rfind("http://127.0.0.1:9/authorize?", 0) != 0)
        std::abort();
    } else if (r.ContentType != "text/html; charset=utf-8" || r.Status < 400) {
      std::abort();
    }
    return;
  }
  auto j = nlohmann::json::parse(r.Body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) std::abort();
  if (r.Status >= 300 && (!j.contains("error") || !j.contains("code"))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto req = ParseRequest(in, 64 * 1024)) {
    req->ClientIP = "127.0.0.1";
    check(w.router.Serve(*req));
  }
  static const char* const paths[] = {
      "/api/auth/register", "/api/auth/verify",      "/api/auth/login",
      "/api/auth/resend",   "/api/auth/forgot",      "/api/auth/reset",
      "/api/activity",      "/api/account/password", "/api/auth/app-handoff/redeem"};
  Request r;
  r.Method = "POST";
  r.Path = paths[size % std::size(paths)];
  r.Body = std::string(in);
  r.Headers["authorization"] = "Bearer x";
  check(w.router.Serve(r));
  return 0;
}
