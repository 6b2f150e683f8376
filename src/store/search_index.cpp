#include "store/search_index.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "common/text.hpp"

namespace store {
namespace {

// How each indexed kind reads its text from its own table. Sections and lessons are found by
// the title the user sees: the custom title when one is set, else the clean title.
struct IndexedKind {
    const char* kind;
    const char* table;
    const char* fts;
    const char* watched;          // the columns the text is made of
    const char* new_text;         // the text as the triggers read it from the new row
    const char* old_key;          // ... and the id from the old row
    const char* text;             // the text as the build reads it
};

constexpr IndexedKind INDEXED[] = {
    {"course", "courses", "course_fts", "title", "COALESCE(new.title, '')", "old.id", "COALESCE(title, '')"},
    {"section", "sections", "section_fts", "title, custom_title", "COALESCE(new.custom_title, new.title, '')",
     "old.id", "COALESCE(custom_title, title, '')"},
    {"lesson", "lessons", "lesson_fts", "title, custom_title", "COALESCE(new.custom_title, new.title, '')",
     "old.id", "COALESCE(custom_title, title, '')"},
    {"note", "notes", "note_fts", "body", "COALESCE(new.body, '')", "old.id", "COALESCE(body, '')"},
};

std::string doc_of(const IndexedKind& k, const std::string& key) {
    return std::string("(SELECT doc FROM search_docs WHERE kind = '") + k.kind + "' AND item_id = " + key + ")";
}

void create_kind(Connection& conn, const IndexedKind& k) {
    const std::string table = k.table, fts = k.fts, kind = k.kind;
    // The index keeps its own copy of these short texts, so highlighting reads nothing else.
    // The first letters of words have indexes of their own, as the transcript lines' do.
    conn.exec("CREATE VIRTUAL TABLE IF NOT EXISTS " + fts + " USING fts5(text, prefix='1 2', " +
              "tokenize='unicode61 remove_diacritics 2')");
    conn.exec("CREATE TRIGGER IF NOT EXISTS " + table + "_search_insert AFTER INSERT ON " + table + " BEGIN " +
              "INSERT INTO search_docs (kind, item_id) VALUES ('" + kind + "', new.id); " +
              "INSERT INTO " + fts + " (rowid, text) VALUES (last_insert_rowid(), " + k.new_text + "); END");
    conn.exec("CREATE TRIGGER IF NOT EXISTS " + table + "_search_update AFTER UPDATE OF " + k.watched + " ON " +
              table + " BEGIN " + "UPDATE " + fts + " SET text = " + k.new_text + " WHERE rowid = " +
              doc_of(k, "new.id") + "; END");
    conn.exec("CREATE TRIGGER IF NOT EXISTS " + table + "_search_delete AFTER DELETE ON " + table + " BEGIN " +
              "DELETE FROM " + fts + " WHERE rowid = " + doc_of(k, k.old_key) + "; " +
              "DELETE FROM search_docs WHERE kind = '" + kind + "' AND item_id = " + k.old_key + "; END");
}

bool table_has_rows(Connection& conn, const char* table) {
    auto row = conn.prepare(std::string("SELECT EXISTS (SELECT 1 FROM ") + table + ") AS any_row");
    return row.step() && row.integer("any_row") != 0;
}

}  // namespace

void create_search_index(Connection& conn) {
    // Which row each index entry stands for. The tables' own rowids would not do: without an
    // integer primary key they may change in a VACUUM.
    conn.exec(R"(CREATE TABLE IF NOT EXISTS search_docs (
        doc INTEGER PRIMARY KEY,
        kind TEXT NOT NULL,
        item_id TEXT,
        UNIQUE (kind, item_id)))");
    conn.exec("CREATE TABLE IF NOT EXISTS search_index_state (id INTEGER PRIMARY KEY CHECK (id = 1), built INTEGER NOT NULL)");
    for (const auto& k : INDEXED) create_kind(conn, k);
    auto known = conn.prepare("SELECT built FROM search_index_state WHERE id = 1");
    if (known.step()) return;
    known.reset();
    // A database written before the index existed has rows the triggers never saw.
    bool built = true;
    for (const auto& k : INDEXED)
        if (table_has_rows(conn, k.table)) built = false;
    conn.prepare("INSERT INTO search_index_state (id, built) VALUES (1, ?1)").bind(1, built).run();
}

