// The store's foundation: where the data lives, the RAII wrappers around SQLite, and the
// discipline every store operation follows (one process-wide lock, one connection used by one
// operation at a time, one commit or one rollback, file work only after the lock is released).
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform.hpp"

namespace store {

// Fixed on first use for the life of the process: the data directory (common::app_data_dir),
// its thumbnails folder and the database file.
struct DataPaths {
    std::string data_dir;
    std::string thumbs_dir;
    std::string transcripts_dir;  // subtitle tracks taken out of video files
    std::string db_path;
};
const DataPaths& data_paths();
inline const std::string& data_dir() { return data_paths().data_dir; }
inline const std::string& thumbs_dir() { return data_paths().thumbs_dir; }
inline const std::string& transcripts_dir() { return data_paths().transcripts_dir; }
inline const std::string& db_path() { return data_paths().db_path; }

// Current UTC time as ISO 8601 text with microseconds, the fraction left out when zero.
std::string now();
std::string format_timestamp(std::int64_t unix_seconds, int microseconds);
// 32 lowercase hex digits of a random version-4 UUID.
std::string uid();

struct DbError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Statement;

// A result column's place, looked up by name once for loops that read many rows.
struct ColumnIndex {
    int value;
};

// One open SQLite connection with the store's settings: busy time-out 10 s, synchronous NORMAL.
// It keeps the statements it prepared once they are done with, so that a statement run again
// on the same connection is not compiled again.
class Connection {
public:
    explicit Connection(const std::string& path);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Statement prepare(std::string_view sql);
    void exec(std::string_view sql);
    int changes() const;
    sqlite3* handle() const { return db_; }
    // True when no transaction is open and no statement is part-way through its rows: the state
    // in which the connection may serve another operation.
    bool is_idle() const;
    // Pages in the write-ahead log after this connection's last commit.
    int wal_pages() const { return wal_pages_; }

private:
    friend class Statement;
    struct IdleStatement {
        sqlite3_stmt* stmt;
        std::vector<std::string> names;
        int names_compiled;
    };
    void keep(std::string sql, sqlite3_stmt* stmt, std::vector<std::string> names, int names_compiled);

    sqlite3* db_ = nullptr;
    std::map<std::string, IdleStatement, std::less<>> idle_statements_;
    int wal_pages_ = 0;
};

// A prepared statement; columns are read by name, or by a ColumnIndex looked up once. A statement
// never outlives the operation (or connection) that prepared it.
class Statement {
public:
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& operator=(Statement&&) = delete;

    Statement& bind(int index, std::nullopt_t);
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    template <typename T>
    Statement& bind(int index, const std::optional<T>& value) {
        if (!value) return bind(index, std::nullopt);
        return bind(index, *value);
    }
    // Binds text without copying it, for loops that write many rows: the text must stay alive
    // and unchanged until the statement has been stepped and reset. A null pointer binds null.
    Statement& bind_view(int index, std::string_view value);
    Statement& bind_view(int index, const std::string& value) { return bind_view(index, std::string_view(value)); }
    Statement& bind_view(int index, const std::string* value) {
        if (!value) return bind(index, std::nullopt);
        return bind_view(index, std::string_view(*value));
    }

    // Advances to the next row; false when there is none. Throws DbError on failure.
    bool step();
    // Runs a statement that returns no rows.
    void run();
    void reset();

    bool is_null(std::string_view column) const;
    std::string text(std::string_view column) const;                 // null reads as ""
    std::optional<std::string> opt_text(std::string_view column) const;
    double real(std::string_view column) const;                      // null reads as 0
    std::optional<double> opt_real(std::string_view column) const;
    std::int64_t integer(std::string_view column) const;             // null reads as 0
    std::optional<std::int64_t> opt_integer(std::string_view column) const;
    int column_count() const;
    std::string column_name(int index) const;

    ColumnIndex index_of(std::string_view column) const;
    bool is_null(ColumnIndex column) const;
    // Valid until the next step or reset; null reads as "" (or as no value).
    std::string_view text_view(ColumnIndex column) const;
    std::optional<std::string_view> opt_text_view(ColumnIndex column) const;
    std::optional<std::string> opt_text(ColumnIndex column) const;
    std::optional<double> opt_real(ColumnIndex column) const;
    std::optional<std::int64_t> opt_integer(ColumnIndex column) const;

private:
    friend class Connection;
    // A statement that goes back to `home` when it is destroyed, reset and without bindings.
    Statement(Connection& home, std::string sql, sqlite3_stmt* stmt, std::vector<std::string> names,
              int names_compiled);
    int times_compiled() const;

    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
    // The result's column names, and which compilation of the statement they belong to: SQLite
    // compiles a statement again after the schema changed, and "SELECT *" may then have other
    // columns.
    mutable std::vector<std::string> names_;
    mutable int names_compiled_ = -1;
    Connection* home_ = nullptr;
    std::string sql_;
};

// The store lock. Every store operation holds it for its whole transaction. It is handed over in
// the order it was asked for: a background job that runs short operations one after another
// (building the search index) would otherwise take it straight back each time, and a position
// save waiting meanwhile could wait for many of those operations instead of one.
class StoreLock {
public:
    void lock();
    bool try_lock();
    void unlock();

private:
    std::mutex state_;
    std::condition_variable turn_;
    std::uint64_t next_ticket_ = 0;  // given to the next thread that asks
    std::uint64_t serving_ = 0;      // the ticket whose holder may go
};
StoreLock& store_lock();

// One store operation: takes the store lock and the store's connection, begins a transaction.
// commit() makes the writes durable; leaving the scope without commit() rolls them back.
// The connection is opened by the first operation and handed from one operation to the next
// (opening one costs a reading of the whole schema); one left in a transaction or with a
// statement part-way through is closed instead, and the next operation opens a new one.
// Work registered with after_commit() (removing thumbnail files) runs once the connection is
// handed back and the lock released, and only when the operation committed; its failures are
// ignored.
class Operation {
public:
    Operation();
    ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    Statement prepare(std::string_view sql) { return conn_->prepare(sql); }
    void exec(std::string_view sql) { conn_->exec(sql); }
    int changes() const { return conn_->changes(); }
    Connection& connection() { return *conn_; }
    void commit();
    void after_commit(std::function<void()> work);
    // For a write of many rows: a page cache four times the usual size, so the pages of the
    // indexes it changes stay in memory. The connection gets its usual cache back when the
    // operation ends.
    void use_large_cache();

private:
    void hand_back_connection();

    std::unique_lock<StoreLock> lock_;
    std::unique_ptr<Connection> conn_;
    bool committed_ = false;
    bool large_cache_ = false;
    int wal_pages_ = 0;  // after the commit
    std::int64_t changes_at_start_ = 0;  // the connection's count of changed rows at BEGIN
    std::vector<std::function<void()>> after_commit_;
};

// A number that changes whenever an operation commits a change to any row: what was read from
// the store under one value is still current while the value stays the same. Read it before
// reading the store, so that a change committed meanwhile is never taken for current.
std::uint64_t write_generation();

// Creates the data directory, the thumbnail folder and the database, and brings an older
// database's columns up to date. Safe to repeat; throws when anything fails.
void init_db();

// Removes what the data folder keeps for these lessons (their thumbnails and the subtitle
// tracks taken out of their videos), ignoring every error.
void remove_thumbnails(const std::vector<std::string>& lesson_ids);

}  // namespace store
