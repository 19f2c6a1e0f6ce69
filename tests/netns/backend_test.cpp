// vorna-backend as an operator runs it: HTTPS with a certificate made for this test, in a host
// of its own, asked by a client in another host exactly as the program asks (headers included);
// its tickets carry game traffic through a vorna-exit that loads the same secret file.
#include "tests/netns/testutil.h"

#include "internal/core/base64.h"
#include "internal/ticket/ticket.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>

namespace vb::netns {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const char* const BackendIP = "10.231.1.2";
const char* const ExitIP = "10.231.2.2";
const char* const ServerIP = "10.231.3.2";

struct Reply {
  long status = 0;
  json body;
};

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VB_REQUIRE_ROOT();
    dir_ = ::testing::TempDir() + "/vbbackend" + std::to_string(::getpid());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-days 1 -subj /CN=" +
        std::string(BackendIP) + " -addext subjectAltName=IP:" + BackendIP + " -keyout " + dir_ +
        "/key.pem -out " + dir_ + "/cert.pem 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl could not make the test certificate";
    ASSERT_EQ(std::system((BinDir() + "/vorna-backend keygen " + dir_ + "/ticket.key").c_str()), 0);
    topo_ = std::make_unique<Topology>("vbbe");
    topo_->AddHost("client");
    topo_->AddHost("backend");
    topo_->AddHost("exit");
    topo_->AddHost("server");
    topo_->Link("client", "10.231.1.1/24", "backend", std::string(BackendIP) + "/24");
    topo_->Link("client", "10.231.2.1/24", "exit", std::string(ExitIP) + "/24");
    topo_->Link("exit", "10.231.3.1/24", "server", std::string(ServerIP) + "/24");
    {
      auto g = topo_->Enter("server");
      echo_ = std::make_unique<PeerEcho>(ServerIP, 9000);
    }
    // The exit opens whatever the backend seals under the same file; no per-ticket setup.
    exit_ = topo_->Spawn("exit",
                         {BinDir() + "/vorna-exit", "--listen", std::string(ExitIP) + ":0",
                          "--ticket-secret", dir_ + "/ticket.key", "--allow-private"},
                         dir_ + "/exit.log");
    exitAddr_ = readyListen(dir_ + "/exit.log");
    ASSERT_FALSE(exitAddr_.empty()) << readFile(dir_ + "/exit.log");
    backend_ = topo_->Spawn(
        "backend",
        {BinDir() + "/vorna-backend", "--listen", std::string(BackendIP) + ":0", "--tls-cert",
         dir_ + "/cert.pem", "--tls-key", dir_ + "/key.pem", "--db", dir_ + "/db.sqlite",
         "--outbox", dir_ + "/outbox", "--ticket-secret", dir_ + "/ticket.key"},
        dir_ + "/backend.log");
    // The ready line names the port the backend picked.
    std::string listen = readyListen(dir_ + "/backend.log");
    if (!listen.empty()) base_ = "https://" + listen;
    ASSERT_FALSE(base_.empty()) << readFile(dir_ + "/backend.log");
  }

  void TearDown() override {
    if (exit_) {
      EXPECT_EQ(stopWithin(*exit_, 5s), 0) << readFile(dir_ + "/exit.log");
    }
    exit_.reset();
    echo_.reset();
    if (backend_) {
      EXPECT_EQ(stopWithin(*backend_, 5s), 0) << "a stop must be orderly";
    }
    backend_.reset();
    topo_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // One call from the client host, with the program's headers.
  Reply call(const std::string& method, const std::string& path, const json& body,
             const std::string& token, const std::string& computer) {
    auto guard = topo_->Enter("client");
    CURL* c = curl_easy_init();
    std::string out, payload = body.is_null() ? "" : body.dump();
    curl_slist* h = nullptr;
    h = curl_slist_append(h, "Content-Type: application/json");
    h = curl_slist_append(h, "User-Agent: VornaBoost/0.6.10");
    h = curl_slist_append(h, ("X-Vorna-Device: " + computer).c_str());
    if (!token.empty()) h = curl_slist_append(h, ("Authorization: Bearer " + token).c_str());
    curl_easy_setopt(c, CURLOPT_URL, (base_ + path).c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST") curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_CAINFO, (dir_ + "/cert.pem").c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) -> size_t {
          static_cast<std::string*>(u)->append(p, s * n);
          return s * n;
        });
    Reply r;
    CURLcode rc = curl_easy_perform(c);
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(h);
    curl_easy_cleanup(c);
    r.body = json::parse(out, nullptr, false);
    return r;
  }

  // The six-digit code of the newest letter in the outbox.
  std::string outboxCode() {
    std::string newest;
    for (auto& e : std::filesystem::directory_iterator(dir_ + "/outbox"))
      if (e.path().filename().string()[0] != '.' && e.path().string() > newest)
        newest = e.path().string();
    std::smatch m;
    std::string text = readFile(newest);
    if (!std::regex_search(text, m, std::regex(": (\\d{6})"))) return "";
    return m[1];
  }

  // Echo through the exit with vorna-probe on the client host; the echo figures it printed.
  json probe(const std::vector<uint8_t>& ticket, const std::string& keyBase64) {
    auto key = core::Unbase64(keyBase64);
    EXPECT_TRUE(key);
    if (!key) return {};
    std::string out =
        topo_->Output("client", {BinDir() + "/vorna-probe", "--ticket", core::Hex(ticket), "--key",
                                 core::Hex(*key), "--path", exitAddr_, "--ping-interval", "100",
                                 "--echo", std::string(ServerIP) + ":9000", "--count", "100",
                                 "--rate", "200", "--size", "100", "--seconds", "1"});
    json j = json::parse(out, nullptr, false);
    EXPECT_TRUE(j.is_object()) << "probe printed: " << out;
    return j.is_object() ? j["echo"] : json{};
  }

  std::string dir_, base_, exitAddr_;
  std::unique_ptr<Topology> topo_;
  std::unique_ptr<Process> backend_, exit_;
  std::unique_ptr<PeerEcho> echo_;
};