bool search_index_ready() {
    Operation op;
    auto state = op.prepare("SELECT built FROM search_index_state WHERE id = 1");
    const bool ready = state.step() && state.integer("built") != 0;
    state.reset();
    op.commit();
    return ready;
}

namespace {

// How long one batch of the build may read and index rows. A position save that arrives
// meanwhile waits for the rest of the batch and its commit, so this, and not the number of
// rows (whose cost varies with the machine and with the length of the texts), bounds its wait.
constexpr auto BATCH_TIME = std::chrono::milliseconds(4);

// Indexes up to `batch` rows of one kind whose id comes after `after` in one short operation,
// fewer when BATCH_TIME has passed; gives the last id read, or nothing when the table has no
// more rows. Rows go in the order of their ids, the order of the index of which entries stand
// for which row: in the tables' own order (ids are random) each batch would rewrite pages all
// over that index, and its commit would take longer than the batch itself. A row without an id
// could never be shown, so it is not indexed.
std::optional<std::string> build_batch(const IndexedKind& k, const std::string& after, std::size_t batch) {
    Operation op;
    auto rows = op.prepare(std::string("SELECT id, ") + k.text + " AS text FROM " + k.table +
                           " WHERE id > ?1 ORDER BY id LIMIT ?2");
    auto add_doc = op.prepare("INSERT OR IGNORE INTO search_docs (kind, item_id) VALUES (?1, ?2)");
    auto add_text = op.prepare(std::string("INSERT INTO ") + k.fts + " (rowid, text) VALUES (?1, ?2)");
    rows.bind(1, after).bind(2, static_cast<std::int64_t>(batch));
    const auto id = rows.index_of("id"), text = rows.index_of("text");
    std::optional<std::string> last;
    const auto stop_at = std::chrono::steady_clock::now() + BATCH_TIME;
    while ((!last || std::chrono::steady_clock::now() < stop_at) && rows.step()) {
        last = std::string(rows.text_view(id));
        add_doc.bind(1, k.kind).bind_view(2, *last);
        add_doc.run();
        add_doc.reset();
        // A row the triggers indexed already is left as it is.
        if (op.changes() == 0) continue;
        add_text.bind(1, static_cast<std::int64_t>(sqlite3_last_insert_rowid(op.connection().handle())))
            .bind_view(2, rows.text_view(text))
            .run();
        add_text.reset();
    }
    rows.reset();
    op.commit();
    return last;
}

// Runs `step` (one operation) until it reports that it had nothing more to do. After each, the
// build waits as long as the step took: on a busy machine the thread of a waiting position save
// gets the processor as well as the store lock.
template <typename Step>
void in_steps(Step step) {
    while (true) {
        const auto started = std::chrono::steady_clock::now();
        if (!step()) return;
        std::this_thread::sleep_for(std::chrono::steady_clock::now() - started);
    }
}

}  // namespace

void build_search_index(std::size_t batch) {
    if (search_index_ready()) return;
    for (const auto& k : INDEXED) {
        std::string after;
        in_steps([&] {
            auto last = build_batch(k, after, batch);
            if (last) after = std::move(*last);
            return last.has_value();
        });
    }
    Operation op;
    op.exec("UPDATE search_index_state SET built = 1 WHERE id = 1");
    op.commit();
}

// ---- The query ----

namespace {

// The characters FTS5's unicode61 tokenizer keeps in a word (letters, numbers, private use);
// everything else separates words, so a quoted word never becomes an empty phrase.
bool is_word_char(char32_t c) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK | U_GC_CO_MASK)) != 0;
}

}  // namespace

