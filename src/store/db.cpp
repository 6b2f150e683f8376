#include "store/db.hpp"

#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <thread>

#include "common/paths.hpp"
#include "store/search_relevance.hpp"
#include "store/transcript_sources.hpp"

namespace store {

// Never destroyed: background threads (probers, downloads) may still run store operations
// while the process is ending, after static destructors would have run.
const DataPaths& data_paths() {
    static const DataPaths& fixed = *new DataPaths([] {
        DataPaths p;
        p.data_dir = common::app_data_dir();
        p.thumbs_dir = common::paths::join(p.data_dir, "thumbs");
        p.transcripts_dir = common::paths::join(p.data_dir, "transcripts");
        p.db_path = common::paths::join(p.data_dir, "draviklearn.db");
        return p;
    }());
    return fixed;
}

std::string format_timestamp(std::int64_t unix_seconds, int microseconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char buffer[64];
    if (microseconds == 0) {
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", utc.tm_year + 1900,
                      utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    } else {
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%06d+00:00", utc.tm_year + 1900,
                      utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, microseconds);
    }
    return buffer;
}

std::string now() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
    auto seconds = micros / 1'000'000;
    auto fraction = micros % 1'000'000;
    if (fraction < 0) {
        fraction += 1'000'000;
        seconds -= 1;
    }
    return format_timestamp(seconds, static_cast<int>(fraction));
}

namespace {

// Random bytes come from the kernel in blocks, one block per thread: writing a course of ten
// thousand lessons would otherwise make ten thousand system calls.
class RandomBytes {
public:
    void take(unsigned char* out, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            if (next_ == sizeof block_) refill();
            out[i] = block_[next_++];
        }
    }

private:
    void refill() {
        std::size_t got = 0;
        while (got < sizeof block_) {
            ssize_t n = getrandom(block_ + got, sizeof block_ - got, 0);
            if (n > 0) got += static_cast<std::size_t>(n);
        }
        next_ = 0;
    }

    unsigned char block_[4096];
    std::size_t next_ = sizeof block_;
};

}  // namespace

std::string uid() {
    thread_local RandomBytes random;
    unsigned char bytes[16];
    random.take(bytes, sizeof bytes);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(32, '0');
    for (std::size_t i = 0; i < 16; ++i) {
        out[2 * i] = hex[bytes[i] >> 4];
        out[2 * i + 1] = hex[bytes[i] & 0x0F];
    }
    return out;
}

// ---- Connection ----

namespace {
constexpr const char* USUAL_CACHE = "PRAGMA cache_size=-16384";  // 16 MiB
constexpr const char* LARGE_CACHE = "PRAGMA cache_size=-65536";  // 64 MiB
}  // namespace

Connection::Connection(const std::string& path) {
    int rc = sqlite3_open_v2(path.c_str(), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw DbError("cannot open database " + path + ": " + message);
    }
    sqlite3_busy_timeout(db_, 10'000);
    exec("PRAGMA synchronous=NORMAL");
    // Statement journals (kept for every statement on a table with triggers) and the
    // connection's own working tables stay in memory instead of temporary files.
    exec("PRAGMA temp_store=MEMORY");
    // A search reads the same pages of the text indexes every time; SQLite's default of 2 MiB
    // would read most of them from the file again.
    exec(USUAL_CACHE);
    // The search orders by it; without full-text search there is no index to search anyway.
    add_relevance_function(db_);
    // Replaces SQLite's automatic checkpoint, which runs inside whichever commit crosses its
    // threshold: a position save right after a large re-scan would copy the whole re-scan back
    // into the database (with its fsyncs) before it could answer. Operations checkpoint on a
    // thread of their own instead, outside the store lock (see ~Operation).
    sqlite3_wal_hook(
        db_,
        [](void* self, sqlite3*, const char*, int pages) {
            static_cast<Connection*>(self)->wal_pages_ = pages;
            return SQLITE_OK;
        },
        this);
}

Connection::~Connection() {
    for (auto& [sql, idle] : idle_statements_) sqlite3_finalize(idle.stmt);
    sqlite3_close_v2(db_);
}

namespace {
// Statements built from changing text (lists of placeholders, table names) would otherwise
// gather without end; past this many the rest are simply finalized.
constexpr std::size_t MAX_IDLE_STATEMENTS = 64;
}  // namespace

Statement Connection::prepare(std::string_view sql) {
    if (auto found = idle_statements_.find(sql); found != idle_statements_.end()) {
        auto node = idle_statements_.extract(found);
        auto& idle = node.mapped();
        return Statement(*this, std::move(node.key()), idle.stmt, std::move(idle.names), idle.names_compiled);
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                           nullptr) != SQLITE_OK)
        throw DbError(std::string(sqlite3_errmsg(db_)) + " in: " + std::string(sql));
    return Statement(*this, std::string(sql), stmt, {}, -1);
}

