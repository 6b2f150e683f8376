// Video-link import jobs: links and playlists downloaded in the background by yt-dlp into a new
// course folder and built into a course, with a job table that the front end polls.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/limits.hpp"
#include "common/threads.hpp"

namespace app::service {

// The status record of one job. Every member is optional because a member, once present,
// stays present and an update names only the members it changes; the same struct carries an
// update. `current` is present-and-null until the first progress report.
struct DownloadJob {
    std::optional<std::string> status;  // "queued", "starting", "downloading", "done" or "error"
    std::optional<std::int64_t> done;
    std::optional<std::int64_t> total;
    std::optional<std::optional<std::string>> current;
    std::optional<std::int64_t> file_pct;
    std::optional<std::string> error;
    std::optional<std::string> course_id;
};
void to_json(nlohmann::json& out, const DownloadJob& job);

// Jobs by id in the order they were first entered, behind one plain lock that is held only for
// one merge with its pruning or for one copy.
class JobTable {
public:
    static constexpr std::size_t LIMIT = 100;

    // Merges the given members into the job's record (an empty record is entered at the end
    // when there is none), then prunes: of the oldest (count - LIMIT) entries, those that are
    // "done" or "error" are removed. Unfinished old entries stay, and newer ones are not looked at.
    void set(const std::string& id, const DownloadJob& members);
    std::optional<DownloadJob> get(const std::string& id) const;
    std::size_t size() const;

private:
    using Entries = std::list<std::pair<std::string, DownloadJob>>;
    mutable std::mutex lock_;
    Entries entries_;
    std::unordered_map<std::string, Entries::iterator> by_id_;
};

// The process's job table, kept in memory only.
JobTable& download_jobs();
void set_job(const std::string& jid, const DownloadJob& members);

// ---- The downloader ----

inline constexpr const char* YT_DLP = "yt-dlp";
inline constexpr const char* DOWNLOADER_MISSING = "YouTube downloading isn't available in this build";
using common::limits::MAX_LINKS;

// yt-dlp writes one line in this form for every progress report; parse_progress_line reads it.
inline constexpr const char* PROGRESS_TEMPLATE =
    "download:dz-progress %(progress.status)s %(progress.downloaded_bytes)s %(progress.total_bytes)s "
    "%(progress.total_bytes_estimate)s %(info.playlist_count)s %(info.title)j";
// Running number of at least three digits, " - ", the title cut to 80 bytes, the extension.
inline constexpr const char* OUTPUT_TEMPLATE = "%(autonumber)03d - %(title).80B.%(ext)s";
// The best single mp4 file with picture and sound, else the best single file.
inline constexpr const char* FORMAT = "best[ext=mp4][vcodec!=none][acodec!=none]/best";
// Streams that are live, or announced and not yet begun, are skipped: a live stream would
// download for as long as it runs and never become a lesson. "?" lets an item pass when
// yt-dlp reports no live status for it.
inline constexpr const char* NOT_LIVE_FILTER = "!is_live & live_status!=?is_live & live_status!=?is_upcoming";

// The title look-up of one link, without downloading and without resolving playlist entries.
std::vector<std::string> lookup_command(const std::string& program, const std::string& url);
// The download run: every link in one run into `folder`; an empty `ffmpeg_dir` leaves ffmpeg
// to the downloader's own search.
std::vector<std::string> download_command(const std::string& program, const std::string& folder,
                                          const std::string& ffmpeg_dir, const std::vector<std::string>& urls);

struct ProgressReport {
    std::string state;                          // "downloading", "finished", or another state
    std::optional<std::string> title;
    std::optional<std::int64_t> playlist_count;
    std::optional<double> downloaded_bytes;
    std::optional<double> total_bytes;
    std::optional<double> total_bytes_estimate;
};
// Nothing for a line that is not a progress line.
std::optional<ProgressReport> parse_progress_line(std::string_view line);

// Downloaded bytes over the total (or the estimate when the total is missing or 0), as a whole
// percent rounded half to even; 0 when neither is known. Not capped at 100.
std::int64_t progress_percent(const ProgressReport& report);

// What one job has seen so far.
struct JobProgress {
    std::int64_t done = 0;
    std::int64_t total = 0;
    std::optional<std::string> current;
};
// The job's progress callback: folds one report into its progress and the job table.
void report_progress(const std::string& jid, JobProgress& progress, const ProgressReport& report);

// Runs one job to its end ("done" or "error") on the calling thread.
void run_download_job(const std::string& jid, const std::vector<std::string>& urls, std::string name);

// ---- Running jobs ----

using common::limits::MAX_DOWNLOADS;

// A job waiting for a worker, with what run_download_job needs.
struct PendingJob {
    std::string jid;
    std::vector<std::string> urls;
    std::string name;
};

using common::ThreadStarter;

// Jobs run oldest first on at most `slots` worker threads. A worker takes waiting jobs one after
// another and ends when none is left, so idle time costs no thread.
class DownloadQueue {
public:
    explicit DownloadQueue(std::size_t slots, ThreadStarter start_thread = common::start_detached_thread);

    // Enters the job in the job table, "starting" when a worker can take it at once and
    // "queued" while every slot is busy, and hands it on. When no worker can be made and none
    // is left to take it, the job ends in "error" at once instead of waiting for ever.
    void submit(PendingJob job);

private:
    void work();

    const std::size_t slots_;
    const ThreadStarter start_thread_;
    std::mutex lock_;  // taken before the job table's lock, never while holding it
    std::deque<PendingJob> waiting_;
    std::size_t workers_ = 0;
};

// The process's queue of link imports; never destroyed, since its workers may outlive main.
DownloadQueue& download_queue();

}  // namespace app::service
