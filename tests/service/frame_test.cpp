// The service frame over real HTTP: the host guard, the origin check, routing statuses, the
// body rule, static files and content types.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/service/file_answers.hpp"
#include "app/service/server.hpp"
#include "support/support.hpp"

namespace {

using namespace app::service;
using dz::test::client;

// Sends raw request text and returns the status code of the answer (0 when none came).
int raw_status(const std::string& request) {
    // The request goes out over a bare socket, not the test client, so malformed text or a request
    // with no Host header reaches the service exactly as written. A refused connect answers 0,
    // like a missing answer.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(dz::test::service_port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return 0;
    }
    (void)!::write(fd, request.data(), request.size());
    // The buffer starts zeroed and the read leaves its last byte untouched, so whatever arrives
    // stays a terminated string for atoi. Only the first read is looked at, which is enough for
    // the status line.
    char buffer[256] = {};
    ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    // "HTTP/1.1 " is nine characters, so the three status digits sit at offsets 9 to 11, and fewer
    // than twelve bytes carry no full code. atoi stops at the space after the digits, so "HTTP/1.1
    // 403 Forbidden" gives 403.
    if (got < 12) return 0;
    return std::atoi(buffer + 9);
}

// When no answer comes the status is 0, which fails both the 200 and the 403 expectations.
int status_with_host(const std::string& host, const std::string& path = "/") {
    auto c = client();
    auto answer = c.Get(path, {{"Host", host}});
    return answer ? answer->status : 0;
}

TEST(HostGuard, OnlyLoopbackNamesPass) {
    for (const char* host : {"127.0.0.1", "127.0.0.1:8086", "localhost", "localhost:1"})
        EXPECT_EQ(status_with_host(host), 200) << host;
    for (const char* host : {"LOCALHOST", "localhost.localdomain", "[::1]:8086", "192.168.1.20", "evil.example",
                             "127.0.0.1.evil.example"})
        EXPECT_EQ(status_with_host(host), 403) << host;
    EXPECT_EQ(status_with_host("evil.example", "/no/such/path"), 403) << "guard runs before routing";
    // An empty Host and a missing Host are sent raw because the test client always adds one.
    // HTTP/1.0 is used for the second request because that version lets a request leave Host out.
    EXPECT_EQ(raw_status("GET / HTTP/1.1\r\nHost: \r\nConnection: close\r\n\r\n"), 403);
    EXPECT_EQ(raw_status("GET / HTTP/1.0\r\nConnection: close\r\n\r\n"), 403) << "no Host header";
}

// Only the refusal by origin is checked here. The "{}" body may still be refused by the route in
// its own way, so the same-origin case asserts only that it is not 403. "null" is the literal
// Origin text some pages send.
TEST(OriginCheck, OtherSitesCannotChangeState) {
    auto c = client();
    auto foreign = c.Post("/api/courses", {{"Origin", "http://evil.example"}}, "{}", "application/json");
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
    auto null_origin = c.Post("/api/courses", {{"Origin", "null"}}, "{}", "application/json");
    EXPECT_EQ(null_origin->status, 403);
    const std::string own = "http://127.0.0.1:" + std::to_string(dz::test::service_port());
    auto same = c.Post("/api/courses", {{"Origin", own}}, "{}", "application/json");
    EXPECT_NE(same->status, 403);
    auto reading = c.Get("/", {{"Origin", "http://evil.example"}});
    EXPECT_EQ(reading->status, 200) << "reads are not refused by origin";
}

// A known path with the wrong method answers 405, while an unknown path answers 404. HEAD answers
// like GET with an empty body.
TEST(Routing, StatusesForUnknownPathsMethodsAndHead) {
    auto c = client();
    EXPECT_EQ(c.Get("/no/such/route")->status, 404);
    EXPECT_EQ(c.Post("/", "", "text/plain")->status, 405);
    EXPECT_EQ(c.Delete("/")->status, 405);
    EXPECT_EQ(c.Post("/static/app.js", "", "text/plain")->status, 405);
    EXPECT_EQ(c.Get("//")->status, 404) << "a trailing slash matches no route";
    auto head = c.Head("/");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
    auto page = c.Get("/");
    // The version comes from the build's project version, the one place it is written.
    EXPECT_NE(page->body.find("data-version=\"" DZ_PROJECT_VERSION "\""), std::string::npos);
    EXPECT_NE(page->body.find("Version " DZ_PROJECT_VERSION "</footer>"), std::string::npos);
    // These socket-based tests expect the page to report a host that is not Windows.
    EXPECT_NE(page->body.find("data-windows=\"false\""), std::string::npos);
}

