// Durations measured before, remembered by file: a re-scan sets every scanned lesson's duration
// back to 0, and measuring a large course again with ffprobe takes minutes although nothing
// changed. A file whose path, size and modification time are as they were when it was measured
// gets that duration back without ffprobe; any change to the file makes it measured again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/db.hpp"

namespace store {

// What identifies the content of a file without reading it.
struct FileStamp {
    std::string path;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;  // modification time in nanoseconds since the epoch
};

struct VideoFile {
    std::string lesson_id;
    FileStamp file;
};

// Creates the table when the database has none yet; part of opening the database.
void create_measured_durations(Connection& conn);

// Gives each of these lessons whose file was measured before, with the same size and
// modification time (its duration and the rest of its facts), the duration measured then, all in
// one operation. Returns the videos that
// are left to measure, in their order.
std::vector<VideoFile> restore_measured_durations(const std::vector<VideoFile>& videos);

struct MediaFacts;

// Stores the lesson's measured duration and remembers it, with what else was measured of the
// file (store/media_facts.hpp), in one operation.
void record_measured_duration(const VideoFile& video, double seconds, const MediaFacts& facts);
void record_measured_duration(const VideoFile& video, double seconds);

// The remembered files that lie inside the folder, in path order.
std::vector<std::string> measured_paths_under(const std::string& folder);

// Forgets everything measured of these files (files that are gone), in one operation.
void forget_measured_durations(const std::vector<std::string>& paths);

}  // namespace store
