/*
 * Tests the link import: the helpers that turn the downloader's progress lines into reports and
 * percents, the shared job table with its merge and pruning rules, the HTTP routes that start a
 * download job and poll it, and the queue that runs at most two downloads at once. The HTTP tests
 * put a fake downloader first on PATH and point it at a log file, so each run's argument list can
 * be read back as one JSON array per line. The links sent are JSON objects that the fake reads to
 * script its entries, failures, pauses and crashes. LibraryHome moves HOME to a temporary folder,
 * so new courses land in its library folder. Jobs run in the background, so tests poll until the
 * status reaches done or error.
 */
#include "app/service/link_import.hpp"

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "library_home.hpp"
#include "store/store.hpp"
#include "support/support.hpp"

namespace dz::test {
namespace {

using app::service::DownloadJob;
using app::service::JobTable;
using nlohmann::json;

// ---- Progress reports ----

TEST(ProgressPercent, RoundsHalvesToEvenAndIsNotCapped) {
    struct Case {
        std::optional<double> downloaded, total, estimate;
        std::int64_t percent;
    };
    // Percent is downloaded over total, or over the estimate when total is missing or 0, rounded
    // half to even with no cap: 1 of 8 is 12.5 and gives 12, 3 of 8 is 37.5 and gives 38, and 300
    // of 100 gives 300. Missing bytes or no usable total give 0.
    for (const auto& c : std::initializer_list<Case>{
             {5'000'000, 10'000'000, std::nullopt, 50},
             {1, 8, std::nullopt, 12},   // 12.5
             {3, 8, std::nullopt, 38},   // 37.5
             {1, std::nullopt, 8, 12},   // the estimate stands in for a missing total
             {1, 0, 8, 12},              // and for a total of 0
             {300, std::nullopt, 100, 300},
             {std::nullopt, 100, std::nullopt, 0},
             {50, std::nullopt, std::nullopt, 0},
             {50, 0, 0, 0},
         }) {
        // The report's fields are state, two members left empty, then downloaded, total and
        // estimate.
        app::service::ProgressReport report{"downloading", {}, {}, c.downloaded, c.total, c.estimate};
        EXPECT_EQ(app::service::progress_percent(report), c.percent)
            << c.downloaded.value_or(-1) << " of " << c.total.value_or(-1) << " ~" << c.estimate.value_or(-1);
    }
}

TEST(ParseProgressLine, ReadsTheTemplatesFields) {
    // After the marker come the state, downloaded, total, estimate and playlist count, then a
    // quoted title with JSON-style escapes; a bare NA marks a missing value.
    auto full = app::service::parse_progress_line("dz-progress downloading 1024 4096 NA 3 \"Caf\\u00e9 \\\"live\\\" 1\"");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->state, "downloading");
    EXPECT_EQ(full->downloaded_bytes, 1024);
    EXPECT_EQ(full->total_bytes, 4096);
    EXPECT_EQ(full->total_bytes_estimate, std::nullopt);
    EXPECT_EQ(full->playlist_count, 3);
    EXPECT_EQ(full->title, "Caf\u00e9 \"live\" 1");

    auto bare = app::service::parse_progress_line("dz-progress finished 10 NA 12.5 NA NA");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->state, "finished");
    EXPECT_EQ(bare->total_bytes_estimate, 12.5);
    EXPECT_EQ(bare->playlist_count, std::nullopt);
    EXPECT_EQ(bare->title, std::nullopt);
    // A title that reads "NA" comes in quotes; only the bare NA means there is none.
    auto named_na = app::service::parse_progress_line("dz-progress downloading 1 2 NA NA \"NA\"");
    ASSERT_TRUE(named_na);
    EXPECT_EQ(named_na->title, "NA");

    // A line without the dz-progress marker, and an empty line, give no report.
    EXPECT_FALSE(app::service::parse_progress_line("[download] 50% of 1MiB"));
    EXPECT_FALSE(app::service::parse_progress_line(""));
}

// ---- The job table ----