// The cases are a bad percent escape, an encoded NUL, text with no request line, an unparsable
// Range, and a five-byte body that matches its Content-Length but is not JSON. Their answers are
// ignored. The only check is that a normal request still gets 200 afterwards.
TEST(Routing, MalformedRequestsNeverStopTheService) {
    for (const char* request : {"GET /static/%zz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                                "GET /api/course/%ff%fe%00 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                                "GARBAGE\r\n\r\n", "GET / HTTP/1.1\r\nHost: localhost\r\nRange: bytes=oops\r\n\r\n",
                                "POST /api/courses HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\n{[}\"x"})
        raw_status(request);
    EXPECT_EQ(client().Get("/")->status, 200);
}

// Routes of a router of our own, driven without a network, for the body and parameter rules.
struct Answer {
    int status;
    std::string body;
};

// The request is built by hand and handed straight to dispatch, with no socket and no host or
// origin guard. Content-Type is set only when a type is given, so an empty type means the header
// is absent.
Answer call(Router& router, const std::string& method, const std::string& path, const std::string& body,
            const std::string& type) {
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    if (!type.empty()) req.headers.emplace("Content-Type", type);
    httplib::Response res;
    router.dispatch(req, res, nullptr);
    return {res.status, res.body};
}

// The table shows that c.json_body() yields the empty object when the type is not JSON or the body
// does not parse. It does the same for empty non-objects ([], 0, null, ""). Other non-objects
// ([1], true, "text") are refused with 400. Any +json type with parameters counts as JSON. The
// deep case nests MAX_JSON_DEPTH + 1 arrays and counts as unparsable. Keys come back sorted,
// "body" before "id", as nlohmann::json objects order them.
TEST(BodyRule, JsonOnlyUnderAJsonContentType) {
    Router router;
    router.post("/echo/<id>", [](Call& c) { send_json(c.res, {{"id", c.param()}, {"body", c.json_body()}}); });
    struct Case {
        std::string body, type;
        int status;
        std::string answer;
    };
    for (const auto& [body, type, status, answer] : std::initializer_list<Case>{
             {R"({"a":1})", "application/json", 200, R"({"body":{"a":1},"id":"x"})"},
             {R"({"a":1})", "application/problem+json; charset=utf-8", 200, R"({"body":{"a":1},"id":"x"})"},
             {R"({"a":1})", "text/plain", 200, R"({"body":{},"id":"x"})"},
             {"{not json", "application/json", 200, R"({"body":{},"id":"x"})"},
             {"[]", "application/json", 200, R"({"body":{},"id":"x"})"},
             {"0", "application/json", 200, R"({"body":{},"id":"x"})"},
             {"null", "application/json", 200, R"({"body":{},"id":"x"})"},
             {"\"\"", "application/json", 200, R"({"body":{},"id":"x"})"},
             {"[1]", "application/json", 400, R"({"error":"request body is not an object"})"},
             {"true", "application/json", 400, R"({"error":"request body is not an object"})"},
             {"[" + std::string(MAX_JSON_DEPTH, '[') + "1" + std::string(MAX_JSON_DEPTH, ']') + "]", "application/json",
              200, R"({"body":{},"id":"x"})"},  // nested too deep: unparsable, not a failure
             {"\"text\"", "application/json", 400, R"({"error":"request body is not an object"})"},
         }) {
        auto got = call(router, "POST", "/echo/x", body, type);
        EXPECT_EQ(got.status, status) << body << " as " << type;
        EXPECT_EQ(got.body, answer) << body << " as " << type;
    }
}

// A plain exception and a HandlerFailure both give a 500 that carries none of their text. A
// BadRequest gives 400 with its message as JSON, even after send_ok had already filled the answer.
// The same router then still serves /fine.
TEST(BodyRule, RefusalsAnswer400AndOtherFailures500AndTheRouterGoesOn) {
    Router router;
    router.get("/boom", [](Call&) { throw std::runtime_error("disk on fire"); });
    router.get("/gone", [](Call&) { throw HandlerFailure("the new course is gone"); });
    // A refusal after the handler began its answer replaces that answer whole.
    router.get("/refused", [](Call& c) {
        send_ok(c.res);
        throw BadRequest("ids must be a list");
    });
    router.get("/fine", [](Call& c) { send_ok(c.res); });
    // "gone" would appear only if the failure had been sent as the JSON error form with its
    // message.
    for (const char* path : {"/boom", "/gone"}) {
        auto failed = call(router, "GET", path, "", "");
        EXPECT_EQ(failed.status, 500) << path;
        EXPECT_EQ(failed.body.find("disk on fire"), std::string::npos) << "no inner detail leaves the service";
        EXPECT_EQ(failed.body.find("gone"), std::string::npos) << "plain page, not the JSON error";
    }
    auto refused = call(router, "GET", "/refused", "", "");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"error":"ids must be a list"})");
    EXPECT_EQ(call(router, "GET", "/fine", "", "").status, 200);
    EXPECT_EQ(call(router, "HEAD", "/fine", "", "").status, 200);
    EXPECT_EQ(call(router, "POST", "/fine", "", "").status, 405);
}

