// One search over the library: full-text indexes of course titles, section and lesson display
// titles and note bodies, kept true by triggers on the tables they mirror, so every store
// operation updates them in its own transaction. Transcript lines have their index beside them
// (transcripts.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/db.hpp"

namespace store {

// Creates the indexes and their triggers when the database has none yet; part of opening it. A
// database that already holds rows is marked as not built: its index is filled in the
// background by build_search_index.
void create_search_index(Connection& conn);

// True once every row written before the index existed is in it.
bool search_index_ready();

// Indexes the rows that are not yet in the index, a batch of at most `batch` rows and a few
// milliseconds per store operation, with a pause as long as the batch after each, so that other
// operations (position saves) wait only for one short batch. Marks the index ready at the end.
// Safe to run again, and while other operations change the tables.
void build_search_index(std::size_t batch = 500);

// What the user typed as words: runs of letters, numbers and private-use characters, the
// characters FTS5's unicode61 tokenizer keeps. The last word is matched as the start of a longer
// word while it is still being typed (no blank after it).
struct TypedWords {
    std::vector<std::string> words;
    bool last_is_prefix = false;
};
TypedWords typed_words(std::string_view typed);

// What the user typed, as an FTS5 expression that matches every word, the last one also as
// the beginning of a word while it is still being typed (no blank after it). Operators,
// quotes and punctuation are never passed on: every word is a quoted string. Empty when the
// text has no word.
std::string match_expression(std::string_view typed);

struct SearchHit {
    std::string course_id;
    std::string course_title;
    bool archived = false;
    std::optional<std::string> section_id;
    std::optional<std::string> section_title;  // display title of the section holding the hit
    std::optional<std::string> lesson_id;
    std::optional<std::string> lesson_title;   // display title
    std::optional<std::string> note_id;
    std::optional<double> time;                // seconds: a note's pin, a transcript line's start
    // Plain text around the match; `highlights` are the matched ranges as [start, end) offsets
    // in UTF-16 code units, the units of a JavaScript string.
    std::string snippet;
    std::vector<std::pair<std::size_t, std::size_t>> highlights;
};

struct SearchResults {
    bool ready = false;
    std::vector<SearchHit> courses;
    std::vector<SearchHit> sections;
    std::vector<SearchHit> lessons;
    std::vector<SearchHit> notes;
    std::vector<SearchHit> transcripts;
};

struct SearchRequest {
    std::string text;
    std::size_t limit = 20;    // per kind
    bool show_hidden = false;  // hidden lessons and sections, and what they hold
};

// Best matches first by relevance, then gathered by course (each course where its best hit
// ranks). Empty lists when the text has no word.
SearchResults search(const SearchRequest& request);

// A word as the index compares it: accents removed and case folded.
std::string fold_word(std::string_view word);

// The text with the words that match the query as [start, end) ranges in UTF-16 code units; a
// text of more than `max_words` words (0: no limit) is cut to that many around its first match,
// with "…" where it was cut.
struct MarkedText {
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> highlights;
};
MarkedText mark_words(std::string_view text, const TypedWords& query, std::size_t max_words = 0);

}  // namespace store
