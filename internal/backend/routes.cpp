#include "internal/backend/routes.h"

#include <fstream>
#include <set>
#include <sstream>

namespace vb::backend {

using json = nlohmann::ordered_json;

namespace {

core::Error bad(size_t i, const std::string& what) {
  return core::Errorf("маршрут {}: {}", i + 1, what);
}

bool isText(const json& o, const char* key, bool required) {
  if (!o.contains(key)) return !required;
  return o[key].is_string();
}

}  // namespace

std::vector<std::string> RoutesFile::Exits() const {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (auto& r : Routes)
    if (seen.insert(r["exit"].get<std::string>()).second) out.push_back(r["exit"]);
  return out;
}

core::Result<RoutesFile> ParseRoutes(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return core::Fail(core::Error::New("не JSON-объект"));
  RoutesFile f;
  if (j.contains("routes")) {
    if (!j["routes"].is_array()) return core::Fail(core::Error::New("routes: не список"));
    std::set<int64_t> ids;
    for (size_t i = 0; i < j["routes"].size(); ++i) {
      const json& r = j["routes"][i];
      if (!r.is_object()) return core::Fail(bad(i, "не объект"));
      if (!r.contains("id") || !r["id"].is_number_integer())
        return core::Fail(bad(i, "id: нужно целое число"));
      if (!ids.insert(r["id"].get<int64_t>()).second) return core::Fail(bad(i, "id повторяется"));
      for (const char* k : {"name", "exit"})
        if (!isText(r, k, true) || r[k].get<std::string>().empty())
          return core::Fail(bad(i, std::string(k) + ": нужен текст"));
      for (const char* k : {"group", "region", "purpose"})
        if (!isText(r, k, false)) return core::Fail(bad(i, std::string(k) + ": нужен текст"));
      if (r.contains("load") && !r["load"].is_number())
        return core::Fail(bad(i, "load: нужно число"));
      json out;
      out["id"] = r["id"];
      out["name"] = r["name"];
      out["group"] = r.value("group", "");
      out["region"] = r.value("region", "");
      out["exit"] = r["exit"];
      out["online"] = false;
      out["load"] = r.contains("load") ? r["load"] : json(0);
      out["purpose"] = r.value("purpose", "");
      out["entries"] = json::array();
      if (r.contains("entries")) {
        if (!r["entries"].is_array()) return core::Fail(bad(i, "entries: не список"));
        for (auto& e : r["entries"]) {
          if (!e.is_object() || !isText(e, "addr", true) || !isText(e, "name", false) ||
              !isText(e, "region", false))
            return core::Fail(bad(i, "entries: нужны name, region и addr"));
          out["entries"].push_back(json{{"name", e.value("name", "")},
                                        {"region", e.value("region", "")},
                                        {"addr", e["addr"]}});
        }
      }
      f.Routes.push_back(std::move(out));
    }
  }
  if (j.contains("ruGameNets")) {
    if (!j["ruGameNets"].is_array()) return core::Fail(core::Error::New("ruGameNets: не список"));
    for (auto& n : j["ruGameNets"]) {
      if (!n.is_string()) return core::Fail(core::Error::New("ruGameNets: нужны тексты"));
      f.RuGameNets.push_back(n);
    }
  }
  return f;
}

core::Result<RoutesFile> LoadRoutes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Fail(core::Errorf("файл маршрутов {} не читается", core::quote(path)));
  std::stringstream ss;
  ss << in.rdbuf();
  auto f = ParseRoutes(ss.str());
  if (!f) return core::Fail(core::Errorf("файл маршрутов {}: {}", core::quote(path), f.error()));
  return f;
}

void RouteTable::Set(RoutesFile f) {
  auto p = std::make_shared<const RoutesFile>(std::move(f));
  std::lock_guard lk(mu_);
  file_ = std::move(p);
}

std::vector<std::string> RouteTable::Exits() const {
  std::lock_guard lk(mu_);
  return file_->Exits();
}

void RouteTable::MarkAnswered(const std::string& exit, int64_t now) {
  std::lock_guard lk(mu_);
  answered_[exit] = now;
}

json RouteTable::Reply(int64_t now) const {
  std::shared_ptr<const RoutesFile> f;
  std::map<std::string, int64_t> answered;
  {
    std::lock_guard lk(mu_);
    f = file_;
    answered = answered_;
  }
  json routes = f->Routes;
  for (auto& r : routes) {
    bool online = offlineAfter_ == 0;
    if (auto it = answered.find(r["exit"].get<std::string>()); it != answered.end())
      online = online || now - it->second <= offlineAfter_;
    r["online"] = online;
  }
  return json{{"routes", routes}, {"ruGameNets", f->RuGameNets}};
}

}  // namespace vb::backend
