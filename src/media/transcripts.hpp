// The transcript of every video of a course: the lines of the subtitle file that the page
// pairs with the video, or else of the first text subtitle track inside the video file. Made
// in the background after a course is added, re-scanned or given outside files, and only
// again for a video whose files changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.hpp"

namespace media {

// The extensions of subtitle files that belong to a video beside them (the page offers the
// same ones in its captions menu).
inline constexpr std::string_view PAIRED_SUBTITLE_EXTS[] = {".srt", ".vtt"};

// The subtitle files the page pairs with `video` among the lessons of its section (or of the
// course's top level), in their order: resources with a subtitle extension whose name without
// its extension is the video's ("Intro.srt") or the video's followed by a dot and a tag
// ("Intro.en.vtt"). A file added by hand from outside the course folder has none.
std::vector<store::LessonEntry> paired_subtitles(const store::LessonEntry& video,
                                                 const std::vector<store::LessonEntry>& siblings);

// Makes or refreshes the transcripts of the course's videos on the calling thread. Runs of
// the same course at the same time are joined: a run asked for while one is going makes that
// one go over the course once more when it ends.
void make_transcripts(const std::string& course_id);

}  // namespace media