TypedWords typed_words(std::string_view typed) {
    TypedWords out;
    std::string word;
    bool ends_in_word = false;
    for (std::size_t at = 0; at < typed.size();) {
        const auto decoded = common::text::decode_at(typed, at);
        ends_in_word = decoded.valid && is_word_char(decoded.code_point);
        if (ends_in_word) {
            word.append(typed.substr(at, decoded.length));
        } else if (!word.empty()) {
            out.words.push_back(std::move(word));
            word.clear();
        }
        at += decoded.length;
    }
    if (!word.empty()) out.words.push_back(std::move(word));
    // Only a word still being typed is matched as the start of a longer word.
    out.last_is_prefix = ends_in_word;
    return out;
}

std::string match_expression(std::string_view typed) {
    const auto typed_out = typed_words(typed);
    std::string expression;
    for (std::size_t i = 0; i < typed_out.words.size(); ++i) {
        if (i) expression += ' ';
        // Words hold no quote, so they need no escaping inside the string.
        expression += '"' + typed_out.words[i] + '"';
    }
    if (typed_out.last_is_prefix) expression += '*';
    return expression;
}

std::string fold_word(std::string_view word) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<int32_t>(word.size())));
    icu::UnicodeString decomposed = U_SUCCESS(status) ? nfd->normalize(text, status) : text;
    if (U_FAILURE(status)) decomposed = text;
    icu::UnicodeString kept;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        if (!(U_GET_GC_MASK(c) & U_GC_M_MASK)) kept.append(c);
        i += U16_LENGTH(c);
    }
    kept.foldCase();
    std::string out;
    kept.toUTF8String(out);
    return out;
}

namespace {

struct WordSpan {
    std::size_t begin, end;  // bytes
    bool matched;
};

std::size_t utf16_length(std::string_view utf8) {
    std::size_t units = 0;
    for (std::size_t at = 0; at < utf8.size();) {
        const auto decoded = common::text::decode_at(utf8, at);
        units += decoded.code_point > 0xFFFF ? 2 : 1;
        at += decoded.length;
    }
    return units;
}

}  // namespace

MarkedText mark_words(std::string_view text, const TypedWords& query, std::size_t max_words) {
    std::vector<std::string> wanted;
    for (const auto& word : query.words) wanted.push_back(fold_word(word));
    auto matches_query = [&](std::string_view word) {
        const std::string folded = fold_word(word);
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            if (folded == wanted[i]) return true;
            if (i + 1 == wanted.size() && query.last_is_prefix && folded.compare(0, wanted[i].size(), wanted[i]) == 0)
                return true;
        }
        return false;
    };
    std::vector<WordSpan> words;
    constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    std::size_t begin = NONE;  // where the word being read began
    for (std::size_t at = 0; at <= text.size();) {
        const bool inside = at < text.size() && [&] {
            const auto decoded = common::text::decode_at(text, at);
            return decoded.valid && is_word_char(decoded.code_point);
        }();
        if (inside && begin == NONE) begin = at;
        if (!inside && begin != NONE) {
            words.push_back({begin, at, matches_query(text.substr(begin, at - begin))});
            begin = NONE;
        }
        if (at == text.size()) break;
        at += common::text::decode_at(text, at).length;
    }

    // A long text is cut to `max_words` words, starting a few words before the first match.
    std::size_t from = 0, to = text.size();
    bool cut_head = false, cut_tail = false;
    if (max_words && words.size() > max_words) {
        std::size_t first = 0;
        while (first < words.size() && !words[first].matched) ++first;
        if (first == words.size()) first = 0;
        const std::size_t start = std::min(first > 4 ? first - 4 : 0, words.size() - max_words);
        const std::size_t last = start + max_words - 1;
        if (start > 0) {
            from = words[start].begin;
            cut_head = true;
        }
        if (last + 1 < words.size()) {
            to = words[last].end;
            cut_tail = true;
        }
    }
    MarkedText out;
    if (cut_head) out.text = "…";
    std::size_t units = cut_head ? 1 : 0, at = from;
    for (const auto& word : words) {
        if (word.begin < from || word.end > to || !word.matched) continue;
        const std::string_view before = text.substr(at, word.begin - at), inside = text.substr(word.begin, word.end - word.begin);
        units += utf16_length(before);
        const std::size_t start = units;
        units += utf16_length(inside);
        out.highlights.emplace_back(start, units);
        at = word.end;
    }
    out.text += common::text::to_valid_utf8(text.substr(from, to - from));
    if (cut_tail) out.text += "…";
    return out;
}

