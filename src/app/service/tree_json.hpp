// A course tree as the text of an answer.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "store/records.hpp"

namespace app::service {

// The object `head` with the tree's `sections` and `root_lessons` beside its own members,
// written record by record. Made as one document first, a course of 100,000 lessons took
// hundreds of MiB, which the process kept after the answer had gone.
std::string tree_answer(const nlohmann::json& head, const store::CourseTree& tree);

}  // namespace app::service