TEST(JobTable, MergesGivenMembersOnly) {
    JobTable table;
    // An empty optional given on purpose is stored and shown as null, while a member left out does
    // not appear at all.
    table.set("j", {.status = "starting", .done = 0, .total = 0, .current = std::optional<std::string>{}});
    EXPECT_EQ(json(*table.get("j")), json({{"status", "starting"}, {"done", 0}, {"total", 0}, {"current", nullptr}}));
    // Each set overwrites only the members it names, so done, total and current survive the later
    // sets.
    table.set("j", {.status = "downloading", .current = "Intro", .file_pct = 40});
    table.set("j", {.status = "done", .course_id = "c1"});
    EXPECT_EQ(json(*table.get("j")), json({{"status", "done"},
                                           {"done", 0},
                                           {"total", 0},
                                           {"current", "Intro"},
                                           {"file_pct", 40},
                                           {"course_id", "c1"}}));
    table.set("fresh", {.error = "x"});  // an unknown id is entered with only what was given
    EXPECT_EQ(json(*table.get("fresh")), json({{"error", "x"}}));
    EXPECT_FALSE(table.get("never"));
}

// The limit is 100: once a set leaves more entries, the oldest (size minus 100) are looked at and
// the finished ones among them, done or error, are removed, while unfinished ones never are.
TEST(JobTable, PrunesOnlyFinishedJobsAmongTheOldestPastTheLimit) {
    JobTable table;
    auto id = [](int i) { return "job" + std::to_string(i); };
    for (int i = 0; i < 102; ++i) table.set(id(i), {.status = "starting"});
    EXPECT_EQ(table.size(), 102u) << "unfinished jobs are never pruned";

    // 102 entries: the two oldest are looked at. job1 finishes among them and goes at once.
    table.set(id(1), {.status = "done"});
    EXPECT_FALSE(table.get(id(1)));
    EXPECT_EQ(table.size(), 101u);
    // job50 is not among the oldest (101 - 100 = 1) and stays, finished or not.
    table.set(id(50), {.status = "error", .error = "x"});
    EXPECT_TRUE(table.get(id(50)));
    table.set(id(0), {.status = "error", .error = "x"});
    EXPECT_FALSE(table.get(id(0)));
    EXPECT_EQ(table.size(), 100u);
    // At the limit nothing more goes; one new entry makes the oldest finished one go.
    EXPECT_TRUE(table.get(id(50)));
    table.set(id(2), {.status = "done"});
    EXPECT_TRUE(table.get(id(2)));
    table.set("newest", {.status = "starting"});
    // The new entry makes 101, so one oldest entry is looked at; job0 and job1 are gone, so it is
    // the finished job2, which goes.
    EXPECT_FALSE(table.get(id(2)));
    EXPECT_EQ(table.size(), 100u);
}

// ---- Jobs over HTTP, with the fake downloader first on PATH ----

const std::string FAKE_DIR = std::string(DZ_SOURCE_DIR) + "/tests/fixtures/fake-yt-dlp";

// The members depend on their order: home must exist before log_ reads it, and PATH puts the fake
// folder ahead of the old PATH, or /usr/bin:/bin when PATH is unset.
class LinkImport : public ::testing::Test {
protected:
    void SetUp() override {
        service_port();
        fresh_store();
    }

    // Checks the status, printing the body on failure, and parses without throwing: bad JSON gives
    // a discarded value and a failed connection an empty one.
    static json post(const json& body, int expected_status) {
        auto result = client().Post("/api/youtube", body.dump(), "application/json");
        EXPECT_TRUE(result);
        if (!result) return {};
        EXPECT_EQ(result->status, expected_status) << result->body;
        return json::parse(result->body, nullptr, false);
    }

    // value gives "" when the answer has no job id.
    static std::string start(const json& body) { return post(body, 200).value("job", ""); }

    static json poll(const std::string& jid) {
        auto result = client().Get("/api/youtube/" + jid);
        if (!result) return {};
        json answer = json::parse(result->body, nullptr, false);
        // The HTTP status goes into the parsed answer, so a test can compare the whole answer,
        // status included, in one check.
        answer["http_status"] = result->status;
        return answer;
    }