void Connection::keep(std::string sql, sqlite3_stmt* stmt, std::vector<std::string> names, int names_compiled) {
    // A second statement of the same text (one still stepping while another ran) is not kept.
    if (idle_statements_.size() >= MAX_IDLE_STATEMENTS || idle_statements_.count(sql)) {
        sqlite3_finalize(stmt);
        return;
    }
    idle_statements_.emplace(std::move(sql), IdleStatement{stmt, std::move(names), names_compiled});
}

bool Connection::is_idle() const {
    if (!sqlite3_get_autocommit(db_)) return false;
    for (sqlite3_stmt* stmt = sqlite3_next_stmt(db_, nullptr); stmt; stmt = sqlite3_next_stmt(db_, stmt))
        if (sqlite3_stmt_busy(stmt)) return false;
    return true;
}

void Connection::exec(std::string_view sql) {
    std::string text(sql);
    char* error = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : sqlite3_errmsg(db_);
        sqlite3_free(error);
        throw DbError(message);
    }
}

int Connection::changes() const { return sqlite3_changes(db_); }

// ---- Statement ----

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
        throw DbError(std::string(sqlite3_errmsg(db)) + " in: " + std::string(sql));
}

Statement::Statement(Connection& home, std::string sql, sqlite3_stmt* stmt, std::vector<std::string> names,
                     int names_compiled)
    : stmt_(stmt),
      db_(home.db_),
      names_(std::move(names)),
      names_compiled_(names_compiled),
      home_(&home),
      sql_(std::move(sql)) {}

Statement::~Statement() {
    if (!stmt_) return;
    if (!home_) {
        sqlite3_finalize(stmt_);
        return;
    }
    // Reset ends a read that stopped before its last row and drops the bound texts, so a kept
    // statement holds nothing of the operation that used it.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    home_->keep(std::move(sql_), stmt_, std::move(names_), names_compiled_);
}

Statement::Statement(Statement&& other) noexcept
    : stmt_(other.stmt_),
      db_(other.db_),
      names_(std::move(other.names_)),
      names_compiled_(other.names_compiled_),
      home_(other.home_),
      sql_(std::move(other.sql_)) {
    other.stmt_ = nullptr;
}

namespace {
void check_bind(int rc, sqlite3* db) {
    if (rc != SQLITE_OK) throw DbError(sqlite3_errmsg(db));
}
}  // namespace

Statement& Statement::bind(int index, std::nullopt_t) {
    check_bind(sqlite3_bind_null(stmt_, index), db_);
    return *this;
}
Statement& Statement::bind(int index, std::string_view value) {
    check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8), db_);
    return *this;
}
Statement& Statement::bind_view(int index, std::string_view value) {
    // An empty view may have no data pointer, which SQLite would take for null.
    const char* data = value.data() ? value.data() : "";
    check_bind(sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_STATIC, SQLITE_UTF8), db_);
    return *this;
}
Statement& Statement::bind(int index, double value) {
    check_bind(sqlite3_bind_double(stmt_, index, value), db_);
    return *this;
}
Statement& Statement::bind(int index, std::int64_t value) {
    check_bind(sqlite3_bind_int64(stmt_, index, value), db_);
    return *this;
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw DbError(sqlite3_errmsg(db_));
}

void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
std::string Statement::column_name(int index) const { return sqlite3_column_name(stmt_, index); }

int Statement::times_compiled() const { return sqlite3_stmt_status(stmt_, SQLITE_STMTSTATUS_REPREPARE, 0); }

ColumnIndex Statement::index_of(std::string_view name) const {
    if (names_.empty() || names_compiled_ != times_compiled()) {
        names_.clear();
        int count = sqlite3_column_count(stmt_);
        names_.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) names_.emplace_back(sqlite3_column_name(stmt_, i));
        names_compiled_ = times_compiled();
    }
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == name) return {static_cast<int>(i)};
    throw DbError("no column named " + std::string(name));
}

bool Statement::is_null(ColumnIndex column) const {
    return sqlite3_column_type(stmt_, column.value) == SQLITE_NULL;
}

std::optional<std::string_view> Statement::opt_text_view(ColumnIndex column) const {
    // A null column is the only one without text: even an empty text has a pointer.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column.value));
    if (!data) return std::nullopt;
    return std::string_view(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column.value)));
}

std::string_view Statement::text_view(ColumnIndex column) const {
    return opt_text_view(column).value_or(std::string_view());
}

std::optional<std::string> Statement::opt_text(ColumnIndex column) const {
    if (auto view = opt_text_view(column)) return std::string(*view);
    return std::nullopt;
}

std::optional<double> Statement::opt_real(ColumnIndex column) const {
    if (is_null(column)) return std::nullopt;
    return sqlite3_column_double(stmt_, column.value);
}

std::optional<std::int64_t> Statement::opt_integer(ColumnIndex column) const {
    if (is_null(column)) return std::nullopt;
    return sqlite3_column_int64(stmt_, column.value);
}

