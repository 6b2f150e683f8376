// Random and malformed requests on every route, for a bounded time: the service never falls
// over, never answers JSON that does not parse, never stores a value that is not finite, and a
// refused request changes nothing.
#include <chrono>
#include <iostream>
#include <cmath>
#include <limits>
#include <random>

#include "service/service_fixture.hpp"
#include "store/db.hpp"

namespace {

using namespace dz::test;
using Rng = std::mt19937_64;

// Every row of the library as text. Durations are left out: the background prober writes them
// whenever it has measured a video, whatever request is being answered.
std::string library_snapshot() {
    // Rows come in id order and each column is written as name=value, with NULL kept apart from
    // text. Two snapshots of the same data are therefore equal strings.
    std::string out;
    store::Operation op;
    for (const char* table : {"courses", "sections", "lessons", "notes"}) {
        auto rows = op.prepare(std::string("SELECT * FROM ") + table + " ORDER BY id");
        while (rows.step()) {
            out += table;
            for (int i = 0; i < rows.column_count(); ++i) {
                const std::string column = rows.column_name(i);
                if (column == "duration") continue;
                out += "|" + column + "=" + (rows.is_null(column) ? "NULL" : rows.text(column));
            }
            out += "\n";
        }
    }
    return out;
}

// Positions and note times as stored must be finite numbers (or, for note times, null).
void expect_finite_numbers(const std::string& context) {
    // An ASSERT here returns only from this function. The caller's HasFatalFailure check is what
    // ends the test.
    store::Operation op;
    auto positions = op.prepare("SELECT position FROM lessons");
    while (positions.step())
        ASSERT_TRUE(positions.is_null("position") || std::isfinite(positions.real("position"))) << context;
    auto times = op.prepare("SELECT t FROM notes");
    while (times.step()) ASSERT_TRUE(times.is_null("t") || std::isfinite(times.real("t"))) << context;
}

struct Route {
    const char* method;
    std::string path;  // "{course}", "{lesson}", "{section}", "{note}" stand for an id
};

// Built once and covers every route the fuzz loop picks from. Each path holds at most one id
// marker.
const std::vector<Route>& routes() {
    static const std::vector<Route> all{
        {"GET", "/api/courses"},
        {"POST", "/api/courses"},
        {"POST", "/api/pick-folder"},
        {"POST", "/api/pick-videos"},
        {"GET", "/api/course/{course}"},
        {"POST", "/api/course/{course}"},
        {"POST", "/api/course/{course}/rescan"},
        {"POST", "/api/course/{course}/delete"},
        {"GET", "/api/course/{course}/folder-status"},
        {"POST", "/api/course/{course}/order-lessons"},
        {"POST", "/api/course/{course}/order-sections"},
        {"POST", "/api/course/{course}/section"},
        {"POST", "/api/course/{course}/add-videos"},
        {"POST", "/api/section/{section}/rename"},
        {"POST", "/api/section/{section}/remove"},
        {"POST", "/api/section/{section}/restore"},
        {"POST", "/api/lesson/{lesson}/rename"},
        {"POST", "/api/lesson/{lesson}/remove"},
        {"POST", "/api/lesson/{lesson}/restore"},
        {"GET", "/api/lesson/{lesson}"},
        {"POST", "/api/lesson/{lesson}/position"},
        {"POST", "/api/lesson/{lesson}/complete"},
        {"POST", "/api/lesson/{lesson}/reveal"},
        {"POST", "/api/lesson/{lesson}/open"},
        {"POST", "/api/lesson/{lesson}/notes"},
        {"POST", "/api/note/{note}"},
        {"POST", "/api/note/{note}/delete"},
    };
    return all;
}

// Every choice comes from one engine seeded in the constructor, so the traced seed reproduces the
// same sequence of draws from the same store state.
class Fuzz {
public:
    Fuzz(std::uint64_t seed, const fs::path& folder, const fs::path& outside) : rng_(seed), folder_(folder) {
        // The texts include numeric-looking strings, odd whitespace, a 6000-character string, and
        // real files both inside and outside the course folder. Path-taking routes therefore meet
        // existing files as well as nonsense.
        texts_ = {"", " ", "  \u3000 ", "0", "false", "nan", "NaN", "-inf", "Infinity", "1e999", " 12.5 ", "abc",
                  "\u2028", "\U0001D11E\U0001D11E", std::string(6000, 'x'), folder.string(),
                  "\"" + folder.string() + "\"", "~", "~/nowhere", "/", "..", (outside / "extra.mp4").string(),
                  (outside / "sheet.pdf").string(), (folder / "A" / "One.mp4").string()};
    }

