// Every public store operation. Each one takes the store lock, works on a connection of its own
// inside one transaction, and reports "not found" by value; a database failure throws.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/limits.hpp"
#include "common/platform.hpp"
#include "scanner/scan.hpp"
#include "store/db.hpp"
#include "store/learning_record.hpp"
#include "store/records.hpp"
#include "store/search_index.hpp"
#include "store/transcripts.hpp"

namespace store {

// ---- Titles ----

using common::limits::MAX_TITLE_LENGTH;
// A title as it is stored: its first MAX_TITLE_LENGTH code points.
std::string stored_title(std::string_view title);

// ---- Course creation and re-scan merge (courses.cpp) ----

// The key under which an old row and a new scan record meet: on Windows lowercased with "\"
// separators, elsewhere the path itself.
std::string path_key(std::string_view rel_path, common::Os os = common::host_os());

std::string create_course(const std::string& title, const std::string& root_path,
                          const std::vector<scanner::ScannedSection>& sections,
                          const std::vector<scanner::ScannedLesson>& lessons);
bool rescan_course(const std::string& course_id, const std::vector<scanner::ScannedSection>& sections,
                   const std::vector<scanner::ScannedLesson>& lessons, common::Os os = common::host_os());

// ---- Library listing, progress and resume (library.cpp) ----

std::vector<CourseSummary> list_courses(std::string_view view = "all");
LibraryCounts counts();
std::optional<CourseSummary> get_course(const std::string& course_id);

// ---- Course tree, lessons and playback state (tree.cpp) ----

CourseTree get_course_tree(const std::string& course_id, bool show_hidden = false);
bool update_course(const std::string& course_id, const CourseUpdate& change);
bool delete_course(const std::string& course_id);
// `os` decides how the course folder and the lesson's relative path are joined.
std::optional<LessonRecord> get_lesson(const std::string& lesson_id, common::Os os = common::host_os());
std::optional<std::string> lesson_abs_path(const std::string& lesson_id, common::Os os = common::host_os());
// Saves the position and, in the same operation, adds the watched time that came with it.
bool set_position(const std::string& lesson_id, double position, const std::vector<WatchReport>& watched = {});
// `day` is the learner's local date, for the learning record.
bool set_completed(const std::string& lesson_id, bool completed, const std::string& day = local_today());
void set_duration(const std::string& lesson_id, std::optional<double> duration);
std::vector<VideoToMeasure> videos_missing_duration(const std::string& course_id);

// ---- Notes (notes.cpp) ----

std::vector<NoteRecord> list_notes(const std::string& course_id, const std::string& lesson_id);
// Every note of the course, each lesson's (or the course's own, without a lesson) in the order
// list_notes gives them.
std::vector<NoteRecord> list_course_notes(const std::string& course_id);
NoteRecord add_note(const std::string& course_id, const std::string& lesson_id, const std::string& body,
                    std::optional<double> t = std::nullopt);
bool update_note(const std::string& note_id, const std::string& body);
bool delete_note(const std::string& note_id);

// ---- Preferences (prefs.cpp) ----

// Every stored preference: its key and its value as JSON text.
std::map<std::string, std::string> read_prefs();
// Sets each key to its JSON text, or removes it when the value is nothing, all in one transaction.
void write_prefs(const std::map<std::string, std::optional<std::string>>& changes);

// ---- Organizer edits (organizer.cpp) ----

bool order_lessons(const std::string& course_id, const std::optional<std::string>& section_id,
                   const std::vector<std::string>& lesson_ids);
bool order_sections(const std::string& course_id, const std::vector<std::string>& section_ids);
bool rename_lesson(const std::string& lesson_id, const std::optional<std::string>& title);
bool rename_section(const std::string& section_id, const std::optional<std::string>& title);
bool set_lesson_hidden(const std::string& lesson_id, bool hidden);
bool set_section_hidden(const std::string& section_id, bool hidden);
bool remove_lesson(const std::string& lesson_id);
bool remove_section(const std::string& section_id);
NewSection add_section(const std::string& course_id, const std::optional<std::string>& title,
                       const std::optional<std::string>& parent_id);
std::string add_manual_lesson(const std::string& course_id, const std::optional<std::string>& section_id,
                              const std::string& abs_path, const std::string& title, const std::string& kind,
                              const std::string& ext);

}  // namespace store
