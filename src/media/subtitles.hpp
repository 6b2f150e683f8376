// Subtitle files read as timed lines of plain text: SubRip, WebVTT and ASS/SSA, as they come
// from the wild (byte order marks, CRLF, missing blank lines, markup, files in a Western
// single-byte encoding). Pure text rules: no files, no programs. Nothing here throws on bad
// input; what cannot be read is left out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace media {

// One cue: when it shows, in seconds from the start of the video, and what it says as plain
// text on one line (markup removed, its line breaks turned into spaces).
struct SubtitleCue {
    double start = 0;
    double end = 0;
    std::string text;
    bool operator==(const SubtitleCue&) const = default;
};

enum class SubtitleFormat { SubRip, WebVtt, Ass };

// The format a file's extension names (".srt", ".vtt", ".ass", ".ssa", any letter case).
std::optional<SubtitleFormat> subtitle_format_of(std::string_view ext);

// The file's bytes as UTF-8: a UTF-8 or UTF-16 byte order mark is honoured and dropped; bytes
// that are not valid UTF-8 are read as Windows-1252, the encoding most older Western subtitle
// files use (it agrees with Latin-1 wherever Latin-1 has a printable letter).
std::string subtitle_text_utf8(std::string_view bytes);

// The cues of a subtitle file, in order of their start. The content decides the format when
// it says so plainly (a "WEBVTT" header, a "[Script Info]" or "[Events]" section); otherwise
// `hint` does, and without a hint the file is read as SubRip. Cues without text are dropped.
std::vector<SubtitleCue> parse_subtitles(std::string_view bytes, std::optional<SubtitleFormat> hint = std::nullopt);

// ---- The text rules behind parse_subtitles ----

// "01:02:03,450", "01:02:03.45", "02:03.450" (WebVTT without hours) as seconds, or nothing.
std::optional<double> read_cue_time(std::string_view text);
// "0:01:02.34" (ASS: hours, minutes, seconds and hundredths) as seconds, or nothing.
std::optional<double> read_ass_time(std::string_view text);
// A cue's text without HTML-like tags, WebVTT timestamps and character references, or ASS
// override blocks ({\an8}, {\i1}); "\N" and line breaks become spaces and runs of blanks one.
std::string plain_cue_text(std::string_view text);

}  // namespace media
