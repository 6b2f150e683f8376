// Storing a folder scan as a new course, and merging a later scan of the same folder into the
// course while keeping the ids and the history of everything that is still there.
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/text.hpp"
#include "store/store.hpp"

namespace store {
namespace {

// What an old scanned lesson hands on to the new row with the same key.
struct OldLesson {
    std::string id;
    double position = 0;
    std::int64_t completed = 0;
    std::optional<std::string> completed_at;
    std::optional<double> sort_order;
    std::optional<std::string> custom_title;
    std::int64_t hidden = 0;
};

// What an old scanned section hands on.
struct OldSection {
    std::string id;
    std::optional<double> sort_order;
    std::optional<std::string> custom_title;
    std::int64_t hidden = 0;
};

// The carry-over maps: old scanned rows that new scan records may take over, with their id
// and the fields to preserve. Each old row is handed out at most once. A record first takes the
// row with exactly its path; the rest then match by key, in list order. So where the key folds
// letter case, two records that differ only in case never collide on one id, a file keeps its
// own history rather than its case twin's, and twins stay apart on every later re-scan.
template <typename Old>
class CarryOver {
public:
    void add(const std::string& rel_path, Old old, common::Os os) {
        const std::size_t index = rows_.size();
        rows_.push_back(std::move(old));
        next_same_path_.push_back(NONE);
        link(by_path_, rel_path, index, next_same_path_);
        if (common::is_windows(os)) {
            next_same_key_.resize(rows_.size(), NONE);
            link(by_key_, path_key(rel_path, os), index, next_same_key_);
        }
    }

    // For each record, in list order, the old row it takes over, if any.
    template <typename Record>
    std::vector<std::optional<Old>> assign(const std::vector<Record>& records, common::Os os) {
        std::vector<std::optional<Old>> assigned(records.size());
        if (rows_.empty()) return assigned;
        std::vector<bool> taken(rows_.size(), false);
        auto take = [&](std::size_t index, const std::vector<std::size_t>& next, std::optional<Old>& into) {
            for (; index != NONE; index = next[index]) {
                if (taken[index]) continue;
                taken[index] = true;
                into = std::move(rows_[index]);
                return;
            }
        };
        for (std::size_t i = 0; i < records.size(); ++i)
            if (auto found = by_path_.find(records[i].rel_path); found != by_path_.end())
                take(found->second.first, next_same_path_, assigned[i]);
        if (!by_key_.empty()) {
            for (std::size_t i = 0; i < records.size(); ++i) {
                if (assigned[i]) continue;
                if (auto found = by_key_.find(path_key(records[i].rel_path, os)); found != by_key_.end())
                    take(found->second.first, next_same_key_, assigned[i]);
            }
        }
        return assigned;
    }

private:
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    // Rows sharing a path (or a key) form a chain in reading order: first and last index of the
    // chain in the map, the links in `next`.
    using Chains = std::unordered_map<std::string, std::pair<std::size_t, std::size_t>>;

    static void link(Chains& chains, const std::string& name, std::size_t index, std::vector<std::size_t>& next) {
        auto [found, inserted] = chains.try_emplace(name, index, index);
        if (inserted) return;
        next[found->second.second] = index;
        found->second.second = index;
    }

