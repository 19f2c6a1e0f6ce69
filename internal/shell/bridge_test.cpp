/*
 * Runs a real bridge on a free loopback port and talks to it from outside, through a WebSocket
 * client, one-shot HTTP requests and raw sockets, so the checks see what a browser page would see.
 * The fixture fills in a small set of page files, binds one sample method and opens the listener;
 * a test then binds its own handlers, connects pages and compares answers, status codes or the
 * moment a socket is closed. Tests about concurrency hold a handler on a future and wait for
 * counters, so their order comes from the test and not from sleeps. Two plain tests at the end
 * cover content types and URL parsing without a server.
 */
#include "internal/shell/bridge.h"

#include "internal/shell/bridge_url.h"
#include "internal/shell/testing_client.h"
#include "internal/testutil/testutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace vb::shell {
namespace {

using nlohmann::json;
using testing::HttpGet;
using testing::WsClient;
using namespace std::chrono_literals;

// The three page bodies have static storage because the file table stores views of them: they must
// outlive every bridge started here.
const std::string kIndex = "<!doctype html><title>t</title>";
const std::string kCss = "body{background:#0c0b0a}";
// The hex escape before "jpeg" ends there because 'j' is not a hex digit; a letter from a to f in
// that place would be read as part of the escape. The bytes above 0x7f check that a body is sent
// as raw bytes.
const std::string kJpg = "\xff\xd8\xff\xe0jpeg";

// Returns a view and copies nothing, so the string must outlive the span. Passing a temporary
// would leave the span dangling.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Keys are relative paths without a leading slash, while requests ask for "/covers/pubg.jpg".
PageFiles TestFiles() {
  PageFiles f;
  for (auto* p : {"index.html", "style.css", "covers/pubg.jpg"}) {
    // All three choices are lvalues of the same type, so the reference binds to the global string
    // itself. If one branch made a new string, the result would be a temporary and the stored span
    // would outlive it.
    const std::string& body = std::string_view(p) == "index.html"  ? kIndex
                              : std::string_view(p) == "style.css" ? kCss
                                                                   : kJpg;
    f.emplace(p, PageFile{ContentTypeFor(p), Bytes(body)});
  }
  return f;
}

using testutil::Eventually;

class BridgeTest : public ::testing::Test {
 protected:
  // Has to run before anything else that uses bridge_. Options without files get the sample ones,
  // and a port left at 0 lets the system choose, so tests do not collide. Handlers that need
  // locals of a test are bound afterwards, which Bind allows while the server is running.
  void Start(BridgeOptions o = {}) {
    if (o.Files.empty()) o.Files = TestFiles();
    bridge_ = std::make_unique<Bridge>(std::move(o), core::Logger());
    bridge_->Bind("GetState", [](const json&) {
      return Reply::Ok(nlohmann::ordered_json{{"status", {{"state", "idle"}, {"since", 0}}}});
    });
    // An Error converts to true when something failed, so false means the listener is open.
    ASSERT_FALSE(bridge_->Listen());
  }
  std::string BridgeTarget() const { return "/bridge?token=" + bridge_->Token(); }
  // A page connected the way the real one is.
  std::unique_ptr<WsClient> Page() {
    // EXPECT and not ASSERT: the fatal macros return without a value, which does not compile in a
    // function that returns a pointer.
    auto c = std::make_unique<WsClient>();
    EXPECT_TRUE(c->Connect(bridge_->Port(), BridgeTarget(), bridge_->Origin()));
    return c;
  }
  // As a fixture member it is destroyed after the locals of the test body. Handlers that capture
  // those locals by reference must therefore have finished before the body returns.
  std::unique_ptr<Bridge> bridge_;
};

TEST_F(BridgeTest, AnswersCallsWithResultErrorOrBoth) {
  Start();
  bridge_->Bind("Fails", [](const json&) { return Reply::Fail("сначала остановите ускорение"); });
  bridge_->Bind("StateAndError", [](const json&) {
    // "b" goes in before "a" on purpose: a JSON type that sorts its keys would write "a" first and
    // the text comparison would fail.
    return Reply::With(nlohmann::ordered_json{{"b", 1}, {"a", 2}},
                       core::Error::New("не удалось сохранить настройки"));
  });
  bridge_->Bind("Echo", [](const json& args) { return Reply::Ok(args); });
  // The return type is spelled out because a lambda that only throws is deduced to return void,
  // which does not fit Handler.
  bridge_->Bind("Throws", [](const json&) -> Reply { throw std::runtime_error("boom"); });

  struct Case {
    // The id 4.5 in the Echo case shows that an id is any JSON number and comes back as it was
    // sent, not rounded to an integer.
    json call;
    std::string want;  // the whole answer, byte for byte
  } cases[] = {
      {{{"id", 1}, {"method", "GetState"}, {"args", json::array()}},
       R"({"id":1,"result":{"status":{"state":"idle","since":0}}})"},
      {{{"id", 2}, {"method", "Fails"}, {"args", json::array()}},
       R"({"id":2,"error":"сначала остановите ускорение"})"},
      // The controller's key order survives (ordered JSON), and both keys are present.
      {{{"id", 3}, {"method", "StateAndError"}, {"args", json::array()}},
       R"({"id":3,"result":{"b":1,"a":2},"error":"не удалось сохранить настройки"})"},
      {{{"id", 4.5}, {"method", "Echo"}, {"args", {"pubg", true, 3}}},
       R"({"id":4.5,"result":["pubg",true,3]})"},
      // Missing args are an empty list.
      {{{"id", 5}, {"method", "Echo"}}, R"({"id":5,"result":[]})"},
      {{{"id", 6}, {"method", "NoSuch"}, {"args", json::array()}},
       R"({"id":6,"error":"неизвестный метод \"NoSuch\""})"},
      {{{"id", 7}, {"method", "Echo"}, {"args", "x"}},
       R"({"id":7,"error":"неверный вызов: аргументы — не список"})"},
      {{{"id", 8}, {"args", json::array()}},
       R"({"id":8,"error":"неверный вызов: не указан метод"})"},
      {{{"id", 9}, {"method", "Throws"}}, R"({"id":9,"error":"внутренняя ошибка: boom"})"},
  };
  // One socket serves all the cases, and each answer is read before the next call goes out. The
  // error cases thus also show that a failed call, even one that throws, leaves the connection
  // usable.
  auto page = Page();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.dump());
    page->Send(c.call);
    auto got = page->ReadText();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(BridgeTest, DropsCallsThatCannotBeAnswered) {
  Start();
  auto page = Page();
  // Not JSON, not an object, no id, a text id: no answer is possible; the next call still is.
  for (const char* junk :
       {"not json", "[1,2]", R"({"method":"GetState"})", R"({"id":"7","method":"GetState"})"}) {
    page->SendText(junk);
  }
  // The first frame read must belong to call 42. An answer to one of the junk messages sent before
  // it would turn up here with another id, and a socket closed because of them would give no frame
  // at all.
  page->Call(42, "GetState");
  auto got = page->Read();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["id"], 42);
}

