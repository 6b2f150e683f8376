/*
 * Keeps the learning record in three tables: watched seconds per day and course, lesson
 * completions per day, and the ids of watch reports already counted. add_watch_reports counts each
 * report once by first storing its id and adding its seconds only when that insert changed a row.
 * note_completion inserts or deletes one completion row. learning_record reads both tables back
 * inside its own operation. create_learning_record must have run first, since the other functions
 * assume the tables exist.
 */
#include "store/learning_record.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace store {

std::string local_today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Sixteen bytes hold the ten characters of YYYY-MM-DD plus the terminator.
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

// Checks the shape, then the digits, then the calendar. February 29 passes only in a leap year
// (divisible by 4 and not by 100, or divisible by 400), and years before 1970 are rejected.
bool is_day(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[i] < '0' || text[i] > '9') return false;
    auto number = [&](std::size_t at, std::size_t length) {
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
        return value;
    };
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    if (year < 1970 || month < 1 || month > 12 || day < 1) return false;
    constexpr int DAYS_IN_MONTH[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= DAYS_IN_MONTH[month - 1] + (month == 2 && leap ? 1 : 0);
}

void create_learning_record(Connection& conn) {
    conn.exec(R"(CREATE TABLE IF NOT EXISTS learning_days (
        day TEXT NOT NULL,
        course_id TEXT NOT NULL,
        seconds REAL NOT NULL DEFAULT 0,
        PRIMARY KEY (day, course_id)))");
    conn.exec(R"(CREATE TABLE IF NOT EXISTS learning_completions (
        day TEXT NOT NULL,
        lesson_id TEXT NOT NULL,
        course_id TEXT NOT NULL,
        PRIMARY KEY (day, lesson_id)))");
    // Ids of the watch reports already counted, kept a few days: long enough for any retry.
    conn.exec(R"(CREATE TABLE IF NOT EXISTS learning_reports (
        id TEXT PRIMARY KEY,
        day TEXT NOT NULL))");
    conn.exec("CREATE INDEX IF NOT EXISTS learning_reports_by_day ON learning_reports(day)");
}

void add_watch_reports(Operation& op, const std::string& course_id, const std::vector<WatchReport>& reports) {
    if (reports.empty()) return;
    auto remember = op.prepare("INSERT OR IGNORE INTO learning_reports (id, day) VALUES (?1, ?2)");
    auto add = op.prepare(
        "INSERT INTO learning_days (day, course_id, seconds) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (day, course_id) DO UPDATE SET seconds = seconds + excluded.seconds");
    std::string newest;
    for (const auto& report : reports) {
        remember.bind_view(1, report.id).bind_view(2, report.day).run();
        remember.reset();
        // changes() reports on the INSERT OR IGNORE just run: zero means the id was already
        // stored, so this report's seconds were counted earlier and are not added again.
        if (op.changes() == 0) continue;  // counted before
        add.bind_view(1, report.day).bind_view(2, course_id).bind(3, report.seconds).run();
        add.reset();
        // Comparing YYYY-MM-DD as text orders days correctly, and the empty start is below any
        // day.
        newest = std::max(newest, report.day);
    }
    // Forgets remembered ids whose day is more than three days before the newest day counted. This
    // is skipped when every report was a duplicate.
    if (!newest.empty())
        op.prepare("DELETE FROM learning_reports WHERE day < date(?1, '-3 days')").bind(1, newest).run();
}

void note_completion(Operation& op, const std::string& course_id, const std::string& lesson_id,
                     const std::string& day, bool completed) {
    if (completed) {
        op.prepare("INSERT OR IGNORE INTO learning_completions (day, lesson_id, course_id) VALUES (?1, ?2, ?3)")
            .bind(1, day)
            .bind(2, lesson_id)
            .bind(3, course_id)
            .run();
    } else {
        op.prepare("DELETE FROM learning_completions WHERE day = ?1 AND lesson_id = ?2").bind(1, day).bind(2, lesson_id).run();
    }
}

LearningRecord learning_record(const std::string& first_day) {
    LearningRecord record;
    Operation op;
    // Each time row contributes lessons 0 and each completion contributes 1, so one grouped sum
    // gives both figures. For example, 600 s watched and two completions on a day give seconds 600
    // and lessons 2. A day with only completions still appears.
    auto days = op.prepare(R"(
        SELECT day, SUM(seconds) AS seconds, SUM(lessons) AS lessons FROM (
            SELECT day, seconds, 0 AS lessons FROM learning_days WHERE day >= ?1
            UNION ALL
            SELECT day, 0, 1 FROM learning_completions WHERE day >= ?1)
        GROUP BY day ORDER BY day)");
    days.bind(1, first_day);
    while (days.step())
        record.days.push_back({.day = days.text("day"), .seconds = days.real("seconds"),
                               .lessons_completed = static_cast<int>(days.integer("lessons"))});
    // Reads only learning_days, over all days regardless of first_day. last_watched skips rows
    // with zero seconds and is null when none has time.
    auto courses = op.prepare(R"(
        SELECT course_id, SUM(seconds) AS seconds, MAX(CASE WHEN seconds > 0 THEN day END) AS last_watched
        FROM learning_days GROUP BY course_id ORDER BY course_id)");
    while (courses.step())
        record.courses.push_back({.course_id = courses.text("course_id"), .seconds = courses.real("seconds"),
                                  .last_watched = courses.opt_text("last_watched")});
    op.commit();
    return record;
}

}  // namespace store