    // Polls every 20 ms for up to 60 seconds; on timeout it records a failure but still returns
    // the last answer, so the caller's checks show it.
    static json poll_until(const std::string& jid, const std::function<bool(const json&)>& wanted) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        json answer;
        while (std::chrono::steady_clock::now() < deadline) {
            answer = poll(jid);
            if (wanted(answer)) return answer;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "job never got there; last answer " << answer;
        return answer;
    }

    static json wait_finished(const std::string& jid) {
        return poll_until(jid, [](const json& job) {
            return job.value("status", "") == "done" || job.value("status", "") == "error";
        });
    }

    // Every run of the downloader, as its argument lists.
    std::vector<std::vector<std::string>> runs() const {
        std::vector<std::vector<std::string>> all;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) all.push_back(json::parse(line));
        return all;
    }

    static std::vector<std::string> links_of(const std::vector<std::string>& argv) {
        // Links are whatever follows "--" in the argument list; without it there are none.
        auto dashes = std::find(argv.begin(), argv.end(), "--");
        return dashes == argv.end() ? std::vector<std::string>{} : std::vector<std::string>(dashes + 1, argv.end());
    }

    LibraryHome home;
    const fs::path log_ = home.home / "yt-dlp-runs.log";
    ScopedEnv path_{"PATH", FAKE_DIR + ":" + common::env("PATH").value_or("/usr/bin:/bin")};
    ScopedEnv log_env_{"DZ_FAKE_YTDLP_LOG", log_.string()};
};

TEST_F(LinkImport, PlaylistBecomesACourseNamedAfterThePlaylist) {
    const json playlist = {{"title", "  Rust Basics "},
                           {"entries",
                            {{{"title", "Intro"}, {"size", 1000}},
                             {{"title", "Gone"}, {"fail", true}},
                             {{"title", "Ownership and borrowing"}, {"size", 3000}}}}};
    // With no name given, the first link is looked up for a title, which is why the log holds two
    // runs.
    const std::string jid = start({{"urls", {playlist.dump()}}});
    const json job = wait_finished(jid);
    ASSERT_EQ(job["status"], "done") << job;
    // The failing middle entry leaves 2 done out of 3, and no file for it.
    EXPECT_EQ(job["done"], 2);
    EXPECT_EQ(job["total"], 3);
    // Once done, current holds the last item and file_pct is 100.
    EXPECT_EQ(job["current"], "Ownership and borrowing");
    EXPECT_EQ(job["file_pct"], 100);
    EXPECT_FALSE(job.contains("error"));

    auto course = store::get_course(job["course_id"]);
    ASSERT_TRUE(course);
    const fs::path folder = home.library() / "Rust Basics";
    EXPECT_EQ(course->title, "Rust Basics");
    // The playlist title is trimmed, and that trimmed text names both the course and its folder.
    EXPECT_EQ(course->root_path, folder.string());
    EXPECT_EQ(course->video_total, 2);
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.insert(entry.path().filename().string());
    EXPECT_EQ(files, (std::set<std::string>{"001 - Intro.mp4", "002 - Ownership_and_borrowing.mp4"}));

    // One look-up of the first link, then one download run with every setting.
    const auto all = runs();
    ASSERT_EQ(all.size(), 2u);
    for (const char* flag : {"--flat-playlist", "--dump-single-json", "--quiet", "--no-warnings"})
        EXPECT_NE(std::find(all[0].begin(), all[0].end(), flag), all[0].end()) << flag;
    const auto& download = all[1];
    auto value_of = [&](const std::string& option) {
        auto at = std::find(download.begin(), download.end(), option);
        return at == download.end() || at + 1 == download.end() ? std::string("(missing)") : *(at + 1);
    };
    EXPECT_EQ(value_of("--paths"), folder.string());
    EXPECT_EQ(value_of("--output"), "%(autonumber)03d - %(title).80B.%(ext)s");
    EXPECT_EQ(value_of("--format"), "best[ext=mp4][vcodec!=none][acodec!=none]/best");
    // The link is passed on exactly as sent.
    EXPECT_EQ(links_of(download), std::vector<std::string>{playlist.dump()});
}