TEST_F(BridgeTest, EventReachesEveryConnectedPage) {
  Start();
  auto a = Page();
  auto b = Page();
  // Emit returns at once while no socket is counted and reaches registered connections only, so
  // both pages must be counted before the event is sent.
  ASSERT_TRUE(Eventually([&] { return bridge_->Connections() == 2; }));
  bridge_->Emit("status", nlohmann::ordered_json{{"state", "active"}, {"game", "pubg"}});
  for (auto* p : {a.get(), b.get()}) {
    auto got = p->Read();
    ASSERT_TRUE(got);
    // Compared as parsed JSON, so the order of keys does not matter here, unlike in the
    // byte-for-byte answers above.
    EXPECT_EQ(*got, json::parse(R"({"event":"status","data":{"state":"active","game":"pubg"}})"));
  }
}

TEST_F(BridgeTest, RefusesSocketsWithoutTokenOrFromAnotherOrigin) {
  std::atomic<int> called{0};
  Start();
  bridge_->Bind("Count", [&](const json&) {
    ++called;
    return Reply::Ok(nullptr);
  });
  const std::string origin = bridge_->Origin();
  const std::string good = BridgeTarget();
  std::string wrong = good;
  // The target ends with the token, so this changes its last digit and keeps its length: a final
  // 'a' becomes '0', a final '0' becomes '1'. Writing '0' without the check would leave a token
  // that already ends in '0' correct.
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string target, origin, host;
  } cases[] = {
      {"no token", "/bridge", origin, ""},
      {"empty token", "/bridge?token=", origin, ""},
      {"wrong token", wrong, origin, ""},
      {"token of another length", good + "00", origin, ""},
      {"foreign origin", good, "http://evil.example", ""},
      {"another port's origin", good, "http://127.0.0.1:1", ""},
      {"localhost origin", good, "http://localhost:" + std::to_string(bridge_->Port()), ""},
      {"no origin", good, "", ""},
      {"rebound host name", good, origin, "evil.example:" + std::to_string(bridge_->Port())},
      {"other path", "/socket?token=" + bridge_->Token(), origin, ""},
  };
  // Sends the upgrade as a plain HTTP request so that the exact status can be compared: 101 for
  // accepted, 403 for refused. An empty origin leaves the header out altogether, which is what the
  // "no origin" case needs.
  auto upgrade = [&](const std::string& target, const std::string& origin,
                     const std::string& host) {
    std::vector<std::pair<std::string, std::string>> h = {
        {"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    if (!origin.empty()) h.emplace_back("Origin", origin);
    return HttpGet(bridge_->Port(), target, h, testing::http::verb::get, host).status;
  };
  ASSERT_EQ(upgrade(good, origin, ""), 101);  // the check itself tells a good upgrade apart
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(upgrade(c.target, c.origin, c.host), 403);
  }
  // The right page still gets in, and nothing above reached a method.
  auto page = Page();
  page->Call(1, "Count");
  ASSERT_TRUE(page->Read());
  // Exactly one call: the refused upgrades ran no handler, and the accepted one at the start sent
  // no message.
  EXPECT_EQ(called.load(), 1);
}