// Sending the ETag back as If-None-Match gets 304. The traversal paths go raw so their dots and
// encoded slashes reach the service unchanged. Every one of them answers 404, the same as a file
// that is not there.
TEST(StaticFiles, ServedWithTypesAndNeverOutsideTheFolder) {
    auto c = client();
    auto script = c.Get("/static/app.js");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->status, 200);
    EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript");
    auto again = c.Get("/static/app.js", {{"If-None-Match", script->get_header_value("ETag")}});
    EXPECT_EQ(again->status, 304);
    for (const char* path : {"/static/../CMakeLists.txt", "/static/%2e%2e/%2e%2e/CMakeLists.txt",
                             "/static/..%2f..%2fCMakeLists.txt", "/static/", "/static/nothing-here.js"})
        EXPECT_EQ(raw_status(std::string("GET ") + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"),
                  404)
            << path;
}

// The page and its assets carry the content rules on every answer, errors included, so no other
// site can frame the page and nothing is read as another type.
TEST(PageGuards, EveryPageAndAssetAnswerCarriesThem) {
    // The script is fetched first so that its ETag can drive the 304 case below.
    auto c = client();
    const auto script = c.Get("/static/app.js");
    ASSERT_TRUE(script);
    struct Case {
        const char* what;
        httplib::Result answer;
        int status;
    };
    // Each request is sent while the array is being built, in the order listed.
    Case cases[] = {
        {"page", c.Get("/"), 200},
        {"page, HEAD", c.Head("/"), 200},
        {"page, wrong method", c.Post("/", "", "text/plain"), 405},
        {"asset", c.Get("/static/app.css"), 200},
        {"unchanged asset", c.Get("/static/app.js", {{"If-None-Match", script->get_header_value("ETag")}}), 304},
        {"missing asset", c.Get("/static/nothing-here.js"), 404},
    };
    for (const auto& [what, answer, status] : cases) {
        ASSERT_TRUE(answer) << what;
        EXPECT_EQ(answer->status, status) << what;
        EXPECT_EQ(answer->get_header_value("Content-Security-Policy"), PAGE_CONTENT_POLICY) << what;
        EXPECT_EQ(answer->get_header_value("X-Content-Type-Options"), "nosniff") << what;
    }
    // The policy text itself must forbid framing by any site and allow no 'unsafe-' source.
    const std::string policy = PAGE_CONTENT_POLICY;
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_EQ(policy.find("'unsafe-"), std::string::npos) << "no inline scripts or styles";
}

// serve_from_folder is called directly. A link that lies inside the folder but points at a file
// outside it is refused (false) like a ".." path, while a real file inside is served.
TEST(StaticFiles, LinksInsideTheFolderCannotLeadOut) {
    dz::test::TempDir dir;
    dz::test::write_file(dir / "static/ok.css", "body{}");
    dz::test::write_file(dir / "secret.txt", "secret");
    std::filesystem::create_symlink(dir / "secret.txt", dir / "static/leak.txt");
    httplib::Request req;
    httplib::Response res;
    EXPECT_TRUE(serve_from_folder(req, res, (dir / "static").string(), "ok.css"));
    EXPECT_FALSE(serve_from_folder(req, res, (dir / "static").string(), "leak.txt"));
    EXPECT_FALSE(serve_from_folder(req, res, (dir / "static").string(), "../secret.txt"));
}

// Extensions match in any letter case (M4V, MKV, JS), and .m4v maps to video/mp4. An unknown
// extension or none at all gives application/octet-stream.
TEST(ContentTypes, TableFirstAnyLetterCase) {
    struct Case {
        const char* path;
        const char* type;
    };
    for (auto [path, type] : std::initializer_list<Case>{
             {"a.mp4", "video/mp4"}, {"a.M4V", "video/mp4"}, {"Lesson.MKV", "video/x-matroska"},
             {"clip.ts", "video/mp2t"}, {"x.mov", "video/quicktime"}, {"x.webm", "video/webm"},
             {"x.avi", "video/x-msvideo"}, {"x.mpg", "video/mpeg"}, {"x.mpeg", "video/mpeg"},
             {"x.wmv", "video/x-ms-wmv"}, {"x.flv", "video/x-flv"}, {"x.3gp", "video/3gpp"},
             {"app.css", "text/css"}, {"app.JS", "text/javascript"}, {"t.jpg", "image/jpeg"},
             {"doc.pdf", "application/pdf"}, {"file.unknownext", "application/octet-stream"},
             {"noext", "application/octet-stream"}})
        EXPECT_EQ(content_type_for(path), type) << path;
}

}  // namespace
