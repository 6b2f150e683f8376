// What is said in a lesson's video, line by line with its moment, and the full-text index over
// those lines. Lines belong to their lesson: they go with it in the operation that removes it.
#pragma once

#include <string>
#include <vector>

#include "store/db.hpp"

namespace store {

struct TranscriptLine {
    double start = 0;
    double end = 0;
    std::string text;
};

// Creates the table of lines and its index when the database has none yet; part of opening it.
void create_transcripts(Connection& conn);

// Replaces every line of the lesson's transcript (an empty list removes it) in one operation.
bool replace_transcript(const std::string& lesson_id, const std::vector<TranscriptLine>& lines);
// The same inside the caller's operation.
void replace_transcript(Operation& op, const std::string& lesson_id, const std::vector<TranscriptLine>& lines);

// The lesson's lines in time order; empty when it has none.
std::vector<TranscriptLine> get_transcript(const std::string& lesson_id);

// Removes the lines of these lessons inside an operation that is removing the lessons.
void delete_transcripts(Operation& op, const std::vector<std::string>& lesson_ids);

}  // namespace store
