/*
 * Ranks full-text matches with a BM25-style score as the SQL function relevance, registered on
 * FTS5 by add_relevance_function. At a query's first row, learn_query stores the average text
 * length and one weight per phrase in the query's auxdata, and each later row reuses them. Each
 * row's score adds, per phrase, its weight times a saturating count of its occurrences, damped for
 * texts longer than average.
 */
#include "store/search_relevance.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace store {
namespace {

constexpr double K1 = 1.2;  // how quickly more occurrences of a word stop counting
constexpr double B = 0.75;  // how much a longer text is marked down

// What is the same for every row of one query: worked out at its first row.
struct QueryFacts {
    double average_length = 1;
    std::vector<double> word_weight;  // by phrase
    std::vector<double> occurrences;  // by phrase, for the row being ranked
};

// xQueryPhrase calls this once per row holding the phrase; returning SQLITE_DONE stops the scan at
// COMMON_WORD_ROWS, so counting a common word costs at most that many rows.
int count_until_common(const Fts5ExtensionApi*, Fts5Context*, void* counted) {
    auto& rows = *static_cast<sqlite3_int64*>(counted);
    return ++rows >= COMMON_WORD_ROWS ? SQLITE_DONE : SQLITE_OK;
}

// Example: 100 rows, 9 with the word gives ln(91.5 / 9.5), about 2.27; 60 with it gives a negative
// log, floored to 1e-6 so the word still counts a little.
double weight_of(sqlite3_int64 rows_with_word, sqlite3_int64 rows) {
    rows_with_word = std::min(rows_with_word, rows);
    const double weight = std::log((static_cast<double>(rows - rows_with_word) + 0.5) /
                                   (static_cast<double>(rows_with_word) + 0.5));
    return weight > 0 ? weight : 1e-6;
}

// Phrases from whole_words on, the word still being typed, are not counted but weighted as if
// found in COMMON_WORD_ROWS rows.
int learn_query(const Fts5ExtensionApi* api, Fts5Context* fts, int whole_words, QueryFacts& facts) {
    sqlite3_int64 rows = 0, tokens = 0;
    int rc = api->xRowCount(fts, &rows);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
    if (rc != SQLITE_OK) return rc;
    // An empty index falls back to 1, so the length ratio in relevance never divides by zero.
    facts.average_length = rows > 0 && tokens > 0 ? static_cast<double>(tokens) / static_cast<double>(rows) : 1;
    const int phrases = api->xPhraseCount(fts);
    facts.occurrences.assign(static_cast<std::size_t>(phrases), 0);
    for (int i = 0; i < phrases; ++i) {
        sqlite3_int64 with_word = COMMON_WORD_ROWS;
        if (i < whole_words) {
            with_word = 0;
            rc = api->xQueryPhrase(fts, i, &with_word, count_until_common);
            if (rc != SQLITE_OK) return rc;
        }
        facts.word_weight.push_back(weight_of(with_word, rows));
    }
    return SQLITE_OK;
}

void relevance(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int argc, sqlite3_value** argv) {
    // The auxdata lives for one query, so only its first row pays for learn_query.
    auto* facts = static_cast<QueryFacts*>(api->xGetAuxdata(fts, 0));
    if (!facts) {
        auto learned = new QueryFacts;
        const int whole_words = argc > 0 ? sqlite3_value_int(argv[0]) : 0;
        if (int rc = learn_query(api, fts, whole_words, *learned); rc != SQLITE_OK) {
            delete learned;
            sqlite3_result_error_code(result, rc);
            return;
        }
        if (int rc = api->xSetAuxdata(fts, learned, [](void* p) { delete static_cast<QueryFacts*>(p); });
            rc != SQLITE_OK) {
            sqlite3_result_error_code(result, rc);  // xSetAuxdata deleted it
            return;
        }
        facts = learned;
    }
    auto& occurrences = facts->occurrences;
    // The vector is shared by all rows of the query, so it is cleared for each.
    std::fill(occurrences.begin(), occurrences.end(), 0.0);
    int instances = 0, length = 0;
    int rc = api->xInstCount(fts, &instances);
    for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
        int phrase = 0, column = 0, offset = 0;
        rc = api->xInst(fts, i, &phrase, &column, &offset);
        if (rc == SQLITE_OK && phrase >= 0 && static_cast<std::size_t>(phrase) < occurrences.size())
            occurrences[static_cast<std::size_t>(phrase)] += 1;
    }
    if (rc == SQLITE_OK) rc = api->xColumnSize(fts, -1, &length);
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(result, rc);
        return;
    }
    // Example: length 20 against an average of 10 gives 1.2 × (0.25 + 1.5) = 2.1, so one
    // occurrence adds weight × 2.2 / 3.1.
    const double length_factor = K1 * (1 - B + B * static_cast<double>(length) / facts->average_length);
    double score = 0;
    for (std::size_t i = 0; i < occurrences.size(); ++i)
        score += facts->word_weight[i] * occurrences[i] * (K1 + 1) / (occurrences[i] + length_factor);
    // Negated so that ORDER BY score, ascending, puts the best rows first.
    sqlite3_result_double(result, -score);
}

fts5_api* fts5_of(sqlite3* db) {
    fts5_api* api = nullptr;
    sqlite3_stmt* stmt = nullptr;
    // Binding a pointer of type fts5_api_ptr to fts5(?1) is how SQLite hands out its FTS5 API; api
    // stays null if this fails.
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) == SQLITE_OK) {
        sqlite3_bind_pointer(stmt, 1, &api, "fts5_api_ptr", nullptr);
        sqlite3_step(stmt);
    }
    sqlite3_finalize(stmt);
    return api;
}

}  // namespace

bool add_relevance_function(sqlite3* db) {
    fts5_api* api = fts5_of(db);
    return api && api->xCreateFunction(api, "relevance", nullptr, relevance, nullptr) == SQLITE_OK;
}

}  // namespace store
