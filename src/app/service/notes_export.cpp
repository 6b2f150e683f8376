/*
 * Builds one Markdown document from a course's notes and serves it as a download. notes_markdown
 * sorts the notes into course-level ones and ones keyed by lesson id. It writes the course heading
 * and the course-level notes, then the root lessons, then each section recursively, in the tree's
 * order. Each nested level adds one '#'. A note whose lesson is not in the tree is never looked
 * up, so it does not appear. api_notes_markdown loads the course, its tree and its notes, and sets
 * the body and download headers.
 */
#include "app/service/notes_export.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "app/service/server.hpp"
#include "common/filenames.hpp"
#include "store/store.hpp"

namespace app::service {

namespace {

using NotesByLesson = std::map<std::string, std::vector<const store::NoteRecord*>>;

// A note as a block quote: every line gets the marker, blank ones too, so the quote cannot
// end inside the note and let a later line be read as the document's own.
void append_note(std::string& out, const store::NoteRecord& note) {
    // Emits one quoted line per '\n'-separated piece, so an empty body still gives one ">" line.
    // For example, "a\n\nb" gives "> a", ">" and "> b".
    std::string_view body = note.body;
    bool first = true;
    while (true) {
        const std::size_t end = body.find('\n');
        std::string_view line = body.substr(0, end);
        // Drops the '\r' of a CRLF ending so it cannot stay inside the quoted line.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out += '>';
        // Only the first line carries the time. With t = 75.9 and body "hi", the line is ">
        // [01:15] hi".
        if (first && note.t) out += ' ' + note_time_mark(*note.t);
        if (!line.empty()) out += ' ';
        out += line;
        out += '\n';
        first = false;
        // A body that ends in '\n' still gets a last bare ">" line, because the empty remainder is
        // emitted before this check.
        if (end == std::string_view::npos) break;
        body.remove_prefix(end + 1);
    }
    // The blank line ends the block quote, so the next note or heading starts its own block.
    out += '\n';
}

void append_heading(std::string& out, int level, std::string_view title) {
    // Markdown has six heading levels, so every section nested deeper than that shares "######".
    out += std::string(static_cast<std::size_t>(std::min(level, 6)), '#') + ' ' + markdown_text(title) + "\n\n";
}

void append_lessons(std::string& out, int level, const std::vector<store::LessonEntry>& lessons,
                    const NotesByLesson& notes) {
    // Every lesson gets its heading, even one with no notes.
    for (const auto& lesson : lessons) {
        append_heading(out, level, lesson.title);
        auto found = notes.find(lesson.id);
        if (found == notes.end()) continue;
        for (const auto* note : found->second) append_note(out, *note);
    }
}

// The course view's order: a section's lessons, then its sub-sections.
void append_section(std::string& out, int level, const store::SectionNode& section, const NotesByLesson& notes) {
    // A section's lessons and sub-sections sit one heading level below the section itself.
    append_heading(out, level, section.title);
    append_lessons(out, level + 1, section.lessons, notes);
    for (const auto& child : section.children) append_section(out, level + 1, child, notes);
}

// The characters RFC 5987 lets stand unencoded in an extended parameter value.
bool is_attr_char(unsigned char c) {
    // Letters and digits stand as they are. The listed punctuation also passes; every other byte
    // is percent-encoded by the caller.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != 0 && std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

void api_notes_markdown(Call& call) {
    const std::string& course_id = call.param();
    auto course = store::get_course(course_id);
    // An unknown course answers 404 before anything else is read.
    if (!course) return send_plain(call.res, 404);
    const auto tree = store::get_course_tree(course_id, false);
    const auto notes = store::list_course_notes(course_id);
    call.res.set_content(notes_markdown(*course, tree, notes), "text/markdown; charset=utf-8");
    call.res.set_header("Content-Disposition", markdown_disposition(course->title));
    // Makes browsers keep the declared text/markdown type rather than guessing one from the
    // content.
    call.res.set_header("X-Content-Type-Options", "nosniff");
}

}  // namespace

std::string note_time_mark(double seconds) {
    // Negative, NaN and infinite times all show as zero. For example, 3725.6 becomes 3725, which
    // prints "[1:02:05]"; 59.9 prints "[00:59]".
    const long long whole = std::isfinite(seconds) && seconds > 0 ? static_cast<long long>(seconds) : 0;
    char buffer[48];
    if (whole < 3600)
        std::snprintf(buffer, sizeof buffer, "[%02lld:%02lld]", whole / 60, whole % 60);
    else
        std::snprintf(buffer, sizeof buffer, "[%lld:%02lld:%02lld]", whole / 3600, whole / 60 % 60, whole % 60);
    return buffer;
}

std::string markdown_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // For example, "C# & *tips*" becomes "C\# \& \*tips\*".
    for (char c : text) {
        if (c == '\r' || c == '\n') {
            out += ' ';
            continue;
        }
        if (std::string_view("\\`*_[]<>#|~&!").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

std::string notes_markdown(const store::CourseSummary& course, const store::CourseTree& tree,
                           const std::vector<store::NoteRecord>& notes) {
    NotesByLesson by_lesson;
    // The pointers point into `notes`, which must outlive both lists. Within each lesson, notes
    // keep their input order.
    std::vector<const store::NoteRecord*> course_notes;
    for (const auto& note : notes) {
        if (note.lesson_id) by_lesson[*note.lesson_id].push_back(&note);
        else course_notes.push_back(&note);
    }
    std::string out;
    append_heading(out, 1, course.title);
    // The course's own text goes in as a note with no time, so it is quoted the same way as any
    // other note.
    if (course.notes && !course.notes->empty()) append_note(out, store::NoteRecord{.body = *course.notes});
    for (const auto* note : course_notes) append_note(out, *note);
    append_lessons(out, 2, tree.root_lessons, by_lesson);
    for (const auto& section : tree.sections) append_section(out, 2, section, by_lesson);
    while (out.size() > 1 && out.ends_with("\n\n")) out.pop_back();
    // The loop above pops trailing blank lines one at a time, so the text ends in exactly one
    // '\n'.
    return out;
}

std::string markdown_disposition(const std::string& course_title) {
    const std::string name = common::filenames::safe_name(course_title) + ".md";
    std::string fallback, encoded;
    bool ascii = true;
    // Every byte goes into `encoded`, ASCII included. For example, "é" (C3 A9) becomes "%C3%A9"
    // there and "_" in the fallback.
    for (unsigned char c : name) {
        if (c >= 0x80) ascii = false;
        // Each byte of a multi-byte character becomes one "_" in the fallback; only the
        // character's first byte leaves a mark.
        if (c >= 0xC0 || c < 0x80) fallback += (c < 0x80 && c != '"' && c != '\\') ? static_cast<char>(c) : '_';
        if (is_attr_char(c)) {
            encoded += static_cast<char>(c);
        } else {
            char hex[4];
            // "%%" prints a literal '%', followed by two uppercase hex digits. The four-byte
            // buffer holds those three characters and the terminator.
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            encoded += hex;
        }
    }
    // Quotes and backslashes were turned into '_', so the fallback cannot end the quoted string
    // early.
    std::string value = "attachment; filename=\"" + fallback + "\"";
    // filename* is added only when some byte is 0x80 or above; a pure-ASCII name needs the plain
    // form alone.
    if (!ascii) value += "; filename*=UTF-8''" + encoded;
    return value;
}

void add_notes_export_routes(Router& router) { router.get("/api/course/<course_id>/notes.md", api_notes_markdown); }

}  // namespace app::service
