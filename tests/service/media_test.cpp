/*
 * Checks how lesson files are served over HTTP at /media/video/<lesson id>: whole files with
 * validators, byte ranges, conditional requests, which stored paths may be handed out, and that
 * store changes made between requests alter the next answer. Every LessonFiles test starts from
 * SetUp, which writes a known 1000-byte video into a temporary course folder and registers a
 * course and one lesson for it. The tests request that lesson through the service and compare
 * bodies with the known content. safe_lesson_file is also called directly to check the path it
 * resolves.
 */
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "app/service/lesson_files.hpp"
#include "common/paths.hpp"
#include "media/durations.hpp"
#include "media/thumbnails.hpp"
#include "media/tools.hpp"
#include "store/db.hpp"
#include "store/measured_durations.hpp"
#include "store/store.hpp"
#include "support/fresh_process.hpp"
#include "support/lesson_rows.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dz::test::rows;
using app::service::safe_lesson_file;
using common::Os;
using media::ensure_thumb;

// ---- Lesson files ----

class LessonFiles : public ::testing::Test {
protected:
    // Runs before every test in this fixture, so each test gets a fresh store holding one course
    // and one lesson for "01 a.mp4".
    void SetUp() override {
        fresh_store_with_service();
        content.resize(1000);
        // A repeating alphabet, so a range taken from the wrong offset usually differs from the
        // expected substring; byte 100, for instance, is 'w' (100 % 26 = 22).
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
        dz::test::write_file(root / "01 a.mp4", content);
        course = add_course(root.string());
        lesson = add_lesson(course, "01 a.mp4");
    }
    dz::test::TempDir dir;
    // Built from dir, so it must stay declared after dir: members are constructed in declaration
    // order.
    fs::path root = dir / "course";
    std::string content, course, lesson;
};

TEST_F(LessonFiles, WholeFileWithValidators) {
    auto res = dz::test::client().Get("/media/video/" + lesson);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, content);
    EXPECT_EQ(res->get_header_value("Content-Type"), "video/mp4");
    EXPECT_EQ(res->get_header_value("Accept-Ranges"), "bytes");
    EXPECT_FALSE(res->get_header_value("ETag").empty());
    EXPECT_FALSE(res->get_header_value("Last-Modified").empty());
}

// Each case pairs a Range header with the expected status, the slice of content and the
// Content-Range value; first and count matter only for 206 answers.
TEST_F(LessonFiles, ByteRanges) {
    struct Case {
        const char* range;
        int status;
        std::size_t first, count;
        const char* content_range;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"bytes=100-199", 206, 100, 100, "bytes 100-199/1000"},
             {"bytes=-100", 206, 900, 100, "bytes 900-999/1000"},
             {"bytes=950-", 206, 950, 50, "bytes 950-999/1000"},
             {"bytes=990-5000", 206, 990, 10, "bytes 990-999/1000"},
             {"bytes=0-0", 206, 0, 1, "bytes 0-0/1000"},
             {"bytes=1000-", 416, 0, 0, "bytes */1000"},
             {"bytes=5000-6000", 416, 0, 0, "bytes */1000"},
         }) {
        auto res = dz::test::client().Get("/media/video/" + lesson, {{"Range", c.range}});
        ASSERT_TRUE(res) << c.range;
        EXPECT_EQ(res->status, c.status) << c.range;
        EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range) << c.range;
        // A 416 answer carries no slice of the file, so only 206 bodies are compared.
        if (c.status == 206) {
            EXPECT_EQ(res->body, content.substr(c.first, c.count)) << c.range;
        }
    }
}

TEST_F(LessonFiles, ConditionalRequests) {
    auto http = dz::test::client();
    // The validators are taken from a partial answer; the cases below expect them to match
    // full-file requests as well.
    auto first = http.Get("/media/video/" + lesson, {{"Range", "bytes=100-199"}});
    ASSERT_TRUE(first);
    const auto etag = first->get_header_value("ETag");
    const auto modified = first->get_header_value("Last-Modified");
    // An HTTP date, in English whatever the locale.
    EXPECT_TRUE(std::regex_match(modified, std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                                                      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                                      "[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT")))
        << modified;
    struct Case {
        httplib::Headers headers;
        int status;
    };
    // A far-future If-Modified-Since still counts as not modified; the epoch date and an
    // unparsable one both give the full file.
    for (const auto& c : std::vector<Case>{
             {{{"If-None-Match", etag}}, 304},
             {{{"If-None-Match", etag}, {"Range", "bytes=100-199"}}, 304},
             {{{"If-Modified-Since", modified}}, 304},
             {{{"If-Modified-Since", "Fri, 31 Dec 9999 23:59:59 GMT"}}, 304},
             {{{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200},
             {{{"If-Modified-Since", "yesterday"}}, 200},
             {{{"If-None-Match", "\"something-else\""}}, 200},
             // If-Range: the range holds only while the client's copy is current.
             {{{"If-Range", etag}, {"Range", "bytes=100-199"}}, 206},
             {{{"If-Range", modified}, {"Range", "bytes=100-199"}}, 206},
             {{{"If-Range", "\"stale\""}, {"Range", "bytes=100-199"}}, 200},
         }) {
        auto res = http.Get("/media/video/" + lesson, c.headers);
        ASSERT_TRUE(res);
        // Only the first header in the map's order is logged, enough to tell the failing case
        // apart.
        EXPECT_EQ(res->status, c.status) << c.headers.begin()->first << ": " << c.headers.begin()->second;
        if (c.status == 304) {
            EXPECT_TRUE(res->body.empty());
        }
        if (c.status == 200) {
            EXPECT_EQ(res->body, content);
        }
    }
    // A changed file no longer matches the old validators.
    dz::test::write_file(root / "01 a.mp4", content + "more");
    auto changed = http.Get("/media/video/" + lesson, {{"If-None-Match", etag}});
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, 200);
}

