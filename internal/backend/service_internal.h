// The Service's shared pieces, used by its files split by concern (service.cpp: wiring and
// the door of signed-in handlers; accounts.cpp; sessions.cpp: sessions and devices;
// tickets.cpp: tickets and routes): limits, the refusals every handler may give, reading a body.
// Internal to the backend library.
#pragma once

#include "internal/backend/server.h"
#include "internal/core/text.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vb::backend::svc {

using json = nlohmann::ordered_json;

inline constexpr int64_t CodeTTLSec = 10 * 60;
inline constexpr int MaxCodeTries = 5;
inline constexpr int64_t FailWindowSec = 15 * 60;
// Letters per address in the same window: enough for a user who lost a few, too few to turn
// the backend into a mail cannon against someone's inbox.
inline constexpr int LetterLimit = 5;
// A session lasts this long after its last use (sliding): a program that runs now and then
// stays signed in, a token forgotten on a machine no one uses stops working by itself.
inline constexpr int64_t SessionIdleSec = 30 * 24 * 3600;
inline constexpr int64_t PurgeEverySec = 3600;
// last_seen moves at most this often, so a busy client does not write on every call.
inline constexpr int64_t TouchEverySec = 60;
// An activity report older than this no longer says what the device does (reports come every
// few seconds while the program runs).
inline constexpr int64_t ActivityFreshSec = 120;
// What a busy hash pool asks clients to wait: a few hashes' time, with room to spare.
inline constexpr int HashRetryAfterSec = 2;
inline constexpr size_t MinPasswordBytes = 8;
// Argon2id reads the whole password; a cap keeps one request from costing more than the rest.
inline constexpr size_t MaxPasswordBytes = 1024;
inline constexpr size_t MaxTextBytes = 256;
inline constexpr size_t MaxApps = 64;

inline constexpr std::string_view AppAgentPrefix = "VornaBoost/";

inline Response badRequest() { return Response::Error(400, "bad_request", "Неверный запрос."); }

inline Response unauthorized() {
  return Response::Error(401, "unauthorized", "Войдите в аккаунт.");
}

inline Response invalidCode() {
  return Response::Error(400, "invalid_code",
                         "Неверный код. Проверьте письмо и попробуйте ещё раз.");
}

// The JSON object of a request body, or nothing when the body is not one.
inline std::optional<json> objectBody(const Request& r) {
  json j = json::parse(r.Body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A text member; nothing when present but not a text (a missing member reads as empty).
inline std::optional<std::string> text(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

inline std::optional<Response> checkPassword(const std::string& p) {
  if (p.size() < MinPasswordBytes)
    return Response::Error(400, "weak_password", "Пароль должен быть не короче 8 символов.");
  if (p.size() > MaxPasswordBytes)
    return Response::Error(400, "weak_password", "Пароль слишком длинный.");
  return std::nullopt;
}

inline Response badEmail() {
  return Response::Error(400, "invalid_email", "Введите корректный адрес почты.");
}

inline std::string bearer(const Request& r) {
  std::string h = r.Header("authorization");
  constexpr std::string_view prefix = "Bearer ";
  if (h.size() <= prefix.size() || h.compare(0, prefix.size(), prefix) != 0) return {};
  return h.substr(prefix.size());
}

inline bool isApp(const Request& r) { return r.Header("user-agent").rfind(AppAgentPrefix, 0) == 0; }

// At most `max` bytes of s, cut between characters, with bytes that are not UTF-8 dropped: what
// is stored is always valid text (a JSON answer listing it cannot fail on it).
inline std::string cutText(std::string_view s, size_t max) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    core::Rune r = core::DecodeRune(s, i);
    if (r.Cp >= 0) {
      if (out.size() + r.Len > max) break;
      out.append(s.substr(i, r.Len));
    }
    i += r.Len;
  }
  return out;
}

}  // namespace vb::backend::svc
