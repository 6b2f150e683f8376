// A course's notes as one Markdown document to download: the course title, the course's own
// notes, then every section and lesson the course view shows, in its order, with their notes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/records.hpp"

namespace app::service {

// "[mm:ss]" below an hour, "[h:mm:ss]" from one. Fractions are cut, never rounded up, so the
// mark never names a moment after the note's.
std::string note_time_mark(double seconds);

// Text that Markdown shows as written: characters it would read as emphasis, links, code, HTML,
// tables or a heading's closing marks are escaped, and line breaks become spaces so that a title
// stays on its heading's line.
std::string markdown_text(std::string_view text);

// The document. Note bodies are kept as written, inside a block quote each, so that nothing a
// body holds (a "#" line, a "===" underline, a code fence) can become a heading of the document
// or run into the next note. Notes of hidden lessons are left out with the lessons.
std::string notes_markdown(const store::CourseSummary& course, const store::CourseTree& tree,
                           const std::vector<store::NoteRecord>& notes);

// Content-Disposition of the download: "<title>.md" made safe as a file name, with an ASCII
// fallback name and the UTF-8 name as filename* (RFC 5987) when the title is not ASCII.
std::string markdown_disposition(const std::string& course_title);

}  // namespace app::service