    std::vector<Old> rows_;
    Chains by_path_;
    std::vector<std::size_t> next_same_path_;
    Chains by_key_;  // only where the key differs from the path
    std::vector<std::size_t> next_same_key_;
};

struct OldRows {
    CarryOver<OldLesson> lessons;
    CarryOver<OldSection> sections;
    std::vector<std::string> lesson_ids;  // every old scanned lesson
    // Whether any manual row hangs below a section and may need moving to the top level.
    bool manual_sections_nested = false;
    bool manual_lessons_in_sections = false;
};

bool is_scanned(const Statement& row) { return row.integer("manual") == 0; }  // null counts as 0
bool is_manual(const Statement& row) { return row.integer("manual") == 1; }

// Lowercases the parts of the path that are UTF-8 and keeps any other bytes as they are, so
// two different undecodable names never fold into one key.
std::string fold_case(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    std::size_t run_start = 0;
    std::size_t pos = 0;
    auto flush = [&](std::size_t end) {
        if (end > run_start) out += common::text::lower(path.substr(run_start, end - run_start));
    };
    while (pos < path.size()) {
        auto decoded = common::text::decode_at(path, pos);
        if (!decoded.valid) {
            flush(pos);
            out += path[pos];
            run_start = pos + decoded.length;
        }
        pos += decoded.length;
    }
    flush(pos);
    return out;
}

using PathMap = std::unordered_map<std::string, std::string>;

// Writes the scanned sections and lessons of one course, one insertion per row, inside the
// caller's operation. A record that takes over an old row gets its id and carried fields.
// Returns each written lesson's rel_path (as scanned) with its id.
// The lesson columns a scan writes, in the order of the values bound below.
constexpr const char* LESSON_COLUMNS =
    "id, course_id, section_id, title, custom_title, raw_name, rel_path, kind, ext, duration, position, completed, "
    "completed_at, sort_order, hidden, manual";

PathMap write_tree(Operation& op, const std::string& course_id, const std::vector<scanner::ScannedSection>& sections,
                   const std::vector<scanner::ScannedLesson>& lessons, OldRows& old_rows, common::Os os) {
    const auto old_sections = old_rows.sections.assign(sections, os);
    const auto old_lessons = old_rows.lessons.assign(lessons, os);

    // Ids are fixed before any row is written so that every section can name its parent,
    // whatever the order of the list.
    std::unordered_map<int, std::string> id_of_tmp;
    id_of_tmp.reserve(sections.size());
    for (std::size_t i = 0; i < sections.size(); ++i)
        id_of_tmp[sections[i].tmp] = old_sections[i] ? old_sections[i]->id : uid();
    auto id_for = [&id_of_tmp](const std::optional<int>& tmp) -> const std::string* {
        if (!tmp) return nullptr;
        auto found = id_of_tmp.find(*tmp);
        return found == id_of_tmp.end() ? nullptr : &found->second;
    };

    // Every text below outlives the row's insertion, so it is bound without a copy: carried
    // texts point into the old rows, never into a temporary.
    auto text_of = [](const std::optional<std::string>& value) { return value ? &*value : nullptr; };
    auto insert_section = op.prepare(
        "INSERT INTO sections (id, course_id, parent_id, title, custom_title, rel_path, depth, sort_order, hidden, "
        "manual) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0)");
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const auto& section = sections[i];
        const auto& old = old_sections[i];
        insert_section.reset();
        insert_section.bind_view(1, id_for(section.tmp))
            .bind_view(2, course_id)
            .bind_view(3, id_for(section.parent))
            .bind_view(4, section.title)
            .bind_view(5, old ? text_of(old->custom_title) : nullptr)
            .bind_view(6, section.rel_path)
            .bind(7, section.depth);
        if (old) insert_section.bind(8, old->sort_order);
        else insert_section.bind(8, section.sort_order);
        insert_section.bind(9, old ? old->hidden : 0).run();
    }