    std::string random_id(const std::vector<std::string>& known) {
        // Cases 0 to 4 give fixed odd ids. The three default draws out of eight use a known id,
        // falling back to "none" when the table is empty.
        switch (pick(8)) {
            case 0: return "0123456789abcdef0123456789abcdef";
            case 1: return "%FF%FE";
            case 2: return "..%2F..";
            case 3: return "%00x";
            case 4: return std::string(3000, 'a');
            default: return known.empty() ? "none" : known[pick(known.size())];
        }
    }

    json value(int depth = 0) {
        // Past depth 3 only cases 0 to 5 can be drawn (null, bool, small int, double, text). This
        // stops lists and objects from nesting further.
        switch (pick(depth > 3 ? 6 : 9)) {
            case 0: return nullptr;
            case 1: return pick(2) == 1;
            // Small integers from -3 to 3.
            case 2: return static_cast<int>(pick(7)) - 3;
            case 3: {
                // Includes negative zero, values near the double limit and a subnormal.
                const double numbers[] = {0.5, -0.0, 1e308, -1e308, 123456789012345.0, 4e-320, -7.25};
                return numbers[pick(7)];
            }
            case 4:
            case 5: return texts_[pick(texts_.size())];
            case 6: {
                json list = json::array();
                for (std::size_t i = pick(5); i > 0; --i) list.push_back(value(depth + 1));
                return list;
            }
            case 7: return object(depth + 1);
            // Reached only by case 8, below depth 4.
            default: return std::numeric_limits<std::int64_t>::min();
        }
    }

    json object(int depth = 0) {
        static const char* fields[] = {"path",  "title", "notes", "archived", "position", "completed", "body",
                                       "t",     "ids",   "paths", "section_id", "parent_id", "other"};
        json out = json::object();
        // Zero to four draws. A repeated field name overwrites the earlier one, so objects can
        // have fewer keys than draws.
        for (std::size_t i = pick(5); i > 0; --i) out[fields[pick(std::size(fields))]] = value(depth);
        return out;
    }

    // A body and its content type.
    std::pair<std::string, std::string> body() {
        const char* json_type = "application/json";
        // Six of the fourteen outcomes (8 to 13) are an ordinary random object sent as JSON. The
        // rest are malformed or unusual bodies.
        switch (pick(14)) {
            case 0: return {"", json_type};
            case 1: return {object().dump(), "text/plain"};
            case 2: return {object().dump(), "application/vnd.dz+json; charset=utf-8"};
            case 3: {
                std::string raw;
                // Up to 63 random bytes labelled as JSON.
                for (std::size_t i = pick(64); i > 0; --i) raw.push_back(static_cast<char>(pick(256)));
                return {raw, json_type};
            }
            case 4: return {"{\"body\": \"\xff\xfe bad\", \"title\": \"\xc3\x28\"}", json_type};
            case 5: {
                const std::size_t depth = 5000 + pick(10000);
                // Nesting 5000 to 14999 levels deep.
                return {"{\"ids\": " + std::string(depth, '[') + std::string(depth, ']') + "}", json_type};
            }
            case 6: {
                const char* odd[] = {"[1]", "\"text\"", "5", "true", "NaN", "{\"position\": NaN}",
                                     "{\"position\": 1e999}", "{\"t\": -1e999, \"body\": \"x\"}", "{\"ids\": [1,",
                                     "[]", "0", "null", "{\"body\": \"\\ud800\"}"};
                return {odd[pick(std::size(odd))], json_type};
            }
            // Very long body and title values.
            case 7: return {json{{"body", std::string(200000, 'n')}, {"title", std::string(1 << 16, 't')}}.dump(), json_type};
            default: return {object().dump(), json_type};
        }
    }

