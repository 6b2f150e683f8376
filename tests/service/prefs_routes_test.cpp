// The preferences routes over HTTP: the closed set of keys, their values, and keeping them
// across a restart of the service on another port.
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "app/service/server.hpp"
#include "app/shell/startup.hpp"
#include "service/service_fixture.hpp"
#include "store/db.hpp"
#include "support/fresh_process.hpp"

namespace {

using namespace dz::test;

// What a fresh store reports: all six keys, with both per-course maps empty.
const json DEFAULTS = {{"speed", 1.0}, {"volume", 1.0}, {"muted", false}, {"captions", true},
                       {"course_speed", json::object()}, {"collapsed", json::object()}};

// A missing "prefs" member yields null JSON, so the comparison fails instead of throwing.
json prefs() { return get_json("/api/prefs").value("prefs", json()); }

// Partial updates are posted one after another. The answer and a fresh GET must each show the
// merged whole, so keys not sent keep their earlier values.
TEST(Prefs, DefaultsThenEachKeyStored) {
    service_port();
    fresh_store();
    EXPECT_EQ(prefs(), DEFAULTS);
    struct Case { json request; json expected; };
    json expected = DEFAULTS;
    // Both helpers change the running `expected` and return a copy of it. Each case's expectation
    // therefore builds on all earlier ones. A braced list is evaluated left to right, so the
    // expectations are built in the same order the requests are sent.
    auto with = [&](const char* key, json value) { expected[key] = value; return expected; };
    auto per_course = [&](const char* key, const char* course, json value) {
        // A null per-course value removes that course's entry. Setting c1 to 2, then sending c1 as
        // null, leaves course_speed as {"c2": 0.75}. An empty collapsed list removes the entry the
        // same way.
        if (value.is_null()) expected[key].erase(course);
        else expected[key][course] = value;
        return expected;
    };
    // Each comma expression applies its updates in turn and keeps the last copy, which already
    // holds every change.
    for (const auto& [request, after] : std::vector<Case>{
             {json::object(), DEFAULTS},
             {{{"speed", 1.5}}, with("speed", 1.5)},
             {{{"volume", 0}, {"muted", true}, {"captions", false}}, (with("volume", 0), with("muted", true), with("captions", false))},
             {{{"volume", 1}}, with("volume", 1)},
             {{{"speed", 0.25}}, with("speed", 0.25)},
             {{{"course_speed", {{"c1", 2}, {"c2", 0.75}}}}, (per_course("course_speed", "c1", 2), per_course("course_speed", "c2", 0.75))},
             {{{"course_speed", {{"c1", nullptr}}}}, per_course("course_speed", "c1", nullptr)},
             {{{"collapsed", {{"c1", {"s1", "s2"}}}}}, per_course("collapsed", "c1", {"s1", "s2"})},
             {{{"collapsed", {{"c1", json::array()}}}}, per_course("collapsed", "c1", nullptr)},
         }) {
        auto answer = post("/api/prefs", request);
        EXPECT_EQ(answer.status, 200) << request << answer.text;
        EXPECT_EQ(answer.body().value("prefs", json()), after) << request;
        EXPECT_EQ(prefs(), after) << request;
    }
}

// A known non-default state is stored first, so the final comparison shows that no refusal wrote
// anything.
TEST(Prefs, RefusalsChangeNothing) {
    service_port();
    fresh_store();
    ASSERT_EQ(post("/api/prefs", {{"speed", 1.25}, {"course_speed", {{"c1", 1.5}}}}).status, 200);
    const json before = prefs();
    struct Case { std::string body; std::string error; };
    // Keys are matched exactly ("Speed" is unknown). Speed 0.25 was accepted above while 0.1 and
    // 4.5 are refused. Values must have the exact JSON type, and per-course ids may not be empty.
    // When one member is bad, as with {"speed": 1.75, "volume": 7}, the whole request is refused
    // and the valid speed is not stored.
    for (const auto& [body, error] : std::vector<Case>{
             {R"({"theme": "dark"})", "Unknown preference \"theme\""},
             {R"({"speed": 2, "Speed": 2})", "Unknown preference \"Speed\""},
             {R"({"speed": 0.1})", "Bad value for preference \"speed\""},
             {R"({"speed": 4.5})", "Bad value for preference \"speed\""},
             {R"({"speed": "1.5"})", "Bad value for preference \"speed\""},
             {R"({"speed": null})", "Bad value for preference \"speed\""},
             {R"({"volume": 1.01})", "Bad value for preference \"volume\""},
             {R"({"volume": -0.1})", "Bad value for preference \"volume\""},
             {R"({"volume": true})", "Bad value for preference \"volume\""},
             {R"({"muted": 1})", "Bad value for preference \"muted\""},
             {R"({"captions": "yes"})", "Bad value for preference \"captions\""},
             {R"({"course_speed": {"c1": 9}})", "Bad value for preference \"course_speed\""},
             {R"({"course_speed": [1]})", "Bad value for preference \"course_speed\""},
             {R"({"course_speed": {"": 1}})", "Bad value for preference \"course_speed\""},
             {R"({"collapsed": {"c1": "s1"}})", "Bad value for preference \"collapsed\""},
             {R"({"collapsed": {"c1": [1]}})", "Bad value for preference \"collapsed\""},
             {R"({"speed": 1.75, "volume": 7})", "Bad value for preference \"volume\""},
             {"[1]", "Preferences are sent as a JSON object"},
             {"not json", "Preferences are sent as a JSON object"},
         }) {
        auto answer = post_raw("/api/prefs", body);
        EXPECT_EQ(answer.status, 400) << body;
        EXPECT_EQ(answer.error(), error) << body;
    }
    // The same valid body sent as text/plain is refused.
    EXPECT_EQ(post_raw("/api/prefs", R"({"speed": 2})", "text/plain").status, 400) << "only a JSON body is read";
    EXPECT_EQ(prefs(), before) << "a refused request stores none of its values";
}

// Starts the service of this process on a port of its own and returns the port.
int start_service() {
    // Runs init_db in this fresh process before the server thread can reach the store.
    store::init_db();
    int port = 0;
    while (port == 0 || port == 8086) port = free_port();
    // The server runs on a detached thread for the rest of this process. A false wait_ready
    // records a failure but still returns the port, so the later requests fail visibly.
    std::thread([port] { app::service::run_server(port); }).detach();
    if (!app::shell::wait_ready(port, 20)) ADD_FAILURE() << "service did not start";
    return port;
}

TEST(Prefs, KeptAcrossARestartOnAnotherPort) {
    // Both runs are fresh copies of this program on one data directory; the copies inherit its
    // name through the environment.
    static const TempDir* parent_data = nullptr;
    // Only a process that finds the variable unset creates the directory. The fresh copies see the
    // variable and reuse that directory, so both runs share one store.
    if (!std::getenv("DZ_TEST_PREFS_DATA")) {
        parent_data = new TempDir;
        ::setenv("DZ_TEST_PREFS_DATA", parent_data->str().c_str(), 1);
    }
    const fs::path data = std::getenv("DZ_TEST_PREFS_DATA");
    const json saved = {{"speed", 1.75}, {"volume", 0.4}, {"muted", true}, {"captions", false},
                        {"course_speed", {{"c1", 0.5}}}, {"collapsed", {{"c1", {"s1"}}}}};
    in_fresh_process([&] {
        ::setenv("DRAVIK_ZUDEV_DATA", data.c_str(), 1);
        const int port = start_service();
        httplib::Client c("127.0.0.1", port);
        auto answer = c.Post("/api/prefs", saved.dump(), "application/json");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        // The first run leaves its port in the shared directory so the second run can show that it
        // listened on another port.
        write_file(data / "first-port", std::to_string(port));
    });
    in_fresh_process([&] {
        ::setenv("DRAVIK_ZUDEV_DATA", data.c_str(), 1);
        int port = start_service();
        EXPECT_NE(std::to_string(port), read_file(data / "first-port"));
        httplib::Client c("127.0.0.1", port);
        auto answer = c.Get("/api/prefs");
        ASSERT_TRUE(answer);
        EXPECT_EQ(json::parse(answer->body).value("prefs", json()), saved);
    });
    // In a process that found the variable already set, parent_data is still null and this delete
    // does nothing.
    delete parent_data;
    parent_data = nullptr;
    ::unsetenv("DZ_TEST_PREFS_DATA");
}

}  // namespace
