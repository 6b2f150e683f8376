// The JSON answer of a library search, as GET /api/search sends it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "store/search_index.hpp"

namespace app::service {

// Snippets are plain text; `highlights` are [start, end) offsets in UTF-16 code units, the
// units in which a JavaScript string is sliced.
nlohmann::json search_answer(const std::string& query, const store::SearchResults& found);

}  // namespace app::service