TEST_F(BridgeTest, CallsRunConcurrentlyAndAnswerInTheOrderTheyFinish) {
  Start();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> slowStarted{false};
  bridge_->Bind("Slow", [&](const json&) {
    slowStarted = true;
    released.wait();
    return Reply::Ok("slow");
  });
  bridge_->Bind("Fast", [](const json&) { return Reply::Ok("fast"); });
  auto page = Page();
  page->Call(1, "Slow");
  // Fast is sent only once Slow is known to occupy a worker. Without this wait Fast could simply
  // start first, and its early answer would prove nothing about calls running side by side.
  ASSERT_TRUE(Eventually([&] { return slowStarted.load(); }));
  page->Call(2, "Fast");
  // Slow is still blocked here, since the release comes further down. If calls ran one after
  // another, no answer could arrive at this point.
  auto first = page->Read();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["id"], 2);
  EXPECT_EQ((*first)["result"], "fast");
  release.set_value();
  auto second = page->Read();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["id"], 1);
  EXPECT_EQ((*second)["result"], "slow");
}

TEST_F(BridgeTest, RefusesCallsBeyondTheInFlightLimit) {
  BridgeOptions o;
  // Well below the default of 16 workers, so the third call is turned away by the limit on calls
  // and not for want of a thread.
  o.MaxCalls = 2;
  Start(std::move(o));
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> running{0};
  bridge_->Bind("Slow", [&](const json&) {
    ++running;
    released.wait();
    return Reply::Ok(nullptr);
  });
  auto page = Page();
  page->Call(1, "Slow");
  page->Call(2, "Slow");
  // Both calls must hold their slots before the third is sent, otherwise it would not be certain
  // which of them meets the limit.
  ASSERT_TRUE(Eventually([&] { return running.load() == 2; }));
  page->Call(3, "Slow");
  auto refused = page->Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["id"], 3);
  EXPECT_TRUE(refused->contains("error"));
  release.set_value();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(page->Read());
  // With the slots free again a call goes through.
  page->Call(4, "GetState");
  auto ok = page->Read();
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["id"], 4);
  // Still 2: the refused call was answered without its handler being run, then or later.
  EXPECT_EQ(running.load(), 2);
}

TEST_F(BridgeTest, ClosesTheSocketOnAnOversizedMessage) {
  BridgeOptions o;
  o.MaxMessageBytes = 1024;
  Start(std::move(o));
  std::atomic<int> called{0};
  bridge_->Bind("Echo", [&](const json& a) {
    ++called;
    return Reply::Ok(a);
  });
  auto page = Page();
  // Just under the limit passes.
  std::string fits(900, 'x');
  // With a limit of 1024 bytes, 900 characters of payload leave 124 for the JSON around them.
  page->Call(1, "Echo", {fits});
  auto got = page->Read();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["result"][0], fits);
  // The payload alone is past the limit, so the message is too big whatever surrounds it. No
  // answer comes; the read ends with the close code, and the handler count stays at 1.
  page->Call(2, "Echo", {std::string(2000, 'x')});
  EXPECT_FALSE(page->Read());
  EXPECT_EQ(page->reason().code, testing::websocket::close_code::too_big);
  EXPECT_EQ(called.load(), 1);
}

