// What the transcript of each video was made from, so that a re-scan does not read every
// subtitle file and run ffmpeg over every video again when nothing changed; and the folder of
// subtitle tracks taken out of video files, kept per lesson.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/db.hpp"
#include "store/transcripts.hpp"

namespace store {

// Describes the files a transcript came from by path, size and modification time: `video`
// for the tracks taken out of the video file, `source` for the file the lines were read from
// (or that there was none). Any change to either makes the work run again.
struct TranscriptSource {
    std::string video;
    std::string source;
    bool operator==(const TranscriptSource&) const = default;
};

// Creates the table when the database has none yet; part of opening the database.
void create_transcript_sources(Connection& conn);

// What is remembered for the video lessons of a course, by lesson id.
std::map<std::string, TranscriptSource> transcript_sources(const std::string& course_id);

// What a pass over a course found for one video: its new lines, when they changed, and what
// it made them from.
struct TranscriptUpdate {
    std::string lesson_id;
    std::optional<std::vector<TranscriptLine>> lines;
    TranscriptSource made_from;
};

// Stores the updates of many videos in one operation: replaces the lines given and remembers
// what each was made from. A lesson removed meanwhile keeps nothing, not even lines it had;
// the ids of those lessons are returned, so that what was made for them outside the store can
// go too.
std::vector<std::string> store_transcript_updates(const std::vector<TranscriptUpdate>& updates);

// Forgets what was remembered for lessons that no longer exist.
void forget_removed_transcript_sources();

// Removes the kept subtitle tracks of these lessons ("<lesson id>.<track>.vtt" in the
// transcripts folder), ignoring every error.
void remove_kept_tracks(const std::vector<std::string>& lesson_ids);

}  // namespace store
