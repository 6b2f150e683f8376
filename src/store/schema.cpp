// The database file format: four tables, seven indexes and the column migration that brings
// databases written by earlier versions up to date, and the tables that live with their
// operations (measured durations, transcripts, the search index, what each transcript was
// made from).
#include <set>

#include "store/data_dir.hpp"
#include "store/db.hpp"
#include "store/learning_record.hpp"
#include "store/measured_durations.hpp"
#include "store/media_facts.hpp"
#include "store/search_index.hpp"
#include "store/transcript_sources.hpp"
#include "store/transcripts.hpp"

namespace store {
namespace {

constexpr const char* CREATE_TABLES[] = {
    R"(CREATE TABLE IF NOT EXISTS courses (
        id TEXT PRIMARY KEY,
        title TEXT NOT NULL,
        root_path TEXT NOT NULL,
        cover_lesson_id TEXT,
        last_lesson_id TEXT,
        archived INTEGER DEFAULT 0,
        sort_order REAL DEFAULT 0,
        notes TEXT,
        added_at TEXT,
        scanned_at TEXT))",
    R"(CREATE TABLE IF NOT EXISTS sections (
        id TEXT PRIMARY KEY,
        course_id TEXT NOT NULL,
        parent_id TEXT,
        title TEXT,
        rel_path TEXT,
        depth INTEGER DEFAULT 0,
        sort_order REAL DEFAULT 0,
        hidden INTEGER DEFAULT 0,
        manual INTEGER DEFAULT 0,
        custom_title TEXT))",
    R"(CREATE TABLE IF NOT EXISTS lessons (
        id TEXT PRIMARY KEY,
        course_id TEXT NOT NULL,
        section_id TEXT,
        title TEXT,
        raw_name TEXT,
        rel_path TEXT NOT NULL,
        kind TEXT DEFAULT 'video',
        ext TEXT,
        duration REAL DEFAULT 0,
        position REAL DEFAULT 0,
        completed INTEGER DEFAULT 0,
        completed_at TEXT,
        sort_order REAL DEFAULT 0,
        hidden INTEGER DEFAULT 0,
        manual INTEGER DEFAULT 0,
        abs_override TEXT,
        custom_title TEXT))",
    R"(CREATE TABLE IF NOT EXISTS notes (
        id TEXT PRIMARY KEY,
        course_id TEXT NOT NULL,
        lesson_id TEXT,
        t REAL,
        body TEXT,
        created_at TEXT))",
    // The player's and the course view's preferences, kept with the library so that they
    // outlive the page's own storage, which belongs to one port.
    R"(CREATE TABLE IF NOT EXISTS prefs (
        key TEXT PRIMARY KEY,
        value TEXT NOT NULL))",
};

constexpr const char* CREATE_INDEXES[] = {
    "CREATE INDEX IF NOT EXISTS idx_sections_course ON sections(course_id)",
    "CREATE INDEX IF NOT EXISTS idx_sections_parent ON sections(parent_id)",
    "CREATE INDEX IF NOT EXISTS idx_lessons_course ON lessons(course_id)",
    "CREATE INDEX IF NOT EXISTS idx_lessons_section ON lessons(section_id)",
    "CREATE INDEX IF NOT EXISTS idx_lessons_relpath ON lessons(course_id, rel_path)",
    "CREATE INDEX IF NOT EXISTS idx_notes_lesson ON notes(lesson_id)",
    "CREATE INDEX IF NOT EXISTS idx_notes_course ON notes(course_id)",
};

// Columns that earlier versions did not have. They go to the end of their table; nothing
// depends on column order because rows are read by name and inserts name their columns.
struct AddedColumn {
    const char* table;
    const char* column;
    const char* declaration;
};
constexpr AddedColumn MIGRATIONS[] = {
    {"sections", "hidden", "INTEGER DEFAULT 0"},
    {"sections", "manual", "INTEGER DEFAULT 0"},
    {"sections", "custom_title", "TEXT"},
    {"lessons", "hidden", "INTEGER DEFAULT 0"},
    {"lessons", "manual", "INTEGER DEFAULT 0"},
    {"lessons", "abs_override", "TEXT"},
    {"lessons", "custom_title", "TEXT"},
};

std::set<std::string> column_names(Connection& conn, const std::string& table) {
    std::set<std::string> names;
    auto info = conn.prepare("PRAGMA table_info(" + table + ")");
    while (info.step()) names.insert(info.text("name"));
    return names;
}

void add_column(Connection& conn, const AddedColumn& added) {
    if (column_names(conn, added.table).count(added.column)) return;
    conn.exec(std::string("ALTER TABLE ") + added.table + " ADD COLUMN " + added.column + " " +
              added.declaration);
}

}  // namespace

void init_db() {
    // The library's history, notes and thumbnails are the user's own: no other account on
    // the machine may read them.
    prepare_data_dir(data_dir(), thumbs_dir(), db_path());
    std::lock_guard guard(store_lock());
    Connection conn(db_path());
    // Only a brand-new file takes a page size; an existing database keeps its own. Larger
    // pages make the library's whole-table reads and a course's bulk inserts cheaper, at no
    // cost to a single position save.
    conn.exec("PRAGMA page_size=16384");
    // Where the file system cannot hold a write-ahead log the database keeps its journal mode.
    conn.exec("PRAGMA journal_mode=WAL");
    conn.exec("BEGIN IMMEDIATE");
    try {
        for (const char* sql : CREATE_TABLES) conn.exec(sql);
        for (const char* sql : CREATE_INDEXES) conn.exec(sql);
        for (const auto& added : MIGRATIONS) add_column(conn, added);
        create_measured_durations(conn);
        create_learning_record(conn);
        create_media_facts(conn);
        create_transcripts(conn);
        create_search_index(conn);
        create_transcript_sources(conn);
        conn.exec("COMMIT");
    } catch (...) {
        try {
            conn.exec("ROLLBACK");
        } catch (...) {
        }
        throw;
    }
    // One idle connection stays open for the life of the process and never runs a statement.
    // Operations hand their connection on, but close it when one fails part-way; were that the
    // last connection open, closing it would checkpoint the write-ahead log (several fsyncs) and
    // delete it, and the next opening would rebuild the log's index. With this one open the log
    // is checkpointed by its automatic threshold instead. Deliberately never closed: the process
    // may end at any moment, and SQLite recovers the log at the next start.
    static const Connection* const keeper = new Connection(db_path());
    (void)keeper;
}

}  // namespace store
