// Store records as JSON: member names are the column names.
#pragma once

#include <nlohmann/json.hpp>

#include "store/records.hpp"

namespace store {

void to_json(nlohmann::json& out, const ResumePoint& resume);
void to_json(nlohmann::json& out, const CourseSummary& course);
void to_json(nlohmann::json& out, const LibraryCounts& counts);
void to_json(nlohmann::json& out, const LessonEntry& lesson);
void to_json(nlohmann::json& out, const SectionNode& section);
// A section's own members, without its lessons and the sections below it.
nlohmann::json section_fields(const SectionNode& section);
void to_json(nlohmann::json& out, const LessonRecord& lesson);  // every field, abs_path included
void to_json(nlohmann::json& out, const NoteRecord& note);
void to_json(nlohmann::json& out, const NewSection& section);

}  // namespace store
