// How well a row of a full-text index matches the search: the ranking function the search's
// queries order by, added to every connection the store opens.
#pragma once

#include <sqlite3.h>

namespace store {

// Adds `relevance(<index>, whole_words)` to the connection's full-text indexes: BM25 as SQLite's
// own bm25() computes it (lower is better), except in how a word's rarity is found. bm25() counts
// every row that holds each word, which for a common word in a large index (or a word still being
// typed, matched as a prefix) costs more than all the rest of a search. Here the count stops at
// COMMON_WORD_ROWS: every word found in at least that many rows weighs as one found in exactly
// that many. Only the first `whole_words` words of the query are counted; the words after them
// (the one still being typed) weigh as common words.
// False when SQLite was built without full-text search.
bool add_relevance_function(sqlite3* db);

inline constexpr int COMMON_WORD_ROWS = 1000;

}  // namespace store