TEST_F(LessonFiles, WhichFilesMayBeHandedOut) {
    // Outside the course folder: a video reached by a link inside it, one reached by "..",
    // and one whose ".." path turns back inside through a link.
    dz::test::write_file(dir / "outside" / "linked.mp4", "linked target");
    dz::test::write_file(dir / "outside" / "secret.mp4", "secret");
    dz::test::write_file(dir / "outside" / "added.mp4", "added by hand");
    dz::test::write_file(root / "guide.pdf", "%PDF guide");
    // The link lies inside the course folder but its target lies outside it.
    fs::create_symlink(dir / "outside" / "linked.mp4", root / "02 linked.mp4");
    // dir/alias points back at root, so "../alias/01 a.mp4" from root ends at root/01 a.mp4.
    fs::create_symlink(root, dir / "alias");
    const auto linked = add_lesson(course, "02 linked.mp4");
    const auto climbing = add_lesson(course, "../outside/secret.mp4");
    const auto back_inside = add_lesson(course, "../alias/01 a.mp4");
    // A manual lesson carries an absolute path outside the course folder, and that path is served.
    const auto manual = add_lesson(course, "added.mp4",
                                   {.manual = 1, .abs_override = (dir / "outside" / "added.mp4").string()});
    const auto resource = add_lesson(course, "guide.pdf", {.kind = "resource"});
    const auto missing = add_lesson(course, "03 missing.mp4");
    // A random course id with no course row behind it.
    const auto orphan = add_lesson(store::uid(), "01 a.mp4");

    struct Case {
        std::string name, id;
        int status;
        std::string body, type;
    };
    for (const auto& c : std::vector<Case>{
             {"link inside pointing outside", linked, 200, "linked target", "video/mp4"},
             {"climbing out through ..", climbing, 404, "", ""},
             {".. leading back inside", back_inside, 200, content, "video/mp4"},
             {"manual file anywhere", manual, 200, "added by hand", "video/mp4"},
             {"resource", resource, 200, "%PDF guide", "application/pdf"},
             {"missing file", missing, 404, "", ""},
             {"course row gone", orphan, 404, "", ""},
             {"no such lesson", store::uid(), 404, "", ""},
         }) {
        auto res = dz::test::client().Get("/media/video/" + c.id);
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, c.status) << c.name;
        if (c.status == 200) {
            EXPECT_EQ(res->body, c.body) << c.name;
            EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.name;
        } else {
            // Failures must not answer with a JSON error body.
            EXPECT_NE(res->get_header_value("Content-Type"), "application/json") << c.name;
        }
    }
    // The resolved path keeps the link inside the course folder and does not replace it with its
    // target.
    EXPECT_EQ(safe_lesson_file(linked), (root / "02 linked.mp4").string());

    // The hand-added file is served only while it exists.
    fs::remove(dir / "outside" / "added.mp4");
    auto res = dz::test::client().Get("/media/video/" + manual);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
}

// The file behind a lesson is looked up afresh for every request: a re-scan that matched the
// lesson to a moved file (a folder whose name changed only in case, under Windows' rules), and a
// removed course, change the next answer on the same kept-alive connection.
TEST_F(LessonFiles, StoreWritesBetweenRequestsChangeTheFileServed) {
    // Builds one section and one video lesson under the given folder, matching what a scan would
    // return.
    auto scanned = [](const std::string& folder) {
        scanner::ScannedSection section{.tmp = 1, .title = "Intro", .rel_path = folder, .sort_order = 1};
        scanner::ScannedLesson file{.section_tmp = 1, .raw_name = "a.mp4", .title = "A",
                                    .rel_path = folder + "/a.mp4", .kind = "video", .ext = ".mp4", .sort_order = 1};
        return std::pair{std::vector{section}, std::vector{file}};
    };
    dz::test::write_file(root / "Intro" / "a.mp4", "before the move");
    // Both folders exist side by side, so the body returned shows which of the two paths is being
    // served.
    dz::test::write_file(root / "INTRO" / "a.mp4", "after the move");
    const auto [sections, lessons] = scanned("Intro");
    const std::string moved_course = store::create_course("Moves", root.string(), sections, lessons);
    const std::string id = store::get_course_tree(moved_course).sections.at(0).lessons.at(0).id;

    // A dedicated client with keep-alive, so all three requests can share one connection.
    httplib::Client http("127.0.0.1", dz::test::service_port());
    http.set_keep_alive(true);
    // Bytes 0-5 are six bytes, the word "before".
    auto before = http.Get("/media/video/" + id, {{"Range", "bytes=0-5"}});
    ASSERT_TRUE(before);
    EXPECT_EQ(before->body, "before");

    const auto [new_sections, new_lessons] = scanned("INTRO");
    ASSERT_TRUE(store::rescan_course(moved_course, new_sections, new_lessons, Os::Windows));
    auto after = http.Get("/media/video/" + id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
    EXPECT_EQ(after->body, "after the move");

    // After the course is deleted, the same lesson id must give 404.
    ASSERT_TRUE(store::delete_course(moved_course));
    auto gone = http.Get("/media/video/" + id);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404);
}

TEST_F(LessonFiles, FolderIsNoFile) {
    fs::create_directories(root / "part");
    // A directory under the lesson's path yields no file.
    EXPECT_FALSE(safe_lesson_file(add_lesson(course, "part")));
}

}  // namespace
