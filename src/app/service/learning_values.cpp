/*
 * Turns the page's learning fields into store values. watch_reports checks the whole "watched"
 * list before returning any of it, so one bad report refuses the save. learner_day falls back to
 * this computer's date.
 */
#include "app/service/learning_values.hpp"

#include <cmath>

#include "common/limits.hpp"

namespace app::service {

namespace {

using common::limits::MAX_WATCH_REPORTS_PER_SAVE;
using common::limits::MAX_WATCH_REPORT_SECONDS;

// An id is 1 to 64 characters, each a letter, a digit, '-' or '_'.
bool is_report_id(const std::string& text) {
    if (text.empty() || text.size() > 64) return false;
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    return true;
}

}  // namespace

std::vector<store::WatchReport> watch_reports(const json& body) {
    const json& watched = member(body, "watched");
    if (watched.is_null()) return {};
    if (!watched.is_array() || watched.size() > MAX_WATCH_REPORTS_PER_SAVE)
        throw BadRequest("watched is not a list of at most " + std::to_string(MAX_WATCH_REPORTS_PER_SAVE) + " reports");
    std::vector<store::WatchReport> reports;
    for (const json& item : watched) {
        const json& id = member(item, "id");
        const json& day = member(item, "day");
        const json& seconds = member(item, "seconds");
        // The lookups can come before the object test because member gives null for a non-object,
        // so they never throw.
        if (!item.is_object() || !id.is_string() || !is_report_id(id.get<std::string>()) || !day.is_string() ||
            !store::is_day(day.get<std::string>()) || !seconds.is_number())
            throw BadRequest("a watched report needs an id, a day (YYYY-MM-DD) and seconds");
        const double value = seconds.get<double>();
        // Negative, NaN, infinite or over-limit seconds are refused; integers are read as doubles
        // too.
        if (!std::isfinite(value) || value < 0 || value > MAX_WATCH_REPORT_SECONDS)
            throw BadRequest("watched seconds out of range");
        // Zero seconds is accepted but adds no report.
        if (value > 0) reports.push_back({.id = id.get<std::string>(), .day = day.get<std::string>(), .seconds = value});
    }
    return reports;
}

std::string learner_day(const json& body) {
    const json& day = member(body, "day");
    if (day.is_string() && store::is_day(day.get<std::string>())) return day.get<std::string>();
    return store::local_today();
}

}  // namespace app::service