TEST_F(BridgeTest, ServesPageFilesOnlyWithTheToken) {
  Start();
  const auto port = bridge_->Port();
  const std::string tok = bridge_->Token();
  const std::string cookieName = "vb_page_" + std::to_string(port);
  // The first load hands the page a cookie for its own later loads, limited to this server.
  const std::string setCookie = HttpGet(port, "/?token=" + tok).setCookie;
  const std::string attrs = "; Path=/; HttpOnly; SameSite=Strict";
  ASSERT_TRUE(setCookie.starts_with(cookieName + "=") && setCookie.ends_with(attrs)) << setCookie;
  // Cutting the attributes off leaves "name=value", which can be sent back as a Cookie header as
  // it is. The key is what follows the name and its "=".
  const std::string cookie = setCookie.substr(0, setCookie.size() - attrs.size());
  const std::string pageKey = cookie.substr(cookieName.size() + 1);
  // SECURITY: every port of 127.0.0.1 receives this cookie, so it must not be the token.
  EXPECT_EQ(pageKey.size(), tok.size());
  EXPECT_NE(pageKey, tok);
  const std::string origin = bridge_->Origin();
  using H = std::vector<std::pair<std::string, std::string>>;
  using testing::http::verb;
  // Rows that test the path (404 and 400) carry a valid cookie, and the "post" row a valid token,
  // so their status comes from the path or the method and not from missing access.
  struct Case {
    const char* name;
    std::string target;
    H headers;
    int status;
    std::string type, body;
    verb method = verb::get;
    std::string host = "";
  } cases[] = {
      {"first load", "/?token=" + tok, {}, 200, "text/html; charset=utf-8", kIndex},
      {"index by name", "/index.html?token=" + tok, {}, 200, "text/html; charset=utf-8", kIndex},
      {"style by cookie",
       "/style.css",
       {{"Cookie", "a=b; " + cookie}},
       200,
       "text/css; charset=utf-8",
       kCss},
      {"picture by cookie", "/covers/pubg.jpg", {{"Cookie", cookie}}, 200, "image/jpeg", kJpg},
      {"escaped path", "/covers/%70ubg.jpg", {{"Cookie", cookie}}, 200, "image/jpeg", kJpg},
      {"same origin fetch",
       "/style.css",
       {{"Cookie", cookie}, {"Origin", origin}},
       200,
       "text/css; charset=utf-8",
       kCss},
      {"unknown file", "/nope.js", {{"Cookie", cookie}}, 404, "", ""},
      {"folder", "/covers/", {{"Cookie", cookie}}, 404, "", ""},
      {"climbing out", "/../etc/passwd", {{"Cookie", cookie}}, 404, "", ""},
      {"bad escape", "/%zz", {{"Cookie", cookie}}, 400, "", ""},
      {"no token", "/style.css", {}, 403, "", ""},
      {"no token for the root", "/", {}, 403, "", ""},
      {"wrong cookie", "/style.css", {{"Cookie", cookieName + "=00"}}, 403, "", ""},
      {"the token as the cookie", "/style.css", {{"Cookie", cookieName + "=" + tok}}, 403, "", ""},
      {"the old cookie",
       "/style.css",
       {{"Cookie", "vb_token_" + std::to_string(port) + "=" + tok}},
       403,
       "",
       ""},
      {"foreign origin",
       "/style.css",
       {{"Cookie", cookie}, {"Origin", "http://evil.example"}},
       403,
       "",
       ""},
      {"rebound host",
       "/?token=" + tok,
       {},
       403,
       "",
       "",
       verb::get,
       "evil.example:" + std::to_string(port)},
      {"post", "/?token=" + tok, {}, 405, "", "", verb::post},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = HttpGet(port, c.target, c.headers, c.method, c.host);
    EXPECT_EQ(a.status, c.status);
    // Type and body are compared for successful loads only; the empty strings in the other rows
    // are placeholders and are not checked.
    if (c.status == 200) {
      EXPECT_EQ(a.contentType, c.type);
      EXPECT_EQ(a.body, c.body);
    }
  }
  EXPECT_EQ(HttpGet(port, "/?token=" + tok).setCookie, setCookie);  // the same key all run
  // A load let in by the cookie gets no new one; it is set when the token is shown.
  EXPECT_EQ(HttpGet(port, "/style.css", {{"Cookie", cookie}}).setCookie, "");
  // The cookie opens files, never the socket: neither beside the upgrade nor as its token.
  WsClient ws;
  EXPECT_FALSE(ws.Connect(port, "/bridge", origin));
  WsClient byKey;
  EXPECT_FALSE(byKey.Connect(port, "/bridge?token=" + pageKey, origin));
}