TEST_F(LinkImport, StatusMovesFromStartingThroughDownloadingToDone) {
    const fs::path go = home.home / "go", resume = home.home / "resume";
    std::string long_title;
    for (int i = 0; i < 100; ++i) long_title += "\u00e9";
    // The downloader waits at `go` before its first report and at `resume` after it.
    const json link = {
        {"pause", go.string()},
        {"entries", {{{"title", long_title}, {"size", 8}, {"reports", {1}}, {"pause", resume.string()}}}}};
    const std::string jid = start({{"urls", {link.dump()}}, {"name", "Watching"}});

    // Before go exists, the job sits at starting with zero counts and a null current.
    EXPECT_EQ(poll(jid), json({{"status", "starting"}, {"done", 0}, {"total", 0}, {"current", nullptr}, {"http_status", 200}}));
    write_file(go);
    const json downloading = poll_until(jid, [](const json& job) { return job.value("status", "") == "downloading"; });
    EXPECT_EQ(downloading["file_pct"], 12);                              // 1 of 8 bytes, 12.5 halves to even
    EXPECT_EQ(downloading["current"], long_title.substr(0, 80 * 2));     // 80 code points of two bytes
    // total comes from the report's playlist count.
    EXPECT_EQ(downloading["total"], 1);
    EXPECT_EQ(downloading["done"], 0);
    write_file(resume);

    const json job = wait_finished(jid);
    ASSERT_EQ(job["status"], "done") << job;
    EXPECT_EQ(job["done"], 1);
    EXPECT_EQ(job["file_pct"], 12) << "the finished report keeps the last percent";
    EXPECT_EQ(job["current"], downloading["current"]);
    // A given name is used as the course title.
    EXPECT_EQ(store::get_course(job["course_id"])->title, "Watching");
}

TEST_F(LinkImport, FailuresEndInError) {
    {
        SCOPED_TRACE("every item fails: the empty folder is removed");
        const json all_fail = {{"title", "L"}, {"entries", {{{"title", "A"}, {"fail", true}}}}};
        // "not a link" fails too; with every item failed, the job ends in error, makes no course
        // and removes its folder.
        const json job = wait_finished(start({{"urls", {all_fail.dump(), "not a link"}}, {"name", "Broken"}}));
        EXPECT_EQ(job["status"], "error");
        EXPECT_EQ(job["error"], "Nothing could be downloaded from those links");
        EXPECT_FALSE(job.contains("course_id"));
        EXPECT_FALSE(fs::exists(home.library() / "Broken"));
    }
    {
        SCOPED_TRACE("the run as a whole fails: its message, cut to 180 characters; the folder stays");
        const std::string message(300, 'm');
        const json crash = {{"crash", message}};
        const json job = wait_finished(start({{"urls", {crash.dump()}}, {"name", "Crashed"}}));
        EXPECT_EQ(job["status"], "error");
        // The message gets "OSError: " in front of the 300 characters, 309 in all, which is cut to
        // 180 before "Download failed: " is put first.
        EXPECT_EQ(job["error"], "Download failed: " + ("OSError: " + message).substr(0, 180));
        EXPECT_TRUE(fs::is_directory(home.library() / "Crashed"));
    }
    {
        SCOPED_TRACE("no downloader installed");
        const TempDir empty;
        ScopedEnv no_downloader("PATH", empty.str());
        // The job is still created with a 200, then ends in error with the starting counts kept.
        const json job = wait_finished(start({{"urls", {"https://example.invalid/v"}}}));
        EXPECT_EQ(job, json({{"status", "error"},
                             {"error", "YouTube downloading isn't available in this build"},
                             {"done", 0},
                             {"total", 0},
                             {"current", nullptr},
                             {"http_status", 200}}));
    }
    {
        SCOPED_TRACE("the course folder cannot be made");
        // The library folder is found, but nothing can be created in it (not even by root).
        fs::remove_all(home.library());
        fs::create_directories(home.home / "Videos");
        fs::create_directory_symlink("/proc", home.library());
        const json job = wait_finished(start({{"urls", {json({{"title", "V"}}).dump()}}, {"name", "Nowhere"}}));
        EXPECT_EQ(job["status"], "error");
        // Only part of the message is checked, since the rest varies.
        EXPECT_NE(job.value("error", "").find("Could not create a folder for the course"), std::string::npos) << job;
    }
}

