// The learning record as the library shows it: minutes watched and lessons completed by day,
// and each course's time spent and last day watched.
#include <ctime>
#include <string>

#include "app/service/learning_values.hpp"
#include "app/service/server.hpp"
#include "store/learning_record.hpp"

namespace app::service {

namespace {

// Enough for the library's 26-week calendar, whatever weekday it starts on.
constexpr int DAYS_SHOWN_BY_DEFAULT = 190;

std::string days_before(const std::string& day, int count) {
    std::tm date{};
    date.tm_year = std::stoi(day.substr(0, 4)) - 1900;
    date.tm_mon = std::stoi(day.substr(5, 2)) - 1;
    date.tm_mday = std::stoi(day.substr(8, 2)) - count;
    date.tm_hour = 12;
    const std::time_t moved = timegm(&date);
    std::tm normal{};
    gmtime_r(&moved, &normal);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &normal);
    return text;
}

// GET /api/learning?from=YYYY-MM-DD
void api_learning(Call& call) {
    const auto from = call.query("from");
    if (from && !store::is_day(*from)) return send_error(call.res, 400, "from is not a date (YYYY-MM-DD)");
    const auto record = store::learning_record(from.value_or(days_before(store::local_today(), DAYS_SHOWN_BY_DEFAULT)));
    json days = json::array();
    for (const auto& day : record.days)
        days.push_back({{"day", day.day}, {"seconds", day.seconds}, {"lessons", day.lessons_completed}});
    json courses = json::array();
    for (const auto& course : record.courses)
        courses.push_back({{"course_id", course.course_id}, {"seconds", course.seconds},
                           {"last_watched", course.last_watched ? json(*course.last_watched) : json(nullptr)}});
    send_json(call.res, json{{"days", days}, {"courses", courses}});
}

}  // namespace

void add_learning_routes(Router& router) { router.get("/api/learning", api_learning); }

}  // namespace app::service
