// Durations measured behind the user's back: a prober per course that was added or re-scanned.
#pragma once

#include <optional>
#include <string>

#include "store/measured_durations.hpp"

namespace media {

// Measures every video of the course that has no duration yet, then makes sure its cover
// picture exists. A file measured before and unchanged since gets its duration back without
// ffprobe; a program found missing is not tried again within the run. Runs on the calling thread.
void probe_durations(const std::string& course_id);

// The file as measurements know it (links followed), or nothing when it is no regular file.
std::optional<store::FileStamp> stamp_of(const std::string& path);

// Starts probe_durations, then make_transcripts, on a new background thread that never keeps
// the process alive.
void probe_durations_in_background(const std::string& course_id);

}  // namespace media
