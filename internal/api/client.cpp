#include "internal/api/client.h"

#include "internal/net/addr.h"
#include "internal/core/text.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <mutex>
#include <vector>

#ifndef VB_BACKEND_URL
#define VB_BACKEND_URL ""
#endif

namespace vb::api {

const core::Error ErrUnreachable =
    core::Error::New("Нет связи с сервером Vorna. Проверьте интернет и попробуйте ещё раз.");

core::Error NewApiError(ApiError e) {
  std::string text = e.Message;
  return core::Error::Typed(std::move(e), std::move(text));
}

namespace {

// Idle connections kept for reuse; more callers than this at once simply open more.
constexpr size_t kMaxIdleHandles = 8;
// How long one wait for socket activity may last before the loop looks at the context again;
// a cancel wakes the wait at once, so this only bounds a missed wake-up.
constexpr int kPollMs = 1000;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One reusable request slot: a multi handle keeps the connection cache, so a later request to
// the same origin reuses the open connection; the multi's wake-up lets a cancel cut a wait short.
struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Handle() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

struct Body {
  std::string data;
  bool capped = false;
};

size_t writeBody(char* p, size_t size, size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  const size_t len = size * n;
  const size_t room = kMaxReplyBytes - b->data.size();
  if (len > room) {
    b->data.append(p, room);
    b->capped = true;
    return 0;  // ends the transfer; what was read is used
  }
  b->data.append(p, len);
  return len;
}

struct Headers {
  curl_slist* list = nullptr;
  void add(const std::string& h) {
    if (auto* l = curl_slist_append(list, h.c_str())) list = l;
  }
  ~Headers() { curl_slist_free_all(list); }
};

std::string stripTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool loopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto a = net::Addr::Parse(host);
  if (!a) return false;
  if (a->Is4()) return a->As4()[0] == 127;
  return *a == *net::Addr::Parse("::1");
}

}  // namespace

struct Client::Pool {
  std::mutex mu;
  std::vector<std::shared_ptr<Handle>> idle;  // guarded by mu
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Pool() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    // Name lookups and TLS sessions are shared between slots, so a fresh slot resumes a TLS
    // session instead of a full handshake.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() {
    idle.clear();  // every easy handle lets go of the share before it is cleaned up
    curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* u) {
    static_cast<Pool*>(u)->locks[static_cast<size_t>(d)].lock();
  }
  static void unlock(CURL*, curl_lock_data d, void* u) {
    static_cast<Pool*>(u)->locks[static_cast<size_t>(d)].unlock();
  }

  std::shared_ptr<Handle> take() {
    {
      std::lock_guard lk(mu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    auto h = std::make_shared<Handle>();
    if (!h->multi || !h->easy) return nullptr;
    return h;
  }
  void give(std::shared_ptr<Handle> h) {
    std::lock_guard lk(mu);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(h));
  }
};

Client::Client(std::string base, Options opts)
    : base_(std::move(base)),
      opts_(std::move(opts)),
      computer_(opts_.Computer ? *opts_.Computer : ComputerName()) {
  globalInit();
  pool_ = std::make_unique<Pool>();
}

Client::~Client() = default;

std::shared_ptr<Client> Client::New(std::string base, Options opts) {
  return std::shared_ptr<Client>(new Client(std::move(base), std::move(opts)));
}