TEST_F(LinkImport, WithoutANameTheFailedLookUpGivesYouTubeCourse) {
    // A folder with the fallback name already exists, so the new course gets " (1)" added.
    fs::create_directories(home.library() / "YouTube course");
    const json video = {{"title", "Clip"}, {"lookup_fails", true}};
    // The look-up fails and no name is given, so the fallback title is used.
    const json job = wait_finished(start({{"urls", {video.dump()}}, {"name", nullptr}}));
    ASSERT_EQ(job["status"], "done") << job;
    auto course = store::get_course(job["course_id"]);
    EXPECT_EQ(course->title, "YouTube course");
    EXPECT_EQ(course->root_path, (home.library() / "YouTube course (1)").string());
}

TEST_F(LinkImport, LinksAreFilteredCappedAndPassedAsSent) {
    // Values that are not text and blank strings are dropped, and the rest go on untrimmed.
    json urls = json::array({7, "   ", nullptr, "  spaced link  "});
    for (int i = 0; i < 60; ++i) urls.push_back("link-" + std::to_string(i));
    const json job = wait_finished(start({{"urls", urls}, {"name", "Many"}}));
    EXPECT_EQ(job["status"], "error");
    const auto all = runs();
    ASSERT_EQ(all.size(), 1u) << "a name was given, so nothing is looked up";
    std::vector<std::string> expected{"  spaced link  "};
    for (int i = 0; i < 49; ++i) expected.push_back("link-" + std::to_string(i));
    // The cap is 50 links: the spaced link plus link-0 to link-48.
    EXPECT_EQ(links_of(all[0]), expected);
}

TEST_F(LinkImport, RefusedRequestsMakeNoJob) {
    const std::size_t before = app::service::download_jobs().size();
    // A single string for urls is refused, not wrapped in a list.
    for (const json& body : {json::object(), json{{"urls", json::array()}}, json{{"urls", {"  ", 3}}},
                             json{{"urls", "https://example.invalid/not-a-list"}}})
        EXPECT_EQ(post(body, 400), json({{"error", "No links given"}})) << body;
    auto bad_name = client().Post("/api/youtube", json{{"urls", {"x"}}, {"name", 5}}.dump(), "application/json");
    ASSERT_TRUE(bad_name);
    EXPECT_EQ(bad_name->status, 400);
    EXPECT_EQ(json::parse(bad_name->body), json({{"error", "name is not text"}}));
    auto not_object = client().Post("/api/youtube", "[1]", "application/json");
    ASSERT_TRUE(not_object);
    EXPECT_EQ(not_object->status, 400);
    // The count of jobs is unchanged, so refused requests enter nothing in the table.
    EXPECT_EQ(app::service::download_jobs().size(), before);
    // An unknown job id gets a 404 with an error body.
    EXPECT_EQ(poll("0123456789abcdef0123456789abcdef"), json({{"error", "unknown job"}, {"http_status", 404}}));
}

TEST_F(LinkImport, AFinishedJobAmongTheOldestIsPrunedAtOnce) {
    const std::string oldest = "00000000000000000000000000000001";
    // This entry goes in first, so it is the oldest, and it is unfinished, which keeps it from
    // being pruned.
    app::service::set_job(oldest, {.status = "downloading"});
    // Fill the table past its limit with finished jobs; each prunes only other old finished ones.
    for (int i = 0; i < 120; ++i) app::service::set_job("filler" + std::to_string(i), {.status = "done"});
    ASSERT_EQ(poll(oldest)["status"], "downloading");
    // Now finished and among the oldest, it is removed by this very set.
    app::service::set_job(oldest, {.status = "done", .course_id = "c"});
    EXPECT_EQ(poll(oldest), json({{"error", "unknown job"}, {"http_status", 404}}));
}