    // Uniform over 0 to n-1. Every caller passes an n of at least 1.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

private:
    Rng rng_;
    fs::path folder_;
    std::vector<std::string> texts_;
};

std::vector<std::string> column_values(const char* sql) {
    std::vector<std::string> out;
    store::Operation op;
    auto rows = op.prepare(sql);
    while (rows.step()) out.push_back(rows.text("id"));
    return out;
}

TEST(Robustness, RandomAndMalformedRequests) {
    service_port();
    fresh_store();
    FakeOpener opener;
    TempDir dir, outside;
    const fs::path folder = dir / "Course";
    video_at(folder / "A" / "One.mp4");
    video_at(folder / "A" / "Two.mp4");
    video_at(folder / "Three.mp4");
    write_file(folder / "A" / "sheet.pdf");
    video_at(outside / "extra.mp4");
    write_file(outside / "sheet.pdf");

    // A fresh seed each run. SCOPED_TRACE prints it with any failure so the run can be replayed.
    const std::uint64_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    Fuzz fuzz(seed, folder, outside.path());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    int requests = 0;
    // Stops after 4000 requests or 25 seconds, whichever comes first.
    for (; requests < 4000 && std::chrono::steady_clock::now() < deadline; ++requests) {
        // Adds the course again whenever a delete has removed every course, so id routes keep
        // having real ids to hit.
        if (column_values("SELECT id FROM courses").empty()) add_course(folder.string());
        const auto& route = routes()[fuzz.pick(routes().size())];
        std::string path = route.path;
        for (auto [marker, table] : std::initializer_list<std::pair<std::string, const char*>>{
                 {"{course}", "SELECT id FROM courses"},
                 {"{lesson}", "SELECT id FROM lessons"},
                 {"{section}", "SELECT id FROM sections"},
                 {"{note}", "SELECT id FROM notes"}})
            if (auto at = path.find(marker); at != std::string::npos)
                path.replace(at, marker.size(), fuzz.random_id(column_values(table)));
        // One request in four gets a query string, split evenly between the two.
        if (fuzz.pick(4) == 0) path += fuzz.pick(2) ? "?hidden=1" : "?view=archived";

        const std::string before = library_snapshot();
        Answer answer;
        std::string sent;
        if (std::string(route.method) == "GET") {
            answer = get(path);
        } else {
            auto [body, type] = fuzz.body();
            sent = body.substr(0, 200);
            answer = post_raw(path, body, type);
        }
        const std::string context = std::string(route.method) + " " + path.substr(0, 120) + " " + sent;
        // Status -1 means no answer came back at all.
        if (answer.status == -1) {
            // A large body sent to a path of no route is answered before it is read, and the
            // connection closes under the sender; the service must still be there.
            ASSERT_EQ(get("/api/courses").status, 200) << "the service fell over: " << context;
            EXPECT_EQ(library_snapshot(), before) << context;
            continue;
        }
        // Any status other than these four fails the check.
        EXPECT_TRUE(answer.status == 200 || answer.status == 400 || answer.status == 404 || answer.status == 500)
            << answer.status << " " << context;
        // rfind at position 0 is a prefix test, so a content type with parameters after
        // "application/json" also counts.
        if (answer.content_type.rfind("application/json", 0) == 0) {
            EXPECT_FALSE(answer.body().is_discarded()) << "invalid JSON for " << context;
        }
        if (answer.status == 400) {
            EXPECT_FALSE(answer.error().empty()) << context;
        }
        // Only a 200 may change data. A 404 or 500 must leave the library as it was, just like a
        // 400.
        if (answer.status != 200) {
            EXPECT_EQ(library_snapshot(), before) << answer.status << " changed data: " << context;
        }
        expect_finite_numbers(context);
        // Stops at the first fatal failure, such as a dead service or a non-finite stored number.
        if (HasFatalFailure()) return;
    }
    // Checks that the time budget still allowed a meaningful number of requests.
    EXPECT_GT(requests, 100);
    std::cout << requests << " requests\n";
    // The service still answers normally afterwards.
    EXPECT_EQ(get("/api/courses").status, 200);
}

}  // namespace
