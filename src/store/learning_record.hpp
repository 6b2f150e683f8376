// The learning record: for each day (the learner's local date, as the page reports it) and
// course, the seconds actually spent watching and the lessons completed. Watched time arrives
// with the page's position saves, in reports that each carry an id of their own: a report sent
// twice (a retried save, two saves in flight at once) is counted once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.hpp"

namespace store {

// Seconds watched on one day, as one report of the page.
struct WatchReport {
    std::string id;   // chosen by the page, unique per report
    std::string day;  // YYYY-MM-DD, the learner's local date
    double seconds = 0;
};

struct LearningDay {
    std::string day;
    double seconds = 0;
    int lessons_completed = 0;
};

struct CourseLearning {
    std::string course_id;
    double seconds = 0;
    std::optional<std::string> last_watched;  // the last day with watched time
};

struct LearningRecord {
    std::vector<LearningDay> days;        // from the first day asked for, in date order
    std::vector<CourseLearning> courses;  // every course with time or completions, all time
};

// Today's date on this computer's clock and time zone, YYYY-MM-DD: the learner's day when the
// page does not say.
std::string local_today();

// Whether the text is a calendar date written YYYY-MM-DD.
bool is_day(std::string_view text);

// Creates the record's tables when the database has none yet; part of opening the database.
void create_learning_record(Connection& conn);

// Inside an operation on the lesson's course: adds the reports not counted before.
void add_watch_reports(Operation& op, const std::string& course_id, const std::vector<WatchReport>& reports);

// Inside an operation: the lesson was completed on that day (once per lesson and day), or its
// completion on that day is taken back.
void note_completion(Operation& op, const std::string& course_id, const std::string& lesson_id,
                     const std::string& day, bool completed);

LearningRecord learning_record(const std::string& first_day);

}  // namespace store
