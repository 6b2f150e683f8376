/*
 * Runs link-import jobs. A POST request's links are queued and, on a worker thread, downloaded by
 * yt-dlp into a new course folder, then built into a course; a GET request reads the job's record.
 * Every step writes its status through set_job into the shared in-memory JobTable, which merges
 * only the members given, so queued/starting, progress, failure and "done" all layer onto one
 * record per job id. DownloadQueue starts a worker thread only while a slot is free, and each
 * worker drains waiting jobs oldest first until none is left. Progress comes from yt-dlp's output
 * lines, through parse_progress_line and report_progress, into that record.
 */
#include "app/service/link_import.hpp"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/service/managed_library.hpp"
#include "app/service/server.hpp"
#include "common/limits.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "media/tools.hpp"
#include "store/db.hpp"

namespace app::service {

namespace fs = std::filesystem;
namespace text = common::text;

// Only members that are present are written, so a member never set is absent from the JSON rather
// than null.
void to_json(nlohmann::json& out, const DownloadJob& job) {
    out = nlohmann::json::object();
    if (job.status) out["status"] = *job.status;
    if (job.done) out["done"] = *job.done;
    if (job.total) out["total"] = *job.total;
    // The outer optional says whether `current` was ever set; an empty inner value becomes JSON
    // null, which is how a fresh job reads before its first report.
    if (job.current) out["current"] = *job.current ? nlohmann::json(**job.current) : nlohmann::json(nullptr);
    if (job.file_pct) out["file_pct"] = *job.file_pct;
    if (job.error) out["error"] = *job.error;
    if (job.course_id) out["course_id"] = *job.course_id;
}

// ---- Job table ----

namespace {

template <typename T>
void take(std::optional<T>& into, const std::optional<T>& given) {
    // An update that leaves a member out keeps the stored value; there is no way to clear a member
    // once set.
    if (given) into = given;
}

// A record with no status compares unequal to both strings, so it counts as unfinished and is
// never pruned.
bool finished(const DownloadJob& job) { return job.status == "done" || job.status == "error"; }

}  // namespace

void JobTable::set(const std::string& id, const DownloadJob& members) {
    std::lock_guard guard(lock_);
    auto found = by_id_.find(id);
    if (found == by_id_.end()) {
        entries_.emplace_back(id, DownloadJob{});
        // std::list iterators stay valid when other entries are erased, which the map of iterators
        // relies on.
        found = by_id_.emplace(id, std::prev(entries_.end())).first;
    }
    DownloadJob& job = found->second->second;
    take(job.status, members.status);
    take(job.done, members.done);
    take(job.total, members.total);
    take(job.current, members.current);
    take(job.file_pct, members.file_pct);
    take(job.error, members.error);
    take(job.course_id, members.course_id);
    // Example: with LIMIT 100 and 103 entries, excess is 3; only the first three in the list are
    // checked, and any of them still running is skipped, so the table may stay above 100.
    if (entries_.size() <= LIMIT) return;
    // Only the oldest (count - LIMIT) entries are candidates, counted once before removing.
    const std::size_t excess = entries_.size() - LIMIT;
    auto entry = entries_.begin();
    for (std::size_t i = 0; i < excess; ++i) {
        if (finished(entry->second)) {
            // The map entry goes first, because erasing the list node would free the key string
            // `entry->first` refers to.
            by_id_.erase(entry->first);
            entry = entries_.erase(entry);
        } else {
            ++entry;
        }
    }
}

std::optional<DownloadJob> JobTable::get(const std::string& id) const {
    std::lock_guard guard(lock_);
    auto found = by_id_.find(id);
    if (found == by_id_.end()) return std::nullopt;
    // A copy is returned, so the caller reads it after the lock is released.
    return found->second->second;
}

std::size_t JobTable::size() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

JobTable& download_jobs() {
    // Function-local static: built once on first call, and that first call is thread-safe in C++11
    // and later.
    static JobTable table;
    return table;
}

void set_job(const std::string& jid, const DownloadJob& members) { download_jobs().set(jid, members); }

// ---- The downloader's command lines ----

std::vector<std::string> lookup_command(const std::string& program, const std::string& url) {
    // "--" keeps a link that begins with "-" from being read as an option.
    return {program, "--ignore-config", "--quiet", "--no-warnings", "--flat-playlist", "--dump-single-json", "--", url};
}

std::vector<std::string> download_command(const std::string& program, const std::string& folder,
                                          const std::string& ffmpeg_dir, const std::vector<std::string>& urls) {
    std::vector<std::string> argv{program,
                                  "--ignore-config",
                                  "--quiet",
                                  "--no-warnings",
                                  "--progress",
                                  "--newline",
                                  "--progress-template",
                                  PROGRESS_TEMPLATE,
                                  "--ignore-errors",
                                  "--restrict-filenames",
                                  "--format",
                                  FORMAT,
                                  "--match-filters",
                                  NOT_LIVE_FILTER,
                                  // The folder goes in as a path, not into the template, so
                                  // that a "%" in it is never read as a field.
                                  "--paths",
                                  folder,
                                  "--output",
                                  OUTPUT_TEMPLATE};
    if (!ffmpeg_dir.empty()) {
        argv.push_back("--ffmpeg-location");
        argv.push_back(ffmpeg_dir);
    }
    // "--" ends the options, so a link beginning with "-" is read as a link.
    argv.push_back("--");
    argv.insert(argv.end(), urls.begin(), urls.end());
    return argv;
}

// ---- Progress ----

namespace {

std::optional<double> number_field(std::string_view field) {
    // A missing field comes out as "NA"; empty covers fields cut off at the end of a short line.
    if (field.empty() || field == "NA") return std::nullopt;
    // strtod needs a null-terminated string, which a string_view does not guarantee.
    std::string copy(field);
    char* end = nullptr;
    double value = std::strtod(copy.c_str(), &end);
    // The whole field must parse: "12abc" stops at "a" and is rejected, as are inf and nan.
    if (end != copy.c_str() + copy.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::string_view next_field(std::string_view& rest) {
    std::size_t space = rest.find(' ');
    std::string_view field = rest.substr(0, space);
    // With no space left, the whole remainder is the field and `rest` becomes empty, so later
    // fields read as empty and give nothing.
    rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
    return field;
}

}  // namespace

std::optional<ProgressReport> parse_progress_line(std::string_view line) {
    constexpr std::string_view marker = "dz-progress ";
    // Example: `dz-progress downloading 1024 4096 NA 3 "Intro to X"` gives state "downloading",
    // 1024 and 4096 bytes, no estimate, count 3, title "Intro to X".
    if (line.substr(0, marker.size()) != marker) return std::nullopt;
    std::string_view rest = line.substr(marker.size());
    ProgressReport report;
    report.state = std::string(next_field(rest));
    report.downloaded_bytes = number_field(next_field(rest));
    report.total_bytes = number_field(next_field(rest));
    report.total_bytes_estimate = number_field(next_field(rest));
    // A fractional count is truncated toward zero by the cast.
    if (auto count = number_field(next_field(rest))) report.playlist_count = static_cast<std::int64_t>(*count);
    // The title is the rest of the line, written as JSON; a missing title reads "NA".
    auto title = nlohmann::json::parse(rest, nullptr, false);
    if (!title.is_discarded() && title.is_string()) report.title = title.get<std::string>();
    return report;
}

std::int64_t progress_percent(const ProgressReport& report) {
    double whole = report.total_bytes.value_or(0);
    // An exact total of 0 also falls back to the estimate, so a zero total never divides.
    if (whole == 0) whole = report.total_bytes_estimate.value_or(0);
    if (whole == 0) return 0;
    // Example: 1024 of 4096 gives 25; 10 of 400 gives 2.5, which rounds to 2.
    const double percent = report.downloaded_bytes.value_or(0) / whole * 100;
    // Doubles beyond about 9e18 do not fit an int64, so such values, and NaN or infinity, give 0
    // instead of an out-of-range cast.
    if (!std::isfinite(percent) || std::fabs(percent) > 9e18) return 0;
    return static_cast<std::int64_t>(std::nearbyint(percent));  // halves go to the even number
}

void report_progress(const std::string& jid, JobProgress& progress, const ProgressReport& report) {
    // States other than "downloading" and "finished" change nothing.
    if (report.state == "downloading") {
        progress.current = text::cut(report.title.value_or(""), 80);
        // A single link reports its playlist count as "NA", so total keeps its last value, 0 for a
        // job with no playlist.
        if (report.playlist_count && *report.playlist_count != 0) progress.total = *report.playlist_count;
        set_job(jid, DownloadJob{.status = "downloading",
                                .done = progress.done,
                                .total = progress.total,
                                .current = progress.current,
                                .file_pct = progress_percent(report)});
    } else if (report.state == "finished") {
        progress.done += 1;
        // file_pct is left out here, so the record keeps the last percent seen until the next file
        // reports.
        set_job(jid, DownloadJob{
                        .status = "downloading", .done = progress.done, .total = progress.total, .current = progress.current});
    }
}

// ---- The job ----

namespace {

void fail(const std::string& jid, const std::string& message) {
    set_job(jid, DownloadJob{.status = "error", .error = message});
}

// The title of the link (a playlist's own title for a playlist), or "" when the look-up fails.
std::string look_up_title(const std::string& program, const std::string& url) {
    // The look-up has its own time-out; a non-zero exit, a timed-out run included if it reports
    // one, gives "".
    auto result = common::run_process(lookup_command(program, url), {.timeout_seconds = common::limits::LINK_LOOKUP_TIMEOUT_SECONDS});
    if (result.exit_code != 0) return {};
    auto record = nlohmann::json::parse(result.out, nullptr, false);
    const auto& title = member(record, "title");
    // A missing or non-string title gives "", and the caller then falls back to a fixed name.
    return title.is_string() ? text::trim(title.get<std::string>()) : std::string();
}

// Scans back from the end and skips blank lines: for "a\nb\n\n" it returns "b".
std::string last_line(const std::string& output) {
    std::string_view rest = output;
    while (!rest.empty()) {
        std::size_t newline = rest.find_last_of('\n');
        std::string_view line = newline == std::string_view::npos ? rest : rest.substr(newline + 1);
        if (!text::trim(line).empty()) return text::trim(line);
        if (newline == std::string_view::npos) break;
        rest = rest.substr(0, newline);
    }
    return {};
}

// With --ignore-errors, status 1 means that some items failed and were skipped; the run as a
// whole failed when yt-dlp ended otherwise, or crashed with a Python traceback.
std::optional<std::string> run_failure(const common::RunResult& run) {
    if (!run.started) return std::string("yt-dlp could not be started");
    if (run.exit_code == 0) return std::nullopt;
    const bool crashed = run.err.find("Traceback (most recent call last)") != std::string::npos;
    // Example: status 1 with no traceback passes, since some items may still have downloaded;
    // status 2 fails with the last line of stderr.
    if (run.exit_code == 1 && !crashed) return std::nullopt;
    std::string message = last_line(run.err);
    if (!message.empty()) return message;
    if (run.exit_code < 0) return std::string("yt-dlp was stopped by a signal");
    return "yt-dlp ended with status " + std::to_string(run.exit_code);
}

bool holds_a_video(const std::string& folder) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        // An entry counts when kind_of its extension is "video"; the listing is not recursive, and
        // an unreadable folder gives no entries.
        if (kind_of(common::paths::split_ext(entry.path().filename().string()).ext) == "video") return true;
    }
    return false;
}

std::string ffmpeg_folder() {
    const std::string ffmpeg = media::ffmpeg_bin();
    // When `ffmpeg` has no parent folder, the result is empty and download_command then leaves
    // ffmpeg to yt-dlp's own search.
    return std::string(common::paths::parent(ffmpeg));
}

void run_job(const std::string& jid, const std::vector<std::string>& urls, std::string name) {
    const auto program = common::find_on_path(YT_DLP);
    if (!program) return fail(jid, DOWNLOADER_MISSING);
    // Only the first link is looked up, so for several links the course is named after the first
    // one.
    if (name.empty()) name = look_up_title(*program, urls.front());
    if (name.empty()) name = "YouTube course";

    std::string folder;
    try {
        // The folder comes before the download because yt-dlp is handed it through --paths.
        folder = new_course_folder(name);
    } catch (const std::exception& e) {
        return fail(jid, std::string("Could not create a folder for the course: ") + e.what());
    }

    JobProgress progress;
    auto run = common::run_process_lines(download_command(*program, folder, ffmpeg_folder(), urls),
                                          [&](const std::string& line) {
                                              if (auto report = parse_progress_line(line))
                                                  report_progress(jid, progress, *report);
                                          });
    // A failure ends the job before the video check; files already downloaded stay in the folder.
    if (auto failure = run_failure(run)) return fail(jid, "Download failed: " + text::cut(*failure, 180));

    if (!holds_a_video(folder)) {
        ::rmdir(folder.c_str());
        return fail(jid, "Nothing could be downloaded from those links");
    }
    std::string course_id;
    try {
        course_id = build_course(name, folder);
    } catch (const std::exception& e) {
        return fail(jid, std::string("The videos were downloaded but the course could not be made: ") + e.what());
    }
    // course_id and "done" are written together, so a poller that sees "done" also sees the
    // course.
    set_job(jid, DownloadJob{.status = "done", .course_id = course_id});
}

}  // namespace

void run_download_job(const std::string& jid, const std::vector<std::string>& urls, std::string name) {
    // A job always ends in "done" or "error", whatever goes wrong on the way.
    try {
        // Without this wrapper an exception escaping on a detached worker would end the process
        // and leave the job forever unfinished.
        run_job(jid, urls, std::move(name));
    } catch (const std::exception& e) {
        fail(jid, std::string("The import stopped: ") + e.what());
    } catch (...) {
        fail(jid, "The import stopped");
    }
}

// ---- Running jobs ----


DownloadQueue::DownloadQueue(std::size_t slots, ThreadStarter start_thread)
    : slots_(slots), start_thread_(std::move(start_thread)) {}

void DownloadQueue::submit(PendingJob job) {
    {
        std::lock_guard guard(lock_);
        // Checked under the same lock that workers take, so two submits racing for the last slot
        // cannot both start a thread.
        const bool must_wait = workers_ >= slots_;
        // Entered before any worker can take it, so this first status never lands on top of a
        // later one.
        set_job(job.jid, DownloadJob{.status = must_wait ? "queued" : "starting",
                                    .done = 0,
                                    .total = 0,
                                    .current = std::optional<std::string>{}});
        waiting_.push_back(std::move(job));
        // A running worker will take this job when it finishes its current one.
        if (must_wait) return;
        // Counted before the thread exists, so a submit arriving meanwhile already sees the slot
        // as taken.
        ++workers_;
    }
    try {
        // Capturing `this` relies on the queue living on; download_queue never destroys its queue.
        start_thread_([this] { work(); });
    } catch (const std::exception& e) {
        // While another worker runs it takes the waiting jobs in turn; with none left, nothing
        // ever would, and the page would poll "starting" for ever.
        std::vector<std::string> stranded;
        {
            std::lock_guard guard(lock_);
            --workers_;
            // With another worker still running, the waiting jobs, this one included, are left for
            // it to take.
            if (workers_ == 0) {
                for (const auto& waiting : waiting_) stranded.push_back(waiting.jid);
                waiting_.clear();
            }
        }
        for (const auto& jid : stranded) fail(jid, std::string("The import could not be started: ") + e.what());
    }
}

void DownloadQueue::work() {
    for (;;) {
        PendingJob job;
        {
            std::lock_guard guard(lock_);
            if (waiting_.empty()) {
                // The decrement happens under the lock that found the queue empty, so a submit
                // that follows sees a free slot and starts a worker; a job is never left waiting
                // with no worker.
                --workers_;
                return;
            }
            job = std::move(waiting_.front());
            waiting_.pop_front();
        }
        // The job may have been entered as "queued", so it is marked "starting" once a worker has
        // it.
        set_job(job.jid, DownloadJob{.status = "starting"});
        run_download_job(job.jid, job.urls, std::move(job.name));
    }
}

DownloadQueue& download_queue() {
    static DownloadQueue& queue = *new DownloadQueue(MAX_DOWNLOADS);
    return queue;
}

// ---- Routes ----

namespace {

bool has_non_space(const nlohmann::json& value) {
    // Non-strings and strings of only blanks are both rejected.
    return value.is_string() && !text::trim(value.get_ref<const std::string&>()).empty();
}

// POST /api/youtube: {"urls": [link, ...], "name": text}.
void api_youtube(Call& call) {
    const json body = call.json_body();
    std::vector<std::string> urls;
    // A `urls` value that is not a list gives no links.
    if (const json& listed = member(body, "urls"); listed.is_array()) {
        for (const auto& element : listed) {
            // The cap counts kept links, so blank or non-string elements do not use up a place.
            if (urls.size() == MAX_LINKS) break;
            // Kept exactly as sent: the downloader gets the link with any blanks around it.
            if (has_non_space(element)) urls.push_back(element.get<std::string>());
        }
    }
    if (urls.empty()) return send_error(call.res, 400, "No links given");
    // The name is checked before the job is entered, so a refused request leaves no job behind.
    std::string name;
    // The name is trimmed, and a given name skips the title look-up in run_job.
    if (const json& given = member(body, "name"); truthy(given)) {
        if (!given.is_string()) throw BadRequest("name is not text");
        name = text::trim(given.get<std::string>());
    }
    // The id is answered at once; the client then polls the status route with it.
    const std::string jid = store::uid();
    download_queue().submit(PendingJob{.jid = jid, .urls = std::move(urls), .name = std::move(name)});
    send_json(call.res, json{{"job", jid}});
}

// GET /api/youtube/<jid>: the job's record, copied under the table's lock.
void api_youtube_status(Call& call) {
    auto job = download_jobs().get(call.param(0));
    // A job pruned from the table also reads as unknown here.
    if (!job) return send_error(call.res, 404, "unknown job");
    send_json(call.res, json(*job));
}

}  // namespace

// The `<jid>` segment is what api_youtube_status reads as param(0).
void add_link_import_routes(Router& router) {
    router.post("/api/youtube", api_youtube);
    router.get("/api/youtube/<jid>", api_youtube_status);
}

}  // namespace app::service