    // The lessons are gathered in a table of this connection's own and then written in one
    // statement. Each statement on a table with triggers (the search index) keeps a journal of
    // the pages it changes, so it can be undone alone; row by row, that journal would be made
    // anew for every lesson, which made a large course's add several times slower.
    op.exec(std::string("CREATE TEMP TABLE IF NOT EXISTS lesson_staging (") + LESSON_COLUMNS + ")");
    auto insert_lesson = op.prepare(
        std::string("INSERT INTO temp.lesson_staging (") + LESSON_COLUMNS + ") "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0, ?10, ?11, ?12, ?13, ?14, 0)");
    PathMap written;
    written.reserve(lessons.size());
    std::optional<std::string> cover;
    for (std::size_t i = 0; i < lessons.size(); ++i) {
        const auto& lesson = lessons[i];
        const auto& old = old_lessons[i];
        std::string id = old ? old->id : uid();
        const std::int64_t hidden = old ? old->hidden : 0;
        insert_lesson.reset();
        insert_lesson.bind_view(1, id)
            .bind_view(2, course_id)
            .bind_view(3, id_for(lesson.section_tmp))
            .bind_view(4, lesson.title)
            .bind_view(5, old ? text_of(old->custom_title) : nullptr)
            .bind_view(6, lesson.raw_name)
            .bind_view(7, lesson.rel_path)
            .bind_view(8, lesson.kind)
            .bind_view(9, lesson.ext)
            .bind(10, old ? old->position : 0.0)
            .bind(11, old ? old->completed : 0)
            .bind_view(12, old ? text_of(old->completed_at) : nullptr)
            .bind(14, hidden);
        if (old) insert_lesson.bind(13, old->sort_order);
        else insert_lesson.bind(13, lesson.sort_order);
        insert_lesson.run();
        // List order picks the cover, not sort_order; only the lesson's own flag counts.
        if (!cover && lesson.kind == "video" && hidden == 0) cover = id;
        written[lesson.rel_path] = std::move(id);
    }
    op.exec(std::string("INSERT INTO lessons (") + LESSON_COLUMNS + ") SELECT " + LESSON_COLUMNS +
            " FROM temp.lesson_staging ORDER BY rowid");
    op.exec("DELETE FROM temp.lesson_staging");

    if (cover)
        op.prepare("UPDATE courses SET cover_lesson_id = ?1 WHERE id = ?2").bind(1, *cover).bind(2, course_id).run();
    return written;
}

OldRows read_old_rows(Operation& op, const std::string& course_id, common::Os os) {
    OldRows old;
    auto lessons = op.prepare(
        "SELECT id, rel_path, position, completed, completed_at, sort_order, custom_title, hidden, manual, "
        "section_id FROM lessons WHERE course_id = ?1");
    lessons.bind(1, course_id);
    while (lessons.step()) {
        if (!is_scanned(lessons)) {
            if (is_manual(lessons) && !lessons.is_null("section_id")) old.manual_lessons_in_sections = true;
            continue;
        }
        old.lesson_ids.push_back(lessons.text("id"));
        old.lessons.add(lessons.text("rel_path"), OldLesson{
            .id = lessons.text("id"),
            .position = lessons.real("position"),
            .completed = lessons.integer("completed"),
            .completed_at = lessons.opt_text("completed_at"),
            .sort_order = lessons.opt_real("sort_order"),
            .custom_title = lessons.opt_text("custom_title"),
            .hidden = lessons.integer("hidden"),
        }, os);
    }
    auto sections = op.prepare(
        "SELECT id, rel_path, sort_order, custom_title, hidden, manual, parent_id FROM sections WHERE course_id = ?1");
    sections.bind(1, course_id);
    while (sections.step()) {
        if (!is_scanned(sections)) {
            if (is_manual(sections) && !sections.is_null("parent_id")) old.manual_sections_nested = true;
            continue;
        }
        // A section without a path cannot be matched.
        std::string rel_path = sections.text("rel_path");
        if (rel_path.empty()) continue;
        old.sections.add(rel_path, OldSection{
            .id = sections.text("id"),
            .sort_order = sections.opt_real("sort_order"),
            .custom_title = sections.opt_text("custom_title"),
            .hidden = sections.integer("hidden"),
        }, os);
    }
    return old;
}

}  // namespace

std::string path_key(std::string_view rel_path, common::Os os) {
    if (!common::is_windows(os)) return std::string(rel_path);
    std::string key = fold_case(rel_path);
    for (char& c : key)
        if (c == '/') c = '\\';
    return key;
}

std::string stored_title(std::string_view title) { return common::text::cut(title, MAX_TITLE_LENGTH); }