namespace {

// True when the section (an SQL expression) or any section above it is hidden. Asked only of
// the few rows a search shows, it walks up from each instead of gathering every hidden section
// of the library first. UNION (not UNION ALL) ends the walk even on a cycle of parents.
std::string hidden_from_above(const char* section) {
    return std::string("EXISTS (WITH RECURSIVE up(id, hidden, parent_id) AS (") +
           "SELECT id, hidden, parent_id FROM sections WHERE id = " + section +
           " UNION SELECT s.id, s.hidden, s.parent_id FROM sections s JOIN up ON s.id = up.parent_id) " +
           "SELECT 1 FROM up WHERE COALESCE(up.hidden, 0) != 0)";
}

// Ranking reads every occurrence of the words in every row it ranks, so a word found in most
// rows of a large index (a common word, the first letters of a word being typed) would cost time
// in proportion to the whole index. Only the first CANDIDATES matches of a kind are ranked: when
// a query matches more rows than that, the best of those are shown.
constexpr int CANDIDATES = 1000;

// The best `?2` candidates of an index by relevance (search_relevance.hpp; `?5` is how many of
// the words are whole); the rows to show are joined to these only.
std::string matches(const char* fts) {
    return std::string("candidates AS (SELECT rowid AS doc, relevance(") + fts + ", ?5) AS score FROM " + fts +
           " WHERE " + fts + " MATCH ?1 LIMIT " + std::to_string(CANDIDATES) + "), " +
           "matches AS (SELECT doc, score FROM candidates ORDER BY score LIMIT ?2) ";
}

// One kind's query: the candidates ranked, and the best visible `?3` of them joined to their
// rows with the text the snippet is made from. How many ranked rows there were tells whether
// hidden rows were left out of a full window.
std::string kind_sql(const char* fts, const std::string& text, const std::string& columns, const std::string& joins,
                     const std::string& visible) {
    return "WITH " + matches(fts) + "SELECT (SELECT COUNT(*) FROM matches) AS ranked_rows, " +
           columns + ", " + text + " AS text FROM matches " + joins + " WHERE " + visible +
           " ORDER BY matches.score LIMIT ?3";
}

// Visible when shown hidden items, or neither the lesson nor any section above it is hidden.
std::string lesson_visible() {
    return std::string("(?4 OR (COALESCE(l.hidden, 0) = 0 AND (l.section_id IS NULL OR NOT ") +
           hidden_from_above("l.section_id") + ")))";
}

std::string courses_sql() {
    return kind_sql("course_fts", "c.title",
                    "c.id AS course_id, c.title AS course_title, c.archived, NULL AS section_id, "
                    "NULL AS section_title, NULL AS lesson_id, NULL AS lesson_title, NULL AS note_id, NULL AS time",
                    "JOIN search_docs d ON d.doc = matches.doc JOIN courses c ON c.id = d.item_id", "(?4 OR 1)");
}

std::string sections_sql() {
    return kind_sql("section_fts", "COALESCE(s.custom_title, s.title)",
                    "c.id AS course_id, c.title AS course_title, c.archived, s.id AS section_id, "
                    "COALESCE(s.custom_title, s.title) AS section_title, NULL AS lesson_id, NULL AS lesson_title, "
                    "NULL AS note_id, NULL AS time",
                    "JOIN search_docs d ON d.doc = matches.doc JOIN sections s ON s.id = d.item_id "
                    "JOIN courses c ON c.id = s.course_id",
                    "(?4 OR NOT " + hidden_from_above("s.id") + ")");
}

constexpr const char* LESSON_COLUMNS =
    "c.id AS course_id, c.title AS course_title, c.archived, l.section_id, "
    "COALESCE(s.custom_title, s.title) AS section_title, l.id AS lesson_id, "
    "COALESCE(l.custom_title, l.title) AS lesson_title, ";
constexpr const char* LESSON_JOINS =
    " JOIN courses c ON c.id = l.course_id LEFT JOIN sections s ON s.id = l.section_id";

std::string lessons_sql() {
    return kind_sql("lesson_fts", "COALESCE(l.custom_title, l.title)", std::string(LESSON_COLUMNS) + "NULL AS note_id, NULL AS time",
                    std::string("JOIN search_docs d ON d.doc = matches.doc JOIN lessons l ON l.id = d.item_id") +
                        LESSON_JOINS,
                    lesson_visible());
}

std::string notes_sql() {
    // A note kept for a lesson that is gone still belongs to its course; a hidden lesson hides
    // its notes.
    return kind_sql("note_fts", "n.body",
                    "c.id AS course_id, c.title AS course_title, c.archived, l.section_id, "
                    "COALESCE(s.custom_title, s.title) AS section_title, n.lesson_id AS lesson_id, "
                    "COALESCE(l.custom_title, l.title) AS lesson_title, n.id AS note_id, n.t AS time",
                    "JOIN search_docs d ON d.doc = matches.doc JOIN notes n ON n.id = d.item_id "
                    "JOIN courses c ON c.id = n.course_id LEFT JOIN lessons l ON l.id = n.lesson_id "
                    "LEFT JOIN sections s ON s.id = l.section_id",
                    std::string("(l.id IS NULL OR ") + lesson_visible() + ")");
}

std::string transcripts_sql() {
    return kind_sql("transcript_fts", "t.text", std::string(LESSON_COLUMNS) + "NULL AS note_id, t.start AS time",
                    std::string("JOIN transcript_lines t ON t.id = matches.doc JOIN lessons l ON l.id = t.lesson_id") +
                        LESSON_JOINS,
                    lesson_visible());
}

struct Columns {
    ColumnIndex course_id, course_title, archived, section_id, section_title, lesson_id, lesson_title, note_id,
        time, text;
    explicit Columns(const Statement& s)
        : course_id(s.index_of("course_id")),
          course_title(s.index_of("course_title")),
          archived(s.index_of("archived")),
          section_id(s.index_of("section_id")),
          section_title(s.index_of("section_title")),
          lesson_id(s.index_of("lesson_id")),
          lesson_title(s.index_of("lesson_title")),
          note_id(s.index_of("note_id")),
          time(s.index_of("time")),
          text(s.index_of("text")) {}
};

SearchHit read_hit(const Statement& row, const Columns& col, const TypedWords& query, std::size_t max_words) {
    SearchHit hit;
    hit.course_id = std::string(row.text_view(col.course_id));
    hit.course_title = std::string(row.text_view(col.course_title));
    hit.archived = row.opt_integer(col.archived).value_or(0) != 0;
    hit.section_id = row.opt_text(col.section_id);
    hit.section_title = row.opt_text(col.section_title);
    hit.lesson_id = row.opt_text(col.lesson_id);
    hit.lesson_title = row.opt_text(col.lesson_title);
    hit.note_id = row.opt_text(col.note_id);
    hit.time = row.opt_real(col.time);
    auto marked = mark_words(row.text_view(col.text), query, max_words);
    hit.snippet = std::move(marked.text);
    hit.highlights = std::move(marked.highlights);
    return hit;
}

// Runs one kind's query. Hidden rows are left out after ranking, so when fewer than `limit`
// rows were shown out of a full window of ranked matches, the query runs again over every
// candidate.
struct KindQuery {
    std::string expression;
    const TypedWords& words;
    std::int64_t limit;
    bool show_hidden;
    std::int64_t whole_words;  // the words before the one still being typed
};

// Words of a note or a line of speech shown around the first match.
constexpr std::size_t SNIPPET_WORDS = 24;

std::vector<SearchHit> run_kind(Operation& op, const std::string& sql, const KindQuery& query,
                                std::size_t max_words = 0) {
    const std::int64_t limit = query.limit;
    std::vector<SearchHit> hits;
    for (std::int64_t window : {limit * 2 + 8, std::int64_t{-1}}) {
        hits.clear();
        std::int64_t ranked = window;  // unknown when no row came back
        auto rows = op.prepare(sql);
        rows.bind(1, query.expression).bind(2, window).bind(3, limit).bind(4, query.show_hidden);
        rows.bind(5, query.whole_words);
        const Columns col(rows);
        const auto ranked_rows = rows.index_of("ranked_rows");
        while (rows.step()) {
            hits.push_back(read_hit(rows, col, query.words, max_words));
            ranked = rows.opt_integer(ranked_rows).value_or(window);
        }
        rows.reset();
        if (static_cast<std::int64_t>(hits.size()) >= limit || (window > 0 && ranked < window) || window < 0) break;
    }
    return hits;
}

// Hits of one course together, the courses in the order of their best hit.
void gather_by_course(std::vector<SearchHit>& hits) {
    std::unordered_map<std::string, std::size_t> first_place;
    for (std::size_t i = 0; i < hits.size(); ++i) first_place.emplace(hits[i].course_id, i);
    std::stable_sort(hits.begin(), hits.end(), [&](const SearchHit& a, const SearchHit& b) {
        return first_place.at(a.course_id) < first_place.at(b.course_id);
    });
}

// The query a kind is searched with. A word still being typed matches every word it begins,
// and the full-text index gathers all their rows before it hands over the first, which for a
// common word costs more than the rest of the search. When the word as typed is already a
// whole word with a full window of candidates of its own, those are ranked instead: each of
// them matches the typed prefix too, and the prefix would only add rows past the window.
KindQuery query_for_kind(Operation& op, const char* fts, const KindQuery& as_typed, const std::string& whole_expression) {
    if (!as_typed.words.last_is_prefix || whole_expression.empty()) return as_typed;
    auto whole = op.prepare(std::string("SELECT COUNT(*) AS rows FROM (SELECT 1 FROM ") + fts + " WHERE " + fts +
                            " MATCH ?1 LIMIT " + std::to_string(CANDIDATES) + ")");
    whole.bind(1, whole_expression);
    const bool full_window = whole.step() && whole.integer("rows") >= CANDIDATES;
    whole.reset();
    if (!full_window) return as_typed;
    KindQuery by_whole_words = as_typed;
    by_whole_words.expression = whole_expression;
    by_whole_words.whole_words = static_cast<std::int64_t>(as_typed.words.words.size());
    return by_whole_words;
}

}  // namespace

