#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/paths.hpp"
#include "store/db.hpp"
#include "store/store.hpp"
#include "support/fresh_process.hpp"
#include "support/support.hpp"

namespace {

using common::Os;

TEST(Timestamps, ShortFormWhenMicrosecondsAreZeroAndSortsAsText) {
    const std::string whole = store::format_timestamp(1700000000, 0);
    const std::string fraction = store::format_timestamp(1700000000, 1);
    const std::string next = store::format_timestamp(1700000001, 0);
    EXPECT_EQ(whole, "2023-11-14T22:13:20+00:00");
    EXPECT_EQ(fraction, "2023-11-14T22:13:20.000001+00:00");
    EXPECT_LT(whole, fraction);
    EXPECT_LT(fraction, next);
    const std::string now = store::now();
    EXPECT_TRUE(now.size() == 25 || now.size() == 32) << now;
    EXPECT_EQ(now.substr(now.size() - 6), "+00:00");
}

TEST(Identifiers, VersionFourHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id = store::uid();
        ASSERT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        EXPECT_EQ(id[12], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

std::vector<std::string> columns(store::Operation& op, const std::string& table) {
    std::vector<std::string> names;
    auto info = op.prepare("PRAGMA table_info(" + table + ")");
    while (info.step()) names.push_back(info.text("name"));
    return names;
}

TEST(InitDb, CreatesSchemaInWalMode) {
    dz::test::fresh_store();
    EXPECT_TRUE(std::filesystem::is_directory(store::thumbs_dir()));
    store::Operation op;
    EXPECT_EQ(columns(op, "courses"), (std::vector<std::string>{"id", "title", "root_path", "cover_lesson_id",
                                                                "last_lesson_id", "archived", "sort_order", "notes",
                                                                "added_at", "scanned_at"}));
    EXPECT_EQ(columns(op, "sections"), (std::vector<std::string>{"id", "course_id", "parent_id", "title", "rel_path",
                                                                 "depth", "sort_order", "hidden", "manual",
                                                                 "custom_title"}));
    EXPECT_EQ(columns(op, "lessons"),
              (std::vector<std::string>{"id", "course_id", "section_id", "title", "raw_name", "rel_path", "kind", "ext",
                                        "duration", "position", "completed", "completed_at", "sort_order", "hidden",
                                        "manual", "abs_override", "custom_title"}));
    EXPECT_EQ(columns(op, "notes"),
              (std::vector<std::string>{"id", "course_id", "lesson_id", "t", "body", "created_at"}));
    // The four tables' own indexes; tables added later bring theirs.
    auto indexes = op.prepare(
        "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' "
        "AND tbl_name IN ('courses', 'sections', 'lessons', 'notes') ORDER BY name");
    std::vector<std::string> names;
    while (indexes.step()) names.push_back(indexes.text("name"));
    EXPECT_EQ(names, (std::vector<std::string>{"idx_lessons_course", "idx_lessons_relpath", "idx_lessons_section",
                                               "idx_notes_course", "idx_notes_lesson", "idx_sections_course",
                                               "idx_sections_parent"}));
    auto mode = op.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode.step());
    EXPECT_EQ(mode.column_name(0), "journal_mode");
    EXPECT_EQ(mode.text("journal_mode"), "wal");
}

TEST(InitDb, MigratesAnOlderDatabaseOnce) {
    dz::test::fresh_store();
    {
        store::Operation op;
        op.exec("DROP TABLE sections");
        op.exec("DROP TABLE lessons");
        op.exec("CREATE TABLE sections (id TEXT PRIMARY KEY, course_id TEXT NOT NULL, parent_id TEXT, title TEXT, "
                "rel_path TEXT, depth INTEGER DEFAULT 0, sort_order REAL DEFAULT 0)");
        op.exec("CREATE TABLE lessons (id TEXT PRIMARY KEY, course_id TEXT NOT NULL, section_id TEXT, title TEXT, "
                "raw_name TEXT, rel_path TEXT NOT NULL, kind TEXT DEFAULT 'video', ext TEXT, duration REAL DEFAULT 0, "
                "position REAL DEFAULT 0, completed INTEGER DEFAULT 0, completed_at TEXT, sort_order REAL DEFAULT 0)");
        op.exec("INSERT INTO sections (id, course_id) VALUES ('s', 'c')");
        op.exec("INSERT INTO lessons (id, course_id, rel_path) VALUES ('l', 'c', 'a.mp4')");
        op.commit();
    }
    store::init_db();
    store::init_db();  // a second start changes nothing
    store::Operation op;
    auto sections = columns(op, "sections");
    EXPECT_EQ(std::vector<std::string>(sections.end() - 3, sections.end()),
              (std::vector<std::string>{"hidden", "manual", "custom_title"}));
    auto lessons = columns(op, "lessons");
    EXPECT_EQ(lessons.size(), 17u);
    EXPECT_EQ(std::vector<std::string>(lessons.end() - 4, lessons.end()),
              (std::vector<std::string>{"hidden", "manual", "abs_override", "custom_title"}));
    auto row = op.prepare("SELECT hidden, manual, abs_override, custom_title FROM lessons");
    ASSERT_TRUE(row.step());
    EXPECT_EQ(row.opt_integer("hidden"), 0);
    EXPECT_EQ(row.opt_integer("manual"), 0);
    EXPECT_FALSE(row.opt_text("abs_override"));
    EXPECT_FALSE(row.opt_text("custom_title"));
}

// ---- Private data directory ----

// Permission bits of a path, not following a final symbolic link.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// init_db on `dir` as data directory, in a fresh process (the data directory is fixed once per
// process) with an empty umask, so that nothing but the program itself narrows the modes; then
// the modes are checked there, with `more_checks`.
void init_db_in_fresh_process(const std::filesystem::path& dir, const std::function<void()>& more_checks = {}) {
    dz::test::in_fresh_process([&] {
        ::umask(0);
        ::setenv("DRAVIK_ZUDEV_DATA", dir.c_str(), 1);
        store::init_db();
        EXPECT_EQ(store::data_dir(), dir.string());
        // An open read keeps the log and shared-memory files in place while they are looked at.
        store::Operation op;
        auto read = op.prepare("SELECT COUNT(*) AS n FROM courses");
        ASSERT_TRUE(read.step());
        for (const char* name : {"draviklearn.db", "draviklearn.db-wal", "draviklearn.db-shm"})
            EXPECT_EQ(mode_of(dir / name), 0600) << name;
        EXPECT_EQ(mode_of(dir), 0700);
        EXPECT_EQ(mode_of(dir / "thumbs"), 0700);
        if (more_checks) more_checks();
    });
}

TEST(PrivateDataDir, FreshFolderAndDatabaseFilesAreOwnerOnly) {
    const dz::test::TempDir temp;
    const auto dir = temp / "new parent" / "Dravik Zudev";
    init_db_in_fresh_process(dir, [&] {
        EXPECT_EQ(mode_of(dir.parent_path()), 0777) << "folders above the data directory keep the usual modes";
    });
}

TEST(PrivateDataDir, FolderOfAnEarlierVersionIsTightened) {
    const dz::test::TempDir temp;
    const auto dir = temp / "Dravik Zudev";
    const mode_t old_umask = ::umask(022);
    std::filesystem::create_directories(dir / "thumbs");
    dz::test::write_file(dir / "thumbs" / "lesson.jpg", "jpeg");
    // An earlier version's database, held open so that its log and shared-memory files exist.
    sqlite3* older = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "draviklearn.db").c_str(), &older), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(older, "PRAGMA journal_mode=WAL; CREATE TABLE kept (v); INSERT INTO kept VALUES (1);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ::umask(old_umask);
    for (const char* name : {"draviklearn.db", "draviklearn.db-wal", "draviklearn.db-shm"})
        ASSERT_EQ(mode_of(dir / name), 0644) << name;
    ASSERT_EQ(mode_of(dir), 0755);

    init_db_in_fresh_process(dir, [&] {
        EXPECT_EQ(mode_of(dir / "thumbs" / "lesson.jpg"), 0644) << "the folder is what keeps thumbnails private";
        // The data survived, and the connection that was open all along still works on it.
        sqlite3_stmt* read = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(older, "SELECT COUNT(*) FROM kept", -1, &read, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(read), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(read, 0), 1);
        sqlite3_finalize(read);
    });
    sqlite3_close(older);
}

TEST(PrivateDataDir, LinkedEntriesAndSharedStickyFoldersAreLeftAlone) {
    const dz::test::TempDir temp;
    const auto shared = temp / "shared";
    const auto outside = temp / "outside";
    std::filesystem::create_directories(shared);
    std::filesystem::create_directories(outside);
    ::chmod(shared.c_str(), 01777);
    ::chmod(outside.c_str(), 0755);
    std::filesystem::create_directory_symlink(outside, shared / "thumbs");
    dz::test::in_fresh_process([&] {
        ::setenv("DRAVIK_ZUDEV_DATA", shared.c_str(), 1);
        store::init_db();
        EXPECT_EQ(mode_of(shared), 01777) << "making a sticky folder private would lock other accounts out";
        EXPECT_EQ(mode_of(outside), 0755) << "a link is not followed out of the data directory";
        EXPECT_EQ(mode_of(shared / "draviklearn.db"), 0600);
    });
}

TEST(Operation, FailureRollsBackAndReleasesTheLock) {
    dz::test::fresh_store();
    bool file_work_ran = false;
    EXPECT_THROW(
        {
            store::Operation op;
            op.exec("INSERT INTO courses (id, title, root_path) VALUES ('a', 'A', '/a')");
            op.after_commit([&] { file_work_ran = true; });
            op.exec("INSERT INTO courses (id, title, root_path) VALUES ('a', 'again', '/a')");  // duplicate key
            op.commit();
        },
        store::DbError);
    EXPECT_FALSE(file_work_ran) << "file work belongs to committed operations only";
    // The lock is free and the database unchanged: the next operation proceeds.
    std::thread other([&] {
        store::Operation op;
        auto count = op.prepare("SELECT COUNT(*) AS n FROM courses");
        ASSERT_TRUE(count.step());
        EXPECT_EQ(count.integer("n"), 0);
        op.exec("INSERT INTO courses (id, title, root_path) VALUES ('b', 'B', '/b')");
        op.after_commit([&] {
            // Runs once the lock is released: taking it again must not block.
            std::unique_lock lock(store::store_lock(), std::try_to_lock);
            file_work_ran = lock.owns_lock();
        });
        op.commit();
    });
    other.join();
    EXPECT_TRUE(file_work_ran);
}

// A job that runs one short operation after another (the search index's build) releases the
// lock and asks for it again at once; an operation that was already waiting must get it first,
// or a position save could wait behind the whole job.
TEST(StoreLock, GoesToTheLongestWaitingThread) {
    auto& lock = store::store_lock();
    std::vector<std::string> order;
    lock.lock();
    std::atomic<bool> asking{false};
    std::thread waiting([&] {
        asking = true;
        std::lock_guard hold(lock);
        order.push_back("waiting");
    });
    while (!asking) std::this_thread::yield();
    // Time to get from the flag into lock(): the holder cannot observe that it is waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lock.unlock();
    lock.lock();
    order.push_back("holder again");
    lock.unlock();
    waiting.join();
    EXPECT_EQ(order, (std::vector<std::string>{"waiting", "holder again"}));
    EXPECT_TRUE(std::unique_lock(lock, std::try_to_lock).owns_lock()) << "free once everyone is done";
}

// What is read from the store stays current while the write generation stays the same: every
// committed change moves it, reads and rolled-back writes leave it.
TEST(Operation, WriteGenerationMovesWithEveryCommittedChange) {
    dz::test::fresh_store();
    auto run = [](const std::string& sql, bool commit) {
        store::Operation op;
        op.exec(sql);
        if (commit) op.commit();
    };
    struct Case {
        std::string name, sql;
        bool commit, moves;
    };
    for (const auto& c : std::vector<Case>{
             {"insert", "INSERT INTO courses (id, title, root_path) VALUES ('a', 'A', '/a')", true, true},
             {"read", "SELECT * FROM courses", true, false},
             {"update", "UPDATE courses SET root_path = '/b' WHERE id = 'a'", true, true},
             {"update of no row", "UPDATE courses SET root_path = '/c' WHERE id = 'none'", true, false},
             {"rolled back", "DELETE FROM courses", false, false},
             {"delete", "DELETE FROM courses", true, true},
         }) {
        const auto before = store::write_generation();
        run(c.sql, c.commit);
        EXPECT_EQ(store::write_generation() != before, c.moves) << c.name;
    }
}

// Operations hand one connection, with its compiled statements, from one to the next; each
// must still begin as if its connection were new.
TEST(Operation, EachStartsCleanOnTheConnectionHandedOn) {
    dz::test::fresh_store();
    auto count_courses = [] {
        store::Operation op;
        auto count = op.prepare("SELECT COUNT(*) AS n FROM courses");
        EXPECT_TRUE(count.step());
        return count.integer("n");
    };

    // Failing part-way through reading rows and after a write: nothing of it remains.
    {
        store::Operation op;
        op.exec("INSERT INTO courses (id, title, root_path) VALUES ('a', 'A', '/a'), ('b', 'B', '/b')");
        op.commit();
    }
    EXPECT_THROW(
        {
            store::Operation op;
            op.exec("INSERT INTO courses (id, title, root_path) VALUES ('c', 'C', '/c')");
            auto rows = op.prepare("SELECT id FROM courses ORDER BY id");
            EXPECT_TRUE(rows.step());
            op.exec("INSERT INTO courses (id, title, root_path) VALUES ('a', 'again', '/a')");  // duplicate key
        },
        store::DbError);
    EXPECT_EQ(count_courses(), 2);

    // The same statement text twice at once: both read their own rows.
    {
        store::Operation op;
        const char* sql = "SELECT id FROM courses WHERE id = ?1";
        auto first = op.prepare(sql);
        auto second = op.prepare(sql);
        first.bind(1, "a");
        second.bind(1, "b");
        ASSERT_TRUE(first.step());
        ASSERT_TRUE(second.step());
        EXPECT_EQ(first.text("id"), "a");
        EXPECT_EQ(second.text("id"), "b");
        op.commit();
    }

    // A write made through another connection (another copy of the program) is seen next time.
    {
        store::Connection other(store::db_path());
        other.exec("INSERT INTO courses (id, title, root_path) VALUES ('z', 'Z', '/z')");
    }
    EXPECT_EQ(count_courses(), 3);

    // A column added after a statement was first compiled is read by name.
    auto first_course = [] {
        store::Operation op;
        auto row = op.prepare("SELECT * FROM courses ORDER BY id LIMIT 1");
        EXPECT_TRUE(row.step());
        auto extra = row.column_count() > 10 ? row.opt_text("extra") : std::nullopt;
        EXPECT_EQ(row.text("id"), "a");
        return extra;
    };
    EXPECT_FALSE(first_course());
    {
        store::Operation op;
        op.exec("ALTER TABLE courses ADD COLUMN extra TEXT DEFAULT 'added'");
        op.commit();
    }
    EXPECT_EQ(first_course(), "added");
    // Leaves the shared schema as the other tests expect it.
    {
        store::Operation op;
        op.exec("ALTER TABLE courses DROP COLUMN extra");
        op.exec("DELETE FROM courses");
        op.commit();
    }
}

}  // namespace

// A large write's page cache is let go when its operation ends, committed or not, so adding a
// big course does not leave the store holding its pages for the rest of the run.
TEST(Operation, LargeCacheLastsOnlyForItsOperation) {
    dz::test::fresh_store();
    auto cache_size = [](store::Operation& op) {
        auto row = op.prepare("PRAGMA cache_size");
        EXPECT_TRUE(row.step());
        return row.column_count() > 0 ? row.integer("cache_size") : 0;
    };
    std::int64_t usual = 0;
    {
        store::Operation op;
        usual = cache_size(op);
        op.commit();
    }
    for (const bool commit : {true, false}) {
        {
            store::Operation op;
            op.use_large_cache();
            EXPECT_LT(cache_size(op), usual) << "a negative size counts KiB: larger is more negative";
            if (commit) op.commit();
        }
        store::Operation op;
        EXPECT_EQ(cache_size(op), usual) << (commit ? "committed" : "rolled back");
    }
    store::create_course("Big", "/big", {}, {});
    store::Operation op;
    EXPECT_EQ(cache_size(op), usual) << "after adding a course";
}
