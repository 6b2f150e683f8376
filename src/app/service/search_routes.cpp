// The library search: one query over course titles, section and lesson titles, notes and what
// is said in the videos.
#include <algorithm>
#include <charconv>

#include "app/service/search_answer.hpp"
#include "app/service/server.hpp"
#include "common/limits.hpp"
#include "common/text.hpp"
#include "store/store.hpp"

namespace app::service {

namespace {

using common::limits::MAX_SEARCH_HITS;
using common::limits::MAX_SEARCH_TEXT;

constexpr std::size_t DEFAULT_SEARCH_HITS = 20;

json hit_json(const store::SearchHit& hit) {
    json out{{"course_id", hit.course_id},
             {"course_title", hit.course_title},
             {"archived", hit.archived},
             {"snippet", hit.snippet},
             {"highlights", hit.highlights}};
    auto add = [&out](const char* name, const std::optional<std::string>& value) {
        if (value) out[name] = *value;
    };
    add("section_id", hit.section_id);
    add("section_title", hit.section_title);
    add("lesson_id", hit.lesson_id);
    add("lesson_title", hit.lesson_title);
    add("note_id", hit.note_id);
    // Unlike the optional ids above, which are left out when absent, "time" is always present and
    // is null when the hit has none.
    out["time"] = hit.time ? json(*hit.time) : json(nullptr);
    return out;
}

// Always gives a JSON array, so an empty group is sent as [] rather than null.
json hits_json(const std::vector<store::SearchHit>& hits) {
    json list = json::array();
    for (const auto& hit : hits) list.push_back(hit_json(hit));
    return list;
}

// A count that is missing or not a whole number gets the default; any other is kept in range.
std::size_t hits_wanted(const std::optional<std::string>& text) {
    if (!text) return DEFAULT_SEARCH_HITS;
    long long n = 0;
    // from_chars takes no leading "+" or white space, and the end check refuses trailing text, so
    // "10x" or " 5" get the default.
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), n);
    if (error != std::errc() || end != text->data() + text->size()) return DEFAULT_SEARCH_HITS;
    // Out-of-range counts are clamped: "0" or "-5" become 1, and anything above MAX_SEARCH_HITS
    // becomes MAX_SEARCH_HITS.
    return static_cast<std::size_t>(std::clamp<long long>(n, 1, MAX_SEARCH_HITS));
}

void api_search(Call& call) {
    // The query is cut to MAX_SEARCH_TEXT first, and this cut text is also the "query" of the
    // answer, so the answer names what was really searched.
    const std::string typed = common::text::cut(call.query("q").value_or(""), MAX_SEARCH_TEXT);
    auto found = store::search({.text = typed,
                                .limit = hits_wanted(call.query("limit")),
                                .show_hidden = call.query("hidden") == "1"});
    send_json(call.res, search_answer(typed, found));
}

}  // namespace

json search_answer(const std::string& query, const store::SearchResults& found) {
    return json{{"query", query},
                {"ready", found.ready},
                {"courses", hits_json(found.courses)},
                {"sections", hits_json(found.sections)},
                {"lessons", hits_json(found.lessons)},
                {"notes", hits_json(found.notes)},
                {"transcripts", hits_json(found.transcripts)}};
}

void add_search_routes(Router& router) {
    router.get("/api/search", api_search);
}

}  // namespace app::service
