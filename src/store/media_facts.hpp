// What a video file is made of, measured by ffprobe together with its duration: the container,
// the codecs of its first picture and sound streams (the page decides from them whether its
// engine can play the file as it is) and the chapters inside it. Kept by file, like measured
// durations, and valid only while the file's size and modification time are unchanged.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "store/db.hpp"
#include "store/measured_durations.hpp"

namespace store {

struct Chapter {
    double start = 0;
    double end = 0;
    std::string title;  // may be empty
};

struct MediaFacts {
    std::string container;    // ffprobe's format names, e.g. "mov,mp4,m4a,3gp,3g2,mj2"
    std::string video_codec;  // "" when the file has no picture stream
    std::string audio_codec;  // "" when the file has no sound
    std::vector<Chapter> chapters;
};

// Creates the tables when the database has none yet; part of opening the database.
void create_media_facts(Connection& conn);

// Inside an operation: replaces what is known of the file.
void record_media_facts(Operation& op, const FileStamp& file, const MediaFacts& facts);

// What was measured for the file as it is now (same size and modification time), if anything.
std::optional<MediaFacts> media_facts_for(const FileStamp& file);

}  // namespace store