std::string create_course(const std::string& title, const std::string& root_path,
                          const std::vector<scanner::ScannedSection>& sections,
                          const std::vector<scanner::ScannedLesson>& lessons) {
    const std::string course_id = uid();
    const std::string stamp = now();
    Operation op;
    op.use_large_cache();
    // A new course comes first in the library.
    auto lowest = op.prepare("SELECT MIN(sort_order) AS lowest FROM courses");
    lowest.step();
    const double sort_order = lowest.opt_real("lowest").value_or(0.0) - 1;
    lowest.reset();
    op.prepare("INSERT INTO courses (id, title, root_path, sort_order, added_at, scanned_at) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?5)")
        .bind(1, course_id)
        .bind(2, stored_title(title))
        .bind(3, root_path)
        .bind(4, sort_order)
        .bind(5, stamp)
        .run();
    OldRows nothing_to_carry;
    write_tree(op, course_id, sections, lessons, nothing_to_carry, common::host_os());
    op.commit();
    return course_id;
}

bool rescan_course(const std::string& course_id, const std::vector<scanner::ScannedSection>& sections,
                   const std::vector<scanner::ScannedLesson>& lessons, common::Os os) {
    std::vector<std::string> vanished;
    {
        Operation op;
        op.use_large_cache();
        auto course = op.prepare("SELECT id FROM courses WHERE id = ?1");
        course.bind(1, course_id);
        if (!course.step()) {
            op.commit();
            return false;
        }
        course.reset();

        // Old rows are read before they are deleted, and deleted before the rewrite, because
        // reused ids are primary keys.
        OldRows old = read_old_rows(op, course_id, os);
        op.prepare("DELETE FROM sections WHERE course_id = ?1 AND COALESCE(manual, 0) = 0").bind(1, course_id).run();
        op.prepare("DELETE FROM lessons WHERE course_id = ?1 AND COALESCE(manual, 0) = 0").bind(1, course_id).run();

        PathMap written = write_tree(op, course_id, sections, lessons, old, os);

        std::unordered_set<std::string> kept;
        kept.reserve(written.size());
        for (auto& [path, id] : written) kept.insert(id);
        auto delete_notes = op.prepare("DELETE FROM notes WHERE lesson_id = ?1");
        for (auto& id : old.lesson_ids) {
            if (kept.count(id)) continue;
            delete_notes.reset();
            delete_notes.bind(1, id).run();
            vanished.push_back(std::move(id));
        }
        delete_transcripts(op, vanished);

        // After the rewrite, so that a section that came back under its old id keeps the manual
        // rows under it.
        if (old.manual_sections_nested)
            op.prepare(
                  "UPDATE sections SET parent_id = NULL WHERE course_id = ?1 AND manual = 1 AND parent_id IS NOT NULL "
                  "AND NOT EXISTS (SELECT 1 FROM sections p WHERE p.id = sections.parent_id AND p.course_id = ?1)")
                .bind(1, course_id)
                .run();
        if (old.manual_lessons_in_sections)
            op.prepare(
                  "UPDATE lessons SET section_id = NULL WHERE course_id = ?1 AND manual = 1 AND section_id IS NOT NULL "
                  "AND NOT EXISTS (SELECT 1 FROM sections s WHERE s.id = lessons.section_id AND s.course_id = ?1)")
                .bind(1, course_id)
                .run();
        op.prepare("UPDATE courses SET scanned_at = ?1 WHERE id = ?2").bind(1, now()).bind(2, course_id).run();
        op.prepare(
              "UPDATE courses SET last_lesson_id = NULL WHERE id = ?1 AND last_lesson_id IS NOT NULL "
              "AND NOT EXISTS (SELECT 1 FROM lessons l WHERE l.id = courses.last_lesson_id AND l.course_id = ?1)")
            .bind(1, course_id)
            .run();
        // Without a visible video the cover keeps its value, but never names a lesson that the
        // merge just deleted: the library would ask for a thumbnail that no longer exists.
        op.prepare(
              "UPDATE courses SET cover_lesson_id = NULL WHERE id = ?1 AND cover_lesson_id IS NOT NULL "
              "AND NOT EXISTS (SELECT 1 FROM lessons l WHERE l.id = courses.cover_lesson_id AND l.course_id = ?1)")
            .bind(1, course_id)
            .run();
        // Only a committed merge may take thumbnails away.
        op.after_commit([&vanished] { remove_thumbnails(vanished); });
        op.commit();
    }
    return true;
}

}  // namespace store