TEST_F(BackendTest, RegisterSignInAndTheNewestDeviceWins) {
  const json creds = {{"email", "Gamer@Example.ru"}, {"password", "correct horse"}};
  auto reg = call("POST", "/api/auth/register", creds, "", "pcA");
  ASSERT_EQ(reg.status, 200) << reg.body;
  EXPECT_EQ(reg.body["status"], "verify");
  std::string code = outboxCode();
  ASSERT_EQ(code.size(), 6u);
  auto v =
      call("POST", "/api/auth/verify", {{"email", "gamer@example.ru"}, {"code", code}}, "", "pcA");
  ASSERT_EQ(v.status, 200) << v.body;
  std::string first = v.body["token"];
  auto me = call("GET", "/api/me", nullptr, first, "pcA");
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.body["user"]["email"], "gamer@example.ru");
  EXPECT_EQ(call("GET", "/api/routes", nullptr, first, "pcA").status, 200);

  // The ticket opens under the secret the exits would load from the same file.
  auto tk = call("POST", "/api/ticket", nullptr, first, "pcA");
  ASSERT_EQ(tk.status, 200) << tk.body;
  auto ring = ticket::Keyring::Load({dir_ + "/ticket.key"});
  ASSERT_TRUE(ring) << ring.error().text();
  auto sealed = core::Unbase64(tk.body["ticket"].get<std::string>());
  ASSERT_TRUE(sealed);
  auto opened = ring->Open(*sealed, std::chrono::system_clock::now());
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(core::Base64(opened->Key), tk.body["key"]);
  auto tampered = *sealed;
  tampered.back() ^= 0x80;
  EXPECT_FALSE(ring->Open(tampered, std::chrono::system_clock::now()));

  // Game traffic through the exit on that ticket reaches the server, which sees the exit.
  json echo = probe(*sealed, tk.body["key"]);
  EXPECT_EQ(echo["sent"], 100);
  EXPECT_GE(echo["received"].get<int>(), 98) << echo;
  EXPECT_EQ(echo_->Peers(), std::set<std::string>{"10.231.3.1"});
  // A ticket changed in one byte (sealed with the right key, so only the exit's own check
  // can refuse it) gets nothing through.
  json refused = probe(tampered, tk.body["key"]);
  EXPECT_EQ(refused["sent"], 100);
  EXPECT_EQ(refused["received"], 0) << refused;

  auto second = call("POST", "/api/auth/login", creds, "", "pcB");
  ASSERT_EQ(second.status, 200) << second.body;
  auto gone = call("GET", "/api/me", nullptr, first, "pcA");
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.body["code"], "other_device");
  EXPECT_NE(gone.body["error"].get<std::string>().find("pcB"), std::string::npos);
  EXPECT_EQ(call("GET", "/api/me", nullptr, second.body["token"], "pcB").status, 200);
}

}  // namespace
}  // namespace vb::netns