SearchResults search(const SearchRequest& request) {
    SearchResults results;
    const std::string expression = match_expression(request.text);
    const TypedWords words = typed_words(request.text);
    Operation op;
    {
        auto state = op.prepare("SELECT built FROM search_index_state WHERE id = 1");
        results.ready = state.step() && state.integer("built") != 0;
    }
    if (!expression.empty() && request.limit > 0) {
        const auto whole_words = static_cast<std::int64_t>(words.words.size()) - (words.last_is_prefix ? 1 : 0);
        const KindQuery query{expression, words, static_cast<std::int64_t>(request.limit), request.show_hidden,
                              whole_words};
        const std::string whole_expression = words.last_is_prefix ? match_expression(request.text + " ") : "";
        auto in = [&](const char* fts) { return query_for_kind(op, fts, query, whole_expression); };
        results.courses = run_kind(op, courses_sql(), in("course_fts"));
        results.sections = run_kind(op, sections_sql(), in("section_fts"));
        results.lessons = run_kind(op, lessons_sql(), in("lesson_fts"));
        results.notes = run_kind(op, notes_sql(), in("note_fts"), SNIPPET_WORDS);
        results.transcripts = run_kind(op, transcripts_sql(), in("transcript_fts"), SNIPPET_WORDS);
        for (auto* hits : {&results.sections, &results.lessons, &results.notes, &results.transcripts})
            gather_by_course(*hits);
    }
    op.commit();
    return results;
}

}  // namespace store
