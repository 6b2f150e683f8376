// What the page sends for the learning record with a position save or a completion: the
// watched time since its last report, and the learner's local date.
#pragma once

#include <vector>

#include "app/service/http.hpp"
#include "store/learning_record.hpp"

namespace app::service {

// The "watched" member: a list of {id, day, seconds}. Absent or null gives none; anything
// malformed is refused with BadRequest, so a save never half-counts.
std::vector<store::WatchReport> watch_reports(const json& body);

// The "day" member when it is a date, else today on this computer.
std::string learner_day(const json& body);

}  // namespace app::service
