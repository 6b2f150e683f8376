// Every bound the service sets on what it takes in, how long it waits and how much it runs at
// once, each with the reason for its size. The code that enforces a bound names it from here.
#pragma once

#include <cstddef>

namespace common::limits {

// ---- Bodies ----

// The largest body a real request sends is a list of picked files for create-paths (at most 1000
// paths, a few hundred bytes each) or an order of a few thousand lesson ids (tens of bytes each),
// well under a MiB. Twice that leaves room for long paths; a larger body is refused before it is
// held in memory or parsed.
inline constexpr std::size_t MAX_JSON_BODY = 2u << 20;
// Past MAX_JSON_BODY the rest is read and dropped, so the client is still there to be told 413;
// past this much, the connection is given up instead.
inline constexpr std::size_t MAX_DROPPED_BODY = 64u << 20;
// No request of the page nests JSON more than a few levels; a body nested deeper than this is
// taken as unparsable, before a parser spends memory and stack on every level.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;
// An upload's name field is kept only up to this many bytes: far more than a title of
// MAX_TITLE_LENGTH code points with blanks around it, and the rest of a field of any size is
// read past without being held.
inline constexpr std::size_t MAX_NAME_FIELD_BYTES = 64 * 1024;

// ---- Counts in one request ----

// Files picked for a new course: more than any course a person picks by hand; the rest are
// ignored, so one request cannot keep the service copying without end.
inline constexpr std::size_t MAX_CHOSEN_PATHS = 1000;
// Outside files added to an existing course in one request, for the same reason.
inline constexpr std::size_t MAX_ADDED_PATHS = 500;
// Links taken from one import request; the rest are ignored, for the same reason.
inline constexpr std::size_t MAX_LINKS = 50;

// Hits of one kind in a search answer: a page of results the user looks through while typing;
// asking for more gets this many.
inline constexpr std::size_t MAX_SEARCH_HITS = 100;
// What the user types into the search box is a few words; a longer text is cut (in code
// points) so that one query cannot make the index look up thousands of words.
inline constexpr std::size_t MAX_SEARCH_TEXT = 500;

// ---- Stored text ----

// Course titles, custom titles and section names are kept to this many code points wherever
// they are stored: as long as the longest file or folder name a desktop file system allows,
// so a title taken from a name is never cut, while a title sent by a client cannot make every
// later answer that lists it grow without bound.
inline constexpr std::size_t MAX_TITLE_LENGTH = 255;
// A note is a few paragraphs written beside the player; longer text is cut (in code points).
inline constexpr std::size_t MAX_NOTE_LENGTH = 5000;
// The page reports watched time every few seconds and keeps what a failed save could not
// deliver; a hundred reports cover a long time offline, and one report never covers more than a
// day of watching.
inline constexpr std::size_t MAX_WATCH_REPORTS_PER_SAVE = 100;
inline constexpr double MAX_WATCH_REPORT_SECONDS = 86400;

// ---- Preferences ----

// Playback speeds a preference may hold: beyond these a browser's media element mutes the sound
// or refuses the rate.
inline constexpr double MIN_PLAYBACK_SPEED = 0.25;
inline constexpr double MAX_PLAYBACK_SPEED = 4.0;
// A course or section id in a preference: ids are 32 hex digits, and a key longer than this
// can only be a client's mistake.
inline constexpr std::size_t MAX_PREF_ID_BYTES = 64;
// Collapsed sections of one course: more than any course folder has.
inline constexpr std::size_t MAX_COLLAPSED_SECTIONS = 10000;

// ---- Time-outs of outside programs ----

// ffprobe or ffmpeg reading one duration; a run still going after this is killed and the video
// keeps no duration until the next prober.
inline constexpr double PROBE_TIMEOUT_SECONDS = 30.0;
// ffmpeg grabbing one frame for a thumbnail.
inline constexpr double THUMBNAIL_TIMEOUT_SECONDS = 20.0;
// ffmpeg taking the subtitle tracks out of one video: it reads the whole file, which for a
// long lesson on a slow or network disk takes minutes.
inline constexpr double TRACK_EXTRACT_TIMEOUT_SECONDS = 600.0;
// yt-dlp looking up a link's title over the network.
inline constexpr double LINK_LOOKUP_TIMEOUT_SECONDS = 120.0;
// A macOS alert waits for the user to read it and press OK.
inline constexpr double ALERT_TIMEOUT_SECONDS = 120.0;

// ---- Work at once ----

// At most this many downloads run at once; more would split the connection between them and
// finish every one of them later.
inline constexpr std::size_t MAX_DOWNLOADS = 2;
// ffmpeg thumbnail runs at once in the whole process: each is a full decoder, and the page asks
// for many pictures at a time.
inline constexpr std::ptrdiff_t THUMBNAIL_PERMITS = 2;

// ffmpeg runs taking subtitle tracks out of videos at once, in the whole process: each reads a
// whole video file, and more at once would only share the disk between them.
inline constexpr std::ptrdiff_t TRACK_EXTRACT_PERMITS = 2;
// Videos converted on the fly for the page at once, in the whole process: each is a decoder
// and an encoder at full speed, and two already share this machine's cores with playback. One
// lesson has only ever one (a seek replaces it).
inline constexpr std::size_t MAX_CONVERSIONS = 2;
// A conversion whose ffmpeg writes nothing for this long is stuck (a file on a drive that went
// away); it is ended, since only a write to the client would notice that the client has gone.
inline constexpr double CONVERSION_STALL_SECONDS = 60.0;
// A subtitle file is read for a transcript only up to this size: a feature film's subtitles
// are well under a MiB, and a file larger than this is no subtitle file.
inline constexpr std::size_t MAX_SUBTITLE_FILE_BYTES = 16u << 20;

// ---- Connections ----

// Connections the system may queue before the accept thread takes them.
inline constexpr int LISTEN_BACKLOG = 1024;
// Requests served on one kept-alive connection before the service closes it.
inline constexpr std::size_t MAX_REQUESTS_PER_CONNECTION = 10000;

}  // namespace common::limits