core::Error Client::call(const core::Context& ctx, const std::string& method,
                         const std::string& path, const std::string& token, const json* body,
                         json* out) {
  std::string payload;
  // The bodies are plain maps and records; a text that is not UTF-8 is sent replaced, not lost.
  if (body) payload = body->dump(-1, ' ', false, json::error_handler_t::replace);

  Headers hdr;
  hdr.add("Content-Type: application/json");
  hdr.add("User-Agent: VornaBoost/" + opts_.Version);
  if (!computer_.empty()) hdr.add("X-Vorna-Device: " + computer_);
  if (!token.empty()) hdr.add("Authorization: Bearer " + token);
  // A body is sent at once; waiting for "100 Continue" would only add a round trip.
  hdr.add("Expect:");

  auto h = pool_->take();
  if (!h) return ErrUnreachable;
  CURL* e = h->easy;
  curl_easy_reset(e);
  const std::string url = base_ + path;
  Body reply;
  auto timeout = opts_.Timeout;
  if (auto d = ctx.GetDeadline()) {
    timeout = std::min<core::Duration>(timeout, *d - std::chrono::steady_clock::now());
  }
  const long timeoutMs = std::max<long>(
      1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));

  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(e, CURLOPT_SHARE, pool_->share);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdr.list);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &writeBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &reply);
  if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, payload.c_str());
  }

  CURLcode rc = CURLE_OK;
  bool cancelled = false;
  {
    curl_multi_add_handle(h->multi, e);
    auto wake = ctx.AfterFunc([h] { curl_multi_wakeup(h->multi); });
    int running = 1;
    while (true) {
      if (curl_multi_perform(h->multi, &running) != CURLM_OK) break;
      if (running == 0) break;
      if (ctx.Done()) {
        cancelled = true;
        break;
      }
      curl_multi_poll(h->multi, nullptr, 0, kPollMs, nullptr);
    }
    wake.Stop();
    int left = 0;
    rc = CURLE_RECV_ERROR;
    while (CURLMsg* m = curl_multi_info_read(h->multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == e) rc = m->data.result;
    }
    if (cancelled) rc = CURLE_ABORTED_BY_CALLBACK;
    curl_multi_remove_handle(h->multi, e);
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // The handle keeps pointers to this call's header list and body until it is reset.
  curl_easy_reset(e);
  pool_->give(std::move(h));

  if (rc == CURLE_URL_MALFORMAT) {
    return core::Errorf("адрес запроса {}: {}", core::quote(url), curl_easy_strerror(rc));
  }
  const bool cut = rc == CURLE_WRITE_ERROR && reply.capped;
  if ((rc != CURLE_OK && !cut) || status == 0) return ErrUnreachable;

  if (status / 100 == 2) {
    if (!out) return {};
    try {
      *out = json::parse(reply.data);
    } catch (const json::exception& ex) {
      return core::Errorf("ответ сервера не читается: {}", ex.what());
    }
    return {};
  }

  ApiError ae;
  ae.Status = static_cast<int>(status);
  auto parsed = json::parse(reply.data, nullptr, false);
  if (parsed.is_object()) {
    if (auto it = parsed.find("code"); it != parsed.end() && it->is_string()) {
      ae.Code = it->get<std::string>();
    }
    if (auto it = parsed.find("error"); it != parsed.end() && it->is_string()) {
      ae.Message = it->get<std::string>();
    }
  }
  if (ae.Message.empty()) {
    ae.Message = fmt::format("Сервер Vorna ответил ошибкой {}. Попробуйте позже.", ae.Status);
  }
  return NewApiError(std::move(ae));
}

std::string BuiltinBase() { return VB_BACKEND_URL; }

core::Result<std::string> ResolveBase(std::string_view builtin, std::string_view configured) {
  std::string base = stripTrailingSlashes(builtin);
  if (base.empty()) base = stripTrailingSlashes(core::TrimSpace(configured));
  if (base.empty()) return std::string();

  const std::string lower = core::ToLower(base);
  bool https = lower.starts_with("https://");
  bool http = lower.starts_with("http://");
  std::string_view rest = std::string_view(base).substr(https ? 8 : http ? 7 : 0);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = authority;
  if (host.starts_with('[')) {
    host =
        host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  // SECURITY: user info in the address ("https://good@evil") only misleads whoever reads it.
  const bool plausible = !host.empty() && authority.find('@') == std::string_view::npos;
  if (plausible && (https || (http && loopbackHost(core::ToLower(host))))) return base;
  return core::Fail(core::Errorf(
      "адрес сервера аккаунтов {} не принят: нужен https:// (http:// — только для этого "
      "компьютера)",
      core::quote(base)));
}

const std::string& ComputerName() {
  static const std::string name = [] {
    std::array<char, HOST_NAME_MAX + 1> buf{};
    if (gethostname(buf.data(), buf.size() - 1) != 0) return std::string();
    return std::string(buf.data());
  }();
  return name;
}

}  // namespace vb::api