TEST_F(BridgeTest, SilentConnectionsAreCutAndNeverTakeThePagesSlots) {
  BridgeOptions o;
  // Small limits make the counts below easy to exceed: 3 slots for the page, 8 for connections
  // that have shown nothing yet, and 300 ms for those to speak.
  o.MaxConnections = 3;
  o.MaxUntrusted = 8;
  o.UntrustedTimeout = 300ms;
  Start(std::move(o));
  const auto port = bridge_->Port();
  testing::net::io_context ioc;
  // Opens a raw connection, sends the given bytes if there are any and leaves it open. The write
  // is synchronous, so the text may be a temporary. The read timeout keeps cut() from hanging on a
  // socket the server did not close.
  auto knock = [&](std::string_view say) {
    auto s = std::make_unique<testing::tcp::socket>(ioc);
    s->connect({testing::net::ip::make_address_v4("127.0.0.1"), port});
    if (!say.empty()) testing::net::write(*s, testing::net::buffer(say));
    testing::SetReadTimeout(*s, 5);
    return s;
  };
  // Whether the server has closed the socket (a read ends with EOF or a reset, not a timeout).
  auto cut = [](testing::tcp::socket& s) {
    char c;
    testing::beast::error_code ec;
    // Bytes the server may have sent before closing are read and dropped, one at a time, until an
    // error ends the loop. A timeout is an error too, but it gives false.
    for (;;) {
      s.read_some(testing::net::buffer(&c, 1), ec);
      if (ec) return ec == testing::net::error::eof || ec == testing::net::error::connection_reset;
    }
  };
  // Another local user holds far more connections than the page has slots: silent ones, one
  // that dribbles an incomplete request, and ones that ask with a wrong token.
  std::vector<std::unique_ptr<testing::tcp::socket>> held;
  // With room for 8, the ninth connection already pushes out the first. As long as none has timed
  // out, connections 9 to 20 each close the oldest, so 1 to 12 are gone and 13 to 20 remain.
  for (int i = 0; i < 20; ++i) held.push_back(knock(""));
  // The token is right, but the headers never end, so there is no complete request to judge and
  // the connection stays among the unproven ones until it is cut.
  held.push_back(knock("GET /?token=" + bridge_->Token() + " HTTP/1.1\r\nHost: 127.0.0"));
  for (int i = 0; i < 5; ++i) {
    // A newcomer pushes out the oldest connection, not itself, so these requests still get a
    // proper 403 in the middle of the crowd.
    EXPECT_EQ(HttpGet(port, "/?token=00").status, 403);
  }
  // The page still loads and connects, as often as it has slots.
  auto first = HttpGet(port, "/?token=" + bridge_->Token());
  EXPECT_EQ(first.status, 200);
  std::vector<std::unique_ptr<WsClient>> pages;
  // Three sockets fill all 3 slots. The page load before them used one for a moment, so this also
  // relies on its connection having ended and given the slot back.
  for (int i = 0; i < 3; ++i) pages.push_back(Page());
  EXPECT_TRUE(Eventually([&] { return bridge_->Connections() == 3; }));
  // Its slots are its own: a fourth socket of the page finds them taken.
  WsClient fourth;
  // The token and origin are right; it is refused because a full set of page connections is not
  // thinned out to make room, unlike the unproven ones.
  EXPECT_FALSE(fourth.Connect(port, BridgeTarget(), bridge_->Origin()));
  // Every connection that never showed the token has been closed by now or is within moments.
  for (auto& s : held) EXPECT_TRUE(cut(*s));
  // The page's sockets were not touched.
  pages[0]->Call(1, "GetState");
  auto got = pages[0]->Read();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["id"], 1);
}

