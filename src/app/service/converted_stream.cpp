#include "app/service/converted_stream.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "app/service/lesson_files.hpp"
#include "app/service/request_values.hpp"
#include "common/limits.hpp"
#include "common/process.hpp"
#include "media/conversion.hpp"
#include "media/durations.hpp"
#include "media/tools.hpp"
#include "store/media_facts.hpp"
#include "store/store.hpp"

namespace app::service {

namespace {

using common::limits::CONVERSION_STALL_SECONDS;
using common::limits::MAX_CONVERSIONS;

constexpr const char* NO_FFMPEG = "This video needs ffmpeg to play here, and ffmpeg was not found on this computer.";

// One running ffmpeg and the lesson it converts. The answer's body writer owns it; when the
// answer ends, however it ends, the child is killed and reaped with it.
struct Conversion {
    std::string lesson_id;
    std::unique_ptr<common::OutputStream> child;
};

// The conversions running now, oldest first. A new one for a lesson stops that lesson's old one:
// the page asks again only when it seeks outside what it has, and then the old stream is of no
// use. Past MAX_CONVERSIONS the oldest is stopped rather than the new one refused: the newest
// request is the video the learner has just asked for, while the oldest is most likely a tab
// left open or a stream its page has already given up; a player that answered "busy" to the
// video in front of the learner would be the wrong way round.
class RunningConversions {
public:
    std::shared_ptr<Conversion> start(const std::string& lesson_id, const std::vector<std::string>& argv) {
        std::lock_guard lock(mutex_);
        // Ended conversions go, and so does this lesson's running one.
        std::erase_if(running_, [&](const auto& entry) {
            auto conversion = entry.lock();
            if (conversion && conversion->lesson_id != lesson_id) return false;
            if (conversion) conversion->child->stop();
            return true;
        });
        while (running_.size() >= MAX_CONVERSIONS) {
            if (auto oldest = running_.front().lock()) oldest->child->stop();
            running_.erase(running_.begin());
        }
        auto child = common::OutputStream::start(argv);
        if (!child) return nullptr;
        auto conversion = std::make_shared<Conversion>(Conversion{lesson_id, std::move(child)});
        running_.push_back(conversion);
        return conversion;
    }

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<Conversion>> running_;
};

RunningConversions& running_conversions() {
    static auto* running = new RunningConversions();  // used by connection threads until exit
    return *running;
}

// What a request for a lesson's converted stream resolves to.
struct StreamRequest {
    std::string lesson_id;
    std::string file;
    media::ConversionPlan plan;
    double start = 0;     // where the stream begins, in seconds of the lesson
    double duration = 0;  // 0 when unknown
};

// Where the start route said a lesson's stream begins, kept for the stream request the page
// makes next with that moment: finding the key frame takes one or two ffprobe runs (and an
// unmeasured file a measurement), which that request would otherwise repeat. Each is used once.
class AnsweredStarts {
public:
    void keep(const StreamRequest& request) {
        std::lock_guard lock(mutex_);
        if (answered_.size() >= MAX_KEPT) answered_.clear();  // starts the page never followed
        answered_.insert_or_assign(request.lesson_id, request);
    }
    std::optional<StreamRequest> take(const std::string& lesson_id, double start, const std::string& file) {
        std::lock_guard lock(mutex_);
        auto found = answered_.find(lesson_id);
        if (found == answered_.end()) return std::nullopt;
        std::optional<StreamRequest> kept;
        if (found->second.start == start && found->second.file == file) kept = std::move(found->second);
        answered_.erase(found);
        return kept;
    }

private:
    static constexpr std::size_t MAX_KEPT = 16;
    std::mutex mutex_;
    std::unordered_map<std::string, StreamRequest> answered_;
};

AnsweredStarts& answered_starts() {
    static auto* answered = new AnsweredStarts();  // used by connection threads until exit
    return *answered;
}

// The moment asked for: none means the beginning; anything but a number from 0 on is refused.
double requested_time(const Call& call) {
    auto text = call.query("t");
    if (!text) return 0;
    auto seconds = parse_decimal(*text);
    if (!seconds || *seconds < 0) throw BadRequest("t must be a number of seconds, 0 or more");
    return *seconds;
}

// Answers the refusal itself and gives nothing when the request cannot be served. A stream
// request for the moment the start route just answered takes what that answer found.
std::optional<StreamRequest> resolve(Call& call, bool stream) {
    const double asked = requested_time(call);
    const std::string& lesson_id = call.param();
    auto lesson = store::get_lesson(lesson_id);
    auto file = lesson && lesson->kind == "video" ? safe_lesson_file(lesson_id) : std::nullopt;
    if (!file) {
        send_plain(call.res, 404);
        return std::nullopt;
    }
    if (!media::tool_available(media::ffmpeg_bin())) {
        send_error(call.res, 503, NO_FFMPEG);
        return std::nullopt;
    }
    if (stream)
        if (auto answered = answered_starts().take(lesson_id, asked, *file)) return answered;
    StreamRequest request{.lesson_id = lesson_id, .file = *file, .duration = lesson->duration};
    auto stamp = media::stamp_of(*file);
    auto facts = stamp ? store::media_facts_for(*stamp) : std::nullopt;
    if (!facts || request.duration <= 0) {
        // Not measured yet (the prober has not reached it): measured now, outside the store lock.
        media::MissingTools missing;
        auto measured = media::measure_video(*file, missing);
        if (!facts) facts = measured.facts;
        if (request.duration <= 0) request.duration = measured.seconds;
    }
    const auto plan = media::plan_conversion(facts);
    const double at = request.duration > 0 ? std::min(asked, request.duration) : asked;
    const auto begins = media::stream_start(plan, at, plan.copy_video ? media::keyframe_at_or_before(*file, at) : at);
    request.plan = begins.plan;
    request.start = begins.start;
    return request;
}

// GET /media/play/<lesson_id>/start?t=SECONDS: {"start": seconds, "duration": seconds}.
void play_start(Call& call) {
    auto request = resolve(call, false);
    if (!request) return;
    answered_starts().keep(*request);
    send_json(call.res, {{"start", request->start}, {"duration", request->duration}});
}

// GET /media/play/<lesson_id>?t=SECONDS: fragmented MP4 from the stream's start on, as ffmpeg
// writes it. Its length is not known beforehand, so it goes out in chunks.
void play(Call& call) {
    auto request = resolve(call, true);
    if (!request) return;
    auto conversion = running_conversions().start(
        request->lesson_id, media::conversion_args(media::ffmpeg_bin(), request->file, request->start, request->plan));
    if (!conversion) return send_error(call.res, 503, NO_FFMPEG);
    call.res.set_header("Cache-Control", "no-store");
    call.res.set_chunked_content_provider("video/mp4", [conversion](std::size_t, httplib::DataSink& sink) {
        constexpr std::size_t CHUNK = 64 * 1024;
        constexpr int WAIT_MS = 500;
        thread_local std::vector<char> buffer(CHUNK);
        const auto stall_end = std::chrono::steady_clock::now() +
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(CONVERSION_STALL_SECONDS));
        for (;;) {
            std::size_t got = 0;
            switch (conversion->child->read_some(buffer.data(), buffer.size(), WAIT_MS, got)) {
                case common::OutputStream::Read::Data:
                    // What a stopped child left in the pipe is not sent. sink.write is false once
                    // the client has gone: the answer ends and the child with it.
                    return !conversion->child->stopped() && sink.write(buffer.data(), got);
                case common::OutputStream::Read::Waiting:
                    if (conversion->child->stopped() || std::chrono::steady_clock::now() > stall_end) return false;
                    continue;
                case common::OutputStream::Read::Ended:
                    // Stopped for a newer request: cut short, so the client cannot take it for the
                    // whole rest of the video.
                    if (conversion->child->stopped()) return false;
                    sink.done();
                    return true;
            }
        }
    });
}

}  // namespace

void add_converted_stream_routes(Router& router) {
    router.get("/media/play/<lesson_id>", play);
    router.get("/media/play/<lesson_id>/start", play_start);
}

}  // namespace app::service