bool Statement::is_null(std::string_view name) const { return is_null(index_of(name)); }
std::string Statement::text(std::string_view name) const { return opt_text(name).value_or(std::string()); }
std::optional<std::string> Statement::opt_text(std::string_view name) const { return opt_text(index_of(name)); }
double Statement::real(std::string_view name) const { return opt_real(name).value_or(0.0); }
std::optional<double> Statement::opt_real(std::string_view name) const { return opt_real(index_of(name)); }
std::int64_t Statement::integer(std::string_view name) const { return opt_integer(name).value_or(0); }
std::optional<std::int64_t> Statement::opt_integer(std::string_view name) const {
    return opt_integer(index_of(name));
}

// ---- Operation ----

void StoreLock::lock() {
    std::unique_lock hold(state_);
    const auto ticket = next_ticket_++;
    turn_.wait(hold, [&] { return serving_ == ticket; });
}

bool StoreLock::try_lock() {
    std::lock_guard hold(state_);
    if (serving_ != next_ticket_) return false;
    ++next_ticket_;
    return true;
}

void StoreLock::unlock() {
    {
        std::lock_guard hold(state_);
        ++serving_;
    }
    // Every waiter checks whether its ticket came up; there are rarely more than two.
    turn_.notify_all();
}

StoreLock& store_lock() {
    static StoreLock* const lock = new StoreLock;  // never destroyed, like the data paths
    return *lock;
}

namespace {

// The connection between two operations; only the holder of the store lock touches it. Never
// destroyed, like the lock: background threads may run operations while the process ends.
std::unique_ptr<Connection>& spare_connection() {
    static auto* const spare = new std::unique_ptr<Connection>;
    return *spare;
}

std::atomic<std::uint64_t>& generation() {
    static auto* const value = new std::atomic<std::uint64_t>(0);  // never destroyed, like the lock
    return *value;
}

}  // namespace

std::uint64_t write_generation() { return generation().load(std::memory_order_acquire); }

Operation::Operation() : lock_(store_lock()) {
    conn_ = std::move(spare_connection());
    if (!conn_) conn_ = std::make_unique<Connection>(db_path());
    changes_at_start_ = sqlite3_total_changes64(conn_->handle());
    try {
        conn_->prepare("BEGIN IMMEDIATE").run();
    } catch (...) {
        hand_back_connection();
        throw;
    }
}

void Operation::commit() {
    conn_->prepare("COMMIT").run();
    committed_ = true;
    // Counted while the lock is still held: a reader that took its value before this commit
    // sees a new one afterwards. Rows changed by triggers count too.
    if (sqlite3_total_changes64(conn_->handle()) != changes_at_start_)
        generation().fetch_add(1, std::memory_order_acq_rel);
    wal_pages_ = conn_->wal_pages();
}

namespace {

// The log's size at which it is copied back into the database, as SQLite's own default.
constexpr int CHECKPOINT_PAGES = 1000;

// Copies the log back into the database without holding the store lock: a passive checkpoint
// never blocks the operations that run meanwhile, nor waits for them. One at a time; a commit
// that finds one running leaves the log to it or to the next commit.
void checkpoint_in_background() {
    static std::atomic<bool> running{false};
    if (running.exchange(true)) return;
    auto checkpoint = [] {
        try {
            // A connection of its own, opened for this checkpoint only: the store's connection
            // stays free for the next operation.
            Connection conn(db_path());
            sqlite3_wal_checkpoint_v2(conn.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        } catch (...) {
            // The next large commit tries again.
        }
        running = false;
    };
    try {
        std::thread(checkpoint).detach();
    } catch (...) {
        running = false;
    }
}

}  // namespace

void Operation::after_commit(std::function<void()> work) { after_commit_.push_back(std::move(work)); }

void Operation::use_large_cache() {
    conn_->exec(LARGE_CACHE);
    large_cache_ = true;
}

void Operation::hand_back_connection() {
    // A connection still inside a transaction, or with a statement part-way through its rows
    // (one that outlives the operation), would carry that state into the next operation; it is
    // closed instead, which ends both, and the next operation opens a new one.
    if (!conn_->is_idle()) {
        conn_.reset();
        return;
    }
    // The pages a large write kept are let go, rather than held for the rest of the run.
    if (large_cache_) {
        try {
            conn_->exec(USUAL_CACHE);
        } catch (...) {
            conn_.reset();
            return;
        }
    }
    spare_connection() = std::move(conn_);
}

Operation::~Operation() {
    if (!committed_) {
        try {
            conn_->prepare("ROLLBACK").run();
        } catch (...) {
            // A failed statement may have ended the transaction already.
        }
    }
    hand_back_connection();
    lock_.unlock();
    if (!committed_) return;
    if (wal_pages_ >= CHECKPOINT_PAGES) checkpoint_in_background();
    for (auto& work : after_commit_) {
        try {
            work();
        } catch (...) {
        }
    }
}

void remove_thumbnails(const std::vector<std::string>& lesson_ids) {
    for (const auto& id : lesson_ids) {
        std::error_code ignored;
        std::filesystem::remove(std::filesystem::path(thumbs_dir()) / (id + ".jpg"), ignored);
    }
    remove_kept_tracks(lesson_ids);
}

}  // namespace store