TEST_F(BridgeTest, CloseEndsConnectionsAfterRunningCallsReturn) {
  Start();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> started{false}, finished{false};
  bridge_->Bind("Slow", [&](const json&) {
    started = true;
    released.wait();
    finished = true;
    return Reply::Ok(nullptr);
  });
  auto page = Page();
  page->Call(1, "Slow");
  // Close drops calls that are queued but not started. Had Slow not begun yet, it might never run
  // and the later check that it finished would fail.
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  const auto port = bridge_->Port();
  // Close blocks until the handler returns, and the handler waits for this thread to release it.
  // Calling Close from here would therefore wait forever.
  std::thread closer([&] { bridge_->Close(); });
  // Close drops the page first, then waits for the running call: only then let it go.
  EXPECT_TRUE(Eventually([&] { return bridge_->Connections() == 0; }));
  // Still false: the page was disconnected while the call was running, not after it.
  EXPECT_FALSE(finished.load());
  release.set_value();
  closer.join();
  // Close has returned by now, so the handler must have run to its end before that.
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(page->Read());  // the late answer has nowhere to go
  EXPECT_EQ(bridge_->Connections(), 0u);
  // Nothing listens any more.
  testing::net::io_context ioc;
  testing::tcp::socket s(ioc);
  testing::beast::error_code ec;
  s.connect({testing::net::ip::make_address_v4("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec);
  bridge_->Emit("status", nullptr);  // after Close: nothing happens
  bridge_->Close();                  // idempotent
}

TEST(ContentType, ByExtension) {
  struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"}, {"api.js", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},   {"covers/PUBG.JPG", "image/jpeg"},
      {"fonts/onest.woff2", "font/woff2"},        {"icon.svg", "image/svg+xml"},
      {"noext", "application/octet-stream"},      {"dir.d/file", "application/octet-stream"},
  };
  // "covers/PUBG.JPG" shows that letter case is ignored, and "dir.d/file" that a dot in a folder
  // name does not count as an extension.
  for (auto& c : cases) EXPECT_EQ(ContentTypeFor(c.path), c.want) << c.path;
}

// The readers of a request's target and cookies: a parameter or cookie whose name only ends in
// the one asked for must not be taken for it, and a path escape that would smuggle a NUL or is
// cut short is refused.
TEST(BridgeUrl, ReadsOnlyTheNamedPartAndRefusesBrokenEscapes) {
  using Opt = std::optional<std::string_view>;
  // The optional keeps two cases apart: "?token" without "=" is present but empty, while a target
  // without the parameter gives no value at all.
  struct {
    const char* target;
    Opt token;
  } queries[] = {
      {"/bridge?token=ab12", "ab12"},          {"/bridge?xtoken=00&token=ab12", "ab12"},
      {"/bridge?xtoken=ab12", std::nullopt},   {"/bridge?token", ""},
      {"/bridge?a=1&token=ab12#frag", "ab12"}, {"/bridge", std::nullopt},
  };
  for (auto& c : queries) EXPECT_EQ(QueryParam(c.target, "token"), c.token) << c.target;

  struct {
    const char* header;
    Opt value;
  } cookies[] = {
      {"vb_page_80=ab12", "ab12"},
      {"a=1;  vb_page_80=ab12; b=2", "ab12"},
      {"xvb_page_80=ab12", std::nullopt},
      {"vb_page_8=ab12", std::nullopt},
      {"", std::nullopt},
  };
  // The whole name has to match. Cookie names end in the port and a browser sends them to every
  // port of the address, so "vb_page_8" may well arrive beside "vb_page_80".
  for (auto& c : cookies) EXPECT_EQ(CookieValue(c.header, "vb_page_80"), c.value) << c.header;

  struct {
    const char* path;
    std::optional<std::string> want;
  } paths[] = {
      {"/covers/a%20b.jpg", "/covers/a b.jpg"},
      {"/%41", "/A"},
      {"/%4", std::nullopt},
      {"/%", std::nullopt},
      {"/%g1", std::nullopt},
      {"/a%00.js", std::nullopt},
  };
  // An escape needs two hex digits: "%41" is 0x41, the letter A, while "%4", "%" and "%g1" refuse
  // the whole path instead of passing through as text.
  for (auto& c : paths) EXPECT_EQ(DecodePath(c.path), c.want) << c.path;

  EXPECT_EQ(PathOf("/a/b?x=1#y"), "/a/b");
  EXPECT_TRUE(SameSecret("ab12", "ab12"));
  EXPECT_FALSE(SameSecret("ab1", "ab12"));
  EXPECT_FALSE(SameSecret("", ""));  // no token set opens nothing
}

}  // namespace
}  // namespace vb::shell