TEST_F(LinkImport, LiveStreamsAreSkipped) {
    const json playlist = {{"title", "Channel"},
                           {"entries",
                            {{{"title", "Recorded"}},
                             {{"title", "On air"}, {"is_live", true}, {"live_status", "is_live"}},
                             {{"title", "Premiere"}, {"live_status", "is_upcoming"}},
                             {{"title", "Earlier stream"}, {"live_status", "was_live"}}}}};
    const json job = wait_finished(start({{"urls", {playlist.dump()}}, {"name", "Streams"}}));
    ASSERT_EQ(job["status"], "done") << job;
    EXPECT_EQ(job["done"], 2);
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(home.library() / "Streams"))
        files.insert(entry.path().filename().string());
    EXPECT_EQ(files, (std::set<std::string>{"001 - Recorded.mp4", "002 - Earlier_stream.mp4"}));

    const json live = {{"title", "Only live"}, {"is_live", true}};
    const json only_live = wait_finished(start({{"urls", {live.dump()}}, {"name", "Live"}}));
    EXPECT_EQ(only_live["status"], "error");
    EXPECT_EQ(only_live["error"], "Nothing could be downloaded from those links");
    EXPECT_FALSE(fs::exists(home.library() / "Live"));
}

TEST_F(LinkImport, AtMostTwoDownloadsRunAndTheRestWaitTheirTurn) {
    // Each download waits at its own file before it writes anything.
    std::vector<fs::path> go;
    std::vector<std::string> jobs;
    for (int i = 0; i < 3; ++i) {
        go.push_back(home.home / ("go" + std::to_string(i)));
        const json link = {{"title", "Clip"}, {"pause", go.back().string()}};
        jobs.push_back(start({{"urls", {link.dump()}}, {"name", "Queue " + std::to_string(i)}}));
    }
    // Checked at once after the three starts: the third is already queued.
    EXPECT_EQ(poll(jobs[2])["status"], "queued") << "two downloads are running";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits until both running downloads have logged their runs.
    while (runs().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(runs().size(), 2u);
    EXPECT_EQ(poll(jobs[2]), json({{"status", "queued"}, {"done", 0}, {"total", 0}, {"current", nullptr}, {"http_status", 200}}));

    // The first one to finish frees its slot for the waiting job, while the second still runs.
    write_file(go[0]);
    EXPECT_EQ(wait_finished(jobs[0])["status"], "done");
    // Job 0 finishing frees a slot, and job 2 moves to starting, held at its go file.
    poll_until(jobs[2], [](const json& job) { return job.value("status", "") == "starting"; });
    write_file(go[2]);
    EXPECT_EQ(wait_finished(jobs[2])["status"], "done");
    // Job 1 is still at starting, held before its first report.
    EXPECT_EQ(poll(jobs[1])["status"], "starting");
    write_file(go[1]);
    EXPECT_EQ(wait_finished(jobs[1])["status"], "done");
    // One run per job and no look-ups, since each was given a name.
    EXPECT_EQ(runs().size(), 3u);
}

TEST(DownloadQueue, AJobThatGetsNoThreadEndsInError) {
    // A queue of two whose way of starting a thread always throws, so no job can ever run.
    app::service::DownloadQueue queue(2, [](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    // A fresh id for the job.
    const std::string jid = store::uid();
    queue.submit({.jid = jid, .urls = {"https://example.invalid/v"}, .name = "Never"});
    auto job = app::service::download_jobs().get(jid);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status, "error");
    // Checked right after submit, with no wait: the error starts with this text, which rfind at
    // position 0 tests.
    EXPECT_EQ(job->error.value_or("").rfind("The import could not be started: ", 0), 0u) << job->error.value_or("");
}

}  // namespace
}  // namespace dz::test
