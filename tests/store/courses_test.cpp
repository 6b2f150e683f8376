// Course creation and the re-scan merge: ids, carried fields, notes, cover, last lesson,
// thumbnails, manual rows, both key forms, failures and concurrent saves.
#include <atomic>
#include <set>
#include <thread>

#include "store_fixture.hpp"

namespace {

using namespace dz::test;
using common::Os;

// Dumps every row of the four tables as text, ordered by id, with NULL shown as <null>. Comparing
// two dumps therefore catches any write at all, and the Operation is committed so that the read
// does not hold the store.
std::string all_rows() {
    std::string out;
    store::Operation op;
    for (const char* table : {"courses", "sections", "lessons", "notes"}) {
        auto st = op.prepare(std::string("SELECT * FROM ") + table + " ORDER BY id");
        while (st.step()) {
            out += table;
            for (int i = 0; i < st.column_count(); ++i) {
                auto value = st.opt_text(st.column_name(i));
                out += "|" + value.value_or("<null>");
            }
            out += "\n";
        }
    }
    op.commit();
    return out;
}

// Reads one cell by table, id and column name. A NULL value comes back as nullopt, which the
// parent_id and custom_title checks rely on.
std::optional<std::string> column(const std::string& table, const std::string& id, const std::string& name) {
    return cell("SELECT " + name + " FROM " + table + " WHERE id = '" + id + "'");
}

// On Windows the key lowercases, including non-ASCII letters such as Ü, and turns forward slashes
// into backslashes. On Linux and macOS the path is returned as it is. An empty path gives an empty
// key.
TEST(PathKey, FoldsCaseAndSeparatorsOnlyOnWindows) {
    struct Case {
        std::string_view path;
        Os os;
        std::string_view key;
    };
    for (auto [path, os, key] : std::initializer_list<Case>{
             {"Intro/A.mp4", Os::Windows, "intro\\a.mp4"},
             {"INTRO\\Über.MP4", Os::Windows, "intro\\über.mp4"},
             {"", Os::Windows, ""},
             {"Intro/A.mp4", Os::Linux, "Intro/A.mp4"},
             {"Intro\\A.mp4", Os::MacOS, "Intro\\A.mp4"},
             {"", Os::Linux, ""},
         })
        EXPECT_EQ(store::path_key(path, os), key) << path;
    // Bytes that are not UTF-8 stay as they are, so two such names never share a key.
    EXPECT_EQ(store::path_key("A\xff/B\xfe", Os::Windows), "a\xff\\b\xfe");
    // Invalid bytes are not replaced, because a shared replacement character would give different
    // names the same key.
    EXPECT_NE(store::path_key("\xff", Os::Windows), store::path_key("\xfe", Os::Windows));
}

// A new course takes a sort order one below the lowest existing one, archived courses included, so
// it lists first. The first course gets -1. With an archived course at -3, the next gets -4.
TEST(CreateCourse, ComesFirstInTheLibrary) {
    fresh_store();
    auto scan = scan_of({"a.mp4"});
    auto first = create(scan);
    EXPECT_EQ(store::get_course(first)->sort_order, -1);
    insert(CourseRow{.id = "shelved", .archived = 1, .sort_order = -3});
    auto next = create(scan);
    EXPECT_EQ(store::get_course(next)->sort_order, -4) << "archived courses count";
    EXPECT_EQ(store::list_courses()[0].id, next);
}

// The cover is the first video in the scan's list order, whatever sort orders the lessons carry.
// Sections are built from folder paths, nested with a parent and a depth.
TEST(CreateCourse, WritesTheTreeAndPicksTheCover) {
    fresh_store();
    // Sort orders replaced by the caller do not move the cover: list order decides.
    auto scan = scan_of({"notes.pdf", "Part 1/Sub/deep.mp4", "Part 1/b.mkv", "top.mp4"});
    // lessons[1] is deep.mp4 and lessons[3] is top.mp4. Giving top.mp4 the lowest order shows that
    // the cover still follows list position.
    scan.lessons[1].sort_order = 50;
    scan.lessons[3].sort_order = -10;
    auto id = create(scan, "Web", "/courses/web");

    auto course = store::get_course(id);
    ASSERT_TRUE(course);
    EXPECT_EQ(course->title, "Web");
    EXPECT_EQ(course->root_path, "/courses/web");
    EXPECT_EQ(course->archived, 0);
    // At creation, the added and scanned times are the same value.
    EXPECT_EQ(course->added_at, course->scanned_at);
    EXPECT_EQ(course->last_lesson_id, std::nullopt);
    EXPECT_EQ(course->cover_lesson_id, lesson_id(id, "Part 1/Sub/deep.mp4"));
    // Only the three video files are counted. The PDF is stored as a resource lesson.
    EXPECT_EQ(course->video_total, 3);

    auto part = section_id(id, "Part 1");
    auto sub = section_id(id, "Part 1/Sub");
    EXPECT_EQ(column("sections", sub, "parent_id"), part);
    EXPECT_EQ(column("sections", sub, "depth"), "1");
    EXPECT_EQ(column("sections", part, "parent_id"), std::nullopt);
    auto deep = lesson_id(id, "Part 1/Sub/deep.mp4");
    EXPECT_EQ(column("lessons", deep, "section_id"), sub);
    // sort_order is stored as a real number, so the text reads "50.0", not "50".
    EXPECT_EQ(column("lessons", deep, "sort_order"), "50.0");
    EXPECT_EQ(column("lessons", deep, "raw_name"), "deep.mp4");
    EXPECT_EQ(column("lessons", deep, "ext"), ".mp4");
    EXPECT_EQ(column("lessons", lesson_id(id, "notes.pdf"), "kind"), "resource");
    EXPECT_EQ(column("lessons", lesson_id(id, "top.mp4"), "section_id"), std::nullopt);
    // Every scanned lesson starts with no history: nothing hidden, no progress, no duration and no
    // titles set by the user.
    EXPECT_EQ(number("SELECT COUNT(*) FROM lessons WHERE manual = 0 AND hidden = 0 AND position = 0 AND "
                     "completed = 0 AND duration = 0 AND abs_override IS NULL AND custom_title IS NULL"),
              4);

    auto no_video = create(scan_of({"only.pdf"}));
    EXPECT_EQ(store::get_course(no_video)->cover_lesson_id, std::nullopt);
}

// A course with the user's history on it: progress, titles, hidden rows, order, notes,
// thumbnails, and rows added by hand.
class RescanTest : public ::testing::Test {
protected:
    // Builds one of each kind of history that a re-scan must carry or drop. Some steps depend on
    // the ones before them: b is hidden after its position is zero, and the last lesson is set at
    // the end so that it points at a.
    void SetUp() override {
        fresh_store();
        course = create(scan_of({"01 Intro/a.mp4", "01 Intro/b.mp4", "01 Intro/slides.pdf", "02 Old/x.mp4",
                                 "root.mp4"}));
        a = lesson_id(course, "01 Intro/a.mp4");
        b = lesson_id(course, "01 Intro/b.mp4");
        x = lesson_id(course, "02 Old/x.mp4");
        root = lesson_id(course, "root.mp4");
        intro = section_id(course, "01 Intro");
        old = section_id(course, "02 Old");

        store::set_position(a, 42);
        store::set_completed(a, true);
        store::set_duration(a, 300);
        store::rename_lesson(a, "My A");
        store::remove_lesson(b);  // a scanned lesson is only hidden
        store::rename_section(intro, "My Intro");
        // Putting Old first gives Intro the sort order 1, which the merge test later expects to
        // survive.
        store::order_sections(course, {old, intro});
        // Moved by the organizer into another section; a re-scan puts it back in its folder.
        store::order_lessons(course, intro, {root, a});
        note_a = store::add_note(course, a, "keep").id;
        note_x = store::add_note(course, x, "goes").id;
        // Every scanned video gets a thumbnail, so the tests can see which thumbnails a merge
        // deletes.
        for (const auto& id : {a, b, x, root}) make_thumb(id);

        manual_under_old = store::add_section(course, "Extra", old).id;
        manual_under_intro = store::add_section(course, "Mine", intro).id;
        manual_lesson = store::add_manual_lesson(course, old, "/outside/v.mp4", "Outside", "video", ".mp4");
        manual_note = store::add_note(course, manual_lesson, "manual note").id;
        store::set_position(a, 42);  // last lesson
        // Saved so the merge test can show that scanned_at moves forward while added_at does not.
        scanned_before = *store::get_course(course)->scanned_at;
    }

    std::string course, a, b, x, root, intro, old, note_a, note_x, manual_under_old, manual_under_intro,
        manual_lesson, manual_note, scanned_before;
};

// The scan keeps a, b, slides and root, adds c and 03 New, and drops x along with 02 Old.
TEST_F(RescanTest, KeepsWhatIsStillThereAndDropsWhatVanished) {
    auto scan = scan_of({"01 Intro/a.mp4", "01 Intro/b.mp4", "01 Intro/c.mp4", "01 Intro/slides.pdf", "03 New/y.mp4",
                         "root.mp4"});
    // The scanner's title is stored in the title column, while the custom title "My A" still wins
    // in get_lesson.
    scan.lessons[0].title = "a retitled by the scanner";
    ASSERT_TRUE(store::rescan_course(course, scan.sections, scan.lessons, Os::Linux));

    // Kept lesson: same id, history carried, the rest from the new scan.
    EXPECT_EQ(lesson_id(course, "01 Intro/a.mp4"), a);
    auto lesson_a = store::get_lesson(a);
    EXPECT_EQ(lesson_a->position, 42);
    EXPECT_EQ(lesson_a->completed, 1);
    EXPECT_TRUE(lesson_a->completed_at);
    EXPECT_EQ(lesson_a->title, "My A");
    EXPECT_EQ(column("lessons", a, "title"), "a retitled by the scanner");
    EXPECT_EQ(lesson_a->duration, 0) << "measured again after every re-scan";
    EXPECT_EQ(lesson_a->sort_order, 1) << "the organizer's order carries over";
    EXPECT_EQ(lesson_a->section_id, intro);
    EXPECT_EQ(lesson_id(course, "01 Intro/b.mp4"), b);
    EXPECT_EQ(store::get_lesson(b)->hidden, 1) << "a removed scanned lesson stays hidden";
    auto lesson_root = store::get_lesson(root);
    EXPECT_EQ(lesson_root->section_id, std::nullopt) << "back in the section of its folder";
    EXPECT_EQ(lesson_root->sort_order, 0) << "keeping the order it had in the other section";

    // New files, new ids.
    auto c = lesson_id(course, "01 Intro/c.mp4");
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(store::get_lesson(c)->position, 0);
    // The new lesson gets a fresh sort order of its own and no position.
    EXPECT_EQ(store::get_lesson(c)->sort_order, 3);

    // Vanished lesson: row, notes and thumbnail go; the others' stay.
    EXPECT_FALSE(store::get_lesson(x));
    // The notes and thumbnail of x go with its row, while the notes of a and of the manual lesson
    // are not touched.
    EXPECT_TRUE(store::list_notes(course, x).empty());
    EXPECT_EQ(store::list_notes(course, a).size(), 1u);
    EXPECT_EQ(store::list_notes(course, manual_lesson).size(), 1u);
    EXPECT_FALSE(thumb_exists(x));
    for (const auto& id : {a, b, root}) EXPECT_TRUE(thumb_exists(id)) << id;

    // Sections: kept with their edits, vanished one gone, new one added.
    EXPECT_EQ(section_id(course, "01 Intro"), intro);
    // The section keeps its custom title and the order it was given earlier, 1.0.
    EXPECT_EQ(column("sections", intro, "custom_title"), "My Intro");
    EXPECT_EQ(column("sections", intro, "sort_order"), "1.0");
    EXPECT_EQ(section_id(course, "02 Old"), "");
    EXPECT_FALSE(section_id(course, "03 New").empty());

    // Manual rows under the vanished section move to the top level; the others stay put.
    EXPECT_EQ(column("sections", manual_under_old, "parent_id"), std::nullopt);
    EXPECT_EQ(column("sections", manual_under_old, "depth"), "1") << "depth is not recomputed";
    EXPECT_EQ(column("lessons", manual_lesson, "section_id"), std::nullopt);
    EXPECT_EQ(column("sections", manual_under_intro, "parent_id"), intro);

    auto summary = store::get_course(course);
    EXPECT_EQ(summary->last_lesson_id, a);
    // b is hidden, so the first video in list order that is not hidden is a.
    EXPECT_EQ(summary->cover_lesson_id, a);
    EXPECT_GT(*summary->scanned_at, scanned_before);
    EXPECT_LT(*summary->added_at, *summary->scanned_at);
}

// A scan of the same files keeps every lesson and section id, every thumbnail and all three notes,
// and leaves the manual rows under Old. It still zeroes durations and chooses the cover again.
TEST_F(RescanTest, UnchangedFolderKeepsEverything) {
    // Collects the ids of all lessons and sections into one set, so that any row added or dropped
    // changes the set.
    auto ids = [] {
        std::set<std::string> out;
        store::Operation op;
        auto st = op.prepare("SELECT id FROM lessons UNION ALL SELECT id FROM sections");
        while (st.step()) out.insert(st.text("id"));
        op.commit();
        return out;
    };
    auto before = ids();
    auto scan = scan_of({"01 Intro/a.mp4", "01 Intro/b.mp4", "01 Intro/slides.pdf", "02 Old/x.mp4", "root.mp4"});
    // The cover is pointed at x first, so the test can show that the merge replaces it rather than
    // keeping it.
    store::update_course(course, {.cover_lesson_id = std::optional<std::string>{x}});
    ASSERT_TRUE(store::rescan_course(course, scan.sections, scan.lessons, Os::Linux));
    EXPECT_EQ(ids(), before);
    for (const auto& id : {a, b, x, root}) EXPECT_TRUE(thumb_exists(id)) << id;
    EXPECT_EQ(number("SELECT COUNT(*) FROM notes"), 3);
    // Every duration is zero again, including the 300 that a had before.
    EXPECT_EQ(number("SELECT COUNT(*) FROM lessons WHERE duration != 0"), 0);
    // The cover is chosen again: the first video in list order that is not hidden.
    EXPECT_EQ(store::get_course(course)->cover_lesson_id, a);
    EXPECT_EQ(store::get_lesson(a)->position, 42);
    EXPECT_EQ(column("sections", manual_under_old, "parent_id"), old);
    EXPECT_EQ(column("lessons", manual_lesson, "section_id"), old);
}

// An empty scan deletes every scanned lesson and section, with their notes and thumbnails, and
// leaves only manual rows.
TEST_F(RescanTest, EmptyFolderLeavesOnlyManualRows) {
    // The last lesson points at a manual lesson, so it must survive even though every scanned
    // lesson goes.
    store::update_course(course, {.last_lesson_id = std::optional<std::string>{manual_lesson}});
    ASSERT_TRUE(store::get_course(course)->cover_lesson_id);
    ASSERT_TRUE(store::rescan_course(course, {}, {}, Os::Linux));
    EXPECT_EQ(number("SELECT COUNT(*) FROM lessons WHERE manual = 0"), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM sections WHERE manual = 0"), 0);
    // Only the note on the manual lesson remains.
    EXPECT_EQ(number("SELECT COUNT(*) FROM notes"), 1);
    // Both manual sections lose their parents, because Intro and Old are gone.
    EXPECT_EQ(number("SELECT COUNT(*) FROM sections WHERE parent_id IS NOT NULL"), 0);
    auto summary = store::get_course(course);
    EXPECT_EQ(summary->cover_lesson_id, std::nullopt) << "the cover's lesson is gone";
    EXPECT_EQ(summary->last_lesson_id, manual_lesson);
    for (const auto& id : {a, b, x, root}) EXPECT_FALSE(thumb_exists(id)) << id;
}

// Each case sets the last lesson before the merge. Only a lesson the merge removes clears it: x is
// gone, while the hidden b and the manual lesson stay.
TEST_F(RescanTest, LastLessonClearedOnlyWhenItsLessonIsGone) {
    auto scan = scan_of({"01 Intro/a.mp4", "01 Intro/b.mp4"});
    struct Case {
        std::optional<std::string> last, after;
    };
    for (const auto& [last, after] : std::vector<Case>{
             {x, std::nullopt}, {b, b}, {manual_lesson, manual_lesson}, {std::nullopt, std::nullopt}}) {
        store::update_course(course, {.last_lesson_id = last});
        ASSERT_TRUE(store::rescan_course(course, scan.sections, scan.lessons, Os::Linux));
        EXPECT_EQ(store::get_course(course)->last_lesson_id, after) << last.value_or("null");
    }
}

// A hidden lesson is never the cover, but a hidden section does not stop its videos from being the
// cover.
TEST_F(RescanTest, CoverSkipsHiddenVideosAndKeepsItsValueWithoutCandidate) {
    auto scan = scan_of({"01 Intro/a.mp4", "01 Intro/b.mp4", "root.mp4"});
    store::set_lesson_hidden(a, true);
    store::set_lesson_hidden(b, false);
    store::set_section_hidden(intro, true);
    ASSERT_TRUE(store::rescan_course(course, scan.sections, scan.lessons, Os::Linux));
    EXPECT_EQ(store::get_course(course)->cover_lesson_id, b) << "a video in a hidden section can be the cover";

    // With every scanned video hidden, there is no candidate, and the cover keeps its old value b
    // because that lesson still exists.
    for (const auto& id : {b, root}) store::set_lesson_hidden(id, true);
    ASSERT_TRUE(store::rescan_course(course, scan.sections, scan.lessons, Os::Linux));
    EXPECT_EQ(store::get_course(course)->cover_lesson_id, b);
}

// The cases mirror the last-lesson ones: with no candidate, the cover is cleared only when the
// merge removes its lesson.
TEST_F(RescanTest, CoverWithoutCandidateIsClearedOnlyWhenItsLessonIsGone) {
    // b is hidden, so this scan offers no cover candidate.
    auto scan = scan_of({"01 Intro/b.mp4", "01 Intro/slides.pdf"});
    struct Case {
        std::optional<std::string> cover, after;
    };
    for (const auto& [cover, after] : std::vector<Case>{
             {x, std::nullopt}, {b, b}, {manual_lesson, manual_lesson}, {std::nullopt, std::nullopt}}) {
        store::update_course(course, {.cover_lesson_id = cover});
        ASSERT_TRUE(store::rescan_course(course, scan.sections, scan.lessons, Os::Linux));
        EXPECT_EQ(store::get_course(course)->cover_lesson_id, after) << cover.value_or("null");
    }
}

// A course id that does not exist makes the merge return false, and the full dump shows that no
// row changed. The call leaves out the system argument.
TEST(Rescan, UnknownCourseWritesNothing) {
    fresh_store();
    create(scan_of({"a.mp4"}));
    auto before = all_rows();
    auto scan = scan_of({"a.mp4"});
    EXPECT_FALSE(store::rescan_course("nope", scan.sections, scan.lessons));
    EXPECT_EQ(all_rows(), before);
}

// Only the Windows key folds case, so renaming the folder Intro to INTRO keeps the lesson's id,
// position, note, thumbnail and last-lesson link there. On Linux and macOS the renamed files are
// new rows, and the old history is deleted.
TEST(Rescan, FolderCaseChangeOnBothKeyForms) {
    struct Case {
        Os os;
        bool kept;
    };
    for (auto [os, kept] : {Case{Os::Windows, true}, Case{Os::Linux, false}, Case{Os::MacOS, false}}) {
        fresh_store();
        // Stored relative paths use the platform's separator, so lookups have to build them the
        // same way.
        const char sep = common::path_separator(os);
        auto course = create(scan_of({"Intro/a.mp4"}, os));
        auto old_lesson = lesson_id(course, std::string("Intro") + sep + "a.mp4");
        auto old_section = section_id(course, "Intro");
        store::set_position(old_lesson, 30);
        store::add_note(course, old_lesson, "n");
        make_thumb(old_lesson);

        auto scan = scan_of({"INTRO/a.mp4"}, os);
        ASSERT_TRUE(store::rescan_course(course, scan.sections, scan.lessons, os));
        auto new_lesson = lesson_id(course, std::string("INTRO") + sep + "a.mp4");
        ASSERT_FALSE(new_lesson.empty()) << "rows store the new letter case";
        EXPECT_EQ(new_lesson == old_lesson, kept);
        EXPECT_EQ(section_id(course, "INTRO") == old_section, kept);
        EXPECT_EQ(store::get_lesson(new_lesson)->position, kept ? 30 : 0);
        EXPECT_EQ(store::list_notes(course, old_lesson).size(), kept ? 1u : 0u);
        EXPECT_EQ(thumb_exists(old_lesson), kept);
        // The last lesson was set by set_position, so it follows the old lesson's fate.
        EXPECT_EQ(store::get_course(course)->last_lesson_id, kept ? std::optional(old_lesson) : std::nullopt);
    }
}

// Two entries of one scan whose paths differ only in letter case share a Windows key: the old
// row's id and history go to the first in list order, the second is new.
TEST(Rescan, CaseTwinsUnderTheWindowsKeyGetOneOldIdEach) {
    fresh_store();
    auto course = create(scan_of({"Intro/a.mp4"}, Os::Windows));
    auto old_lesson = lesson_id(course, "Intro\\a.mp4");
    auto old_section = section_id(course, "Intro");
    store::set_position(old_lesson, 30);
    store::rename_section(old_section, "Mine");
    store::add_note(course, old_lesson, "n");

    // All three entries share the key intro\a.mp4. The first in list order takes the old lesson
    // and section, and the INTRO folder becomes a new section.
    auto scan = scan_of({"Intro/a.mp4", "Intro/A.MP4", "INTRO/a.mp4"}, Os::Windows);
    ASSERT_TRUE(store::rescan_course(course, scan.sections, scan.lessons, Os::Windows));
    EXPECT_EQ(lesson_id(course, "Intro\\a.mp4"), old_lesson);
    EXPECT_EQ(section_id(course, "Intro"), old_section);
    auto twin = lesson_id(course, "Intro\\A.MP4");
    auto other_folder = lesson_id(course, "INTRO\\a.mp4");
    auto twin_section = section_id(course, "INTRO");
    for (const auto& id : {twin, other_folder}) {
        ASSERT_FALSE(id.empty());
        EXPECT_NE(id, old_lesson);
        EXPECT_EQ(store::get_lesson(id)->position, 0) << "a new lesson carries nothing";
    }
    EXPECT_NE(twin_section, old_section);
    // The new section carries no custom title, so "Mine" stayed with the old one.
    EXPECT_EQ(column("sections", twin_section, "custom_title"), std::nullopt);
    EXPECT_EQ(store::get_lesson(other_folder)->section_id, twin_section);
    EXPECT_EQ(store::list_notes(course, old_lesson).size(), 1u);

    // The next re-scans of the same folder keep all three, each with its own history, also
    // when the twins come in another order.
    store::add_note(course, twin, "twin");
    auto reversed = scan_of({"INTRO/a.mp4", "Intro/A.MP4", "Intro/a.mp4"}, Os::Windows);
    // In the reversed scan a twin comes first in list order, yet every row keeps its id. The
    // expectations require that an exact stored path is matched ahead of list order.
    for (const auto* again : {&scan, &reversed}) {
        ASSERT_TRUE(store::rescan_course(course, again->sections, again->lessons, Os::Windows));
        EXPECT_EQ(lesson_id(course, "Intro\\a.mp4"), old_lesson);
        EXPECT_EQ(lesson_id(course, "Intro\\A.MP4"), twin);
        EXPECT_EQ(lesson_id(course, "INTRO\\a.mp4"), other_folder);
        EXPECT_EQ(section_id(course, "INTRO"), twin_section);
        EXPECT_EQ(store::get_lesson(old_lesson)->position, 30);
        EXPECT_EQ(store::list_notes(course, twin).size(), 1u);
    }
}

// A section with an empty stored path is not matched, even by a scanned section whose path is also
// empty. The old row is deleted and a single new one is written.
TEST(Rescan, OldSectionWithoutPathIsNeverMatched) {
    fresh_store();
    auto course = create(scan_of({"S/a.mp4"}));
    auto old_section = section_id(course, "S");
    // Raw SQL clears the stored path of the section.
    exec("UPDATE sections SET rel_path = '' WHERE id = '" + old_section + "'");
    auto scan = scan_of({"S/a.mp4"});
    scan.sections[0].rel_path = "";
    ASSERT_TRUE(store::rescan_course(course, scan.sections, scan.lessons, Os::Linux));
    EXPECT_EQ(number("SELECT COUNT(*) FROM sections WHERE id = '" + old_section + "'"), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM sections"), 1);
}

// A trigger that fails in the middle of an operation's writes.
class ForcedFailure : public ::testing::Test {
protected:
    void SetUp() override { fresh_store(); }
    void TearDown() override {
        // The trigger is dropped here as well, so a test that stops early does not leave it behind
        // for the next test.
        exec("DROP TRIGGER IF EXISTS boom");
    }
};

// Each RAISE action ends the statement in its own way in SQLite, for instance FAIL keeps the
// statement's earlier changes. The test still requires that, with every action, a failed merge
// leaves all rows and thumbnails as they were.
TEST_F(ForcedFailure, FailedRescanLeavesEverythingAsItWas) {
    auto course = create(scan_of({"S/a.mp4", "S/b.mp4", "c.mp4"}));
    auto b = lesson_id(course, "S/b.mp4");
    auto c = lesson_id(course, "c.mp4");
    store::set_position(b, 10);
    store::add_note(course, c, "n");
    make_thumb(c);
    auto before = all_rows();

    for (const char* action : {"ABORT", "ROLLBACK", "FAIL"}) {
        // The trigger fires only on the insert for boom.mp4, so the merge gets that far before
        // failing.
        exec(std::string("CREATE TRIGGER boom BEFORE INSERT ON lessons WHEN NEW.title = 'boom' BEGIN "
                         "SELECT RAISE(") + action + ", 'forced'); END");
        // The failing row comes after c.mp4 vanished and the rest were rewritten.
        auto scan = scan_of({"S/a.mp4", "S/b.mp4", "boom.mp4"});
        EXPECT_THROW(store::rescan_course(course, scan.sections, scan.lessons, Os::Linux), store::DbError) << action;
        EXPECT_EQ(all_rows(), before) << action;
        EXPECT_TRUE(thumb_exists(c)) << "no thumbnail goes with a failed merge";
        // Creation with the same scan also inserts boom.mp4, so it fails the same way and must
        // leave no course.
        EXPECT_THROW(create(scan), store::DbError);
        EXPECT_EQ(all_rows(), before) << "a failed creation leaves no course";
        // SQLite refuses to create a trigger whose name already exists, so each pass drops it
        // before the next one.
        exec("DROP TRIGGER boom");
    }
    // The lock was released and the next operation works.
    EXPECT_TRUE(store::set_position(b, 11));
    auto scan = scan_of({"S/a.mp4", "S/b.mp4"});
    ASSERT_TRUE(store::rescan_course(course, scan.sections, scan.lessons, Os::Linux));
    EXPECT_EQ(store::get_lesson(b)->position, 11);
    // Only the successful merge deletes c's thumbnail.
    EXPECT_FALSE(thumb_exists(c));
}

// Reordering to c, b, a gives a the order 2, which trips the trigger. The orders already written
// to c and b must be undone too.
TEST_F(ForcedFailure, OrderChangeIsAllOrNothing) {
    auto course = create(scan_of({"a.mp4", "b.mp4", "c.mp4"}));
    auto a = lesson_id(course, "a.mp4"), b = lesson_id(course, "b.mp4"), c = lesson_id(course, "c.mp4");
    exec("CREATE TRIGGER boom BEFORE UPDATE ON lessons WHEN NEW.sort_order = 2 BEGIN SELECT RAISE(ABORT, 'x'); END");
    auto before = all_rows();
    EXPECT_THROW(store::order_lessons(course, std::nullopt, {c, b, a}), store::DbError);
    EXPECT_EQ(all_rows(), before);
    // With only two ids the orders are 0 and 1, so the trigger does not fire.
    EXPECT_TRUE(store::order_lessons(course, std::nullopt, {c, b}));
    EXPECT_EQ(store::get_lesson(c)->sort_order, 0);
}

// Position saves from several threads while the course is re-scanned over and over: the lock
// orders them, saves before a merge are carried over, saves after it hit the kept ids.
TEST(Rescan, ConcurrentPositionSavesAllLand) {
    fresh_store();
    std::vector<std::string> paths;
    // Forty lessons spread over the four sections S0 to S3.
    for (int i = 0; i < 40; ++i) paths.push_back("S" + std::to_string(i % 4) + "/l" + std::to_string(i) + ".mp4");
    auto scan = scan_of(paths);
    auto course = create(scan);
    std::vector<std::string> ids;
    for (const auto& p : paths) ids.push_back(lesson_id(course, p));

    // Each thread owns every fourth id, so no two threads write the same lesson.
    constexpr int THREADS = 4, SAVES = 25;
    std::atomic<bool> saving{true};
    std::atomic<int> rescans{0};
    std::thread rescanner([&] {
        // The pause lets the savers at the lock between merges.
        do {
            // The do-while runs at least one merge, even if the savers finish first.
            ASSERT_TRUE(store::rescan_course(course, scan.sections, scan.lessons, Os::Linux));
            ++rescans;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } while (saving);
    });
    std::vector<std::thread> savers;
    for (int t = 0; t < THREADS; ++t) {
        savers.emplace_back([&, t] {
            for (int n = 1; n <= SAVES; ++n)
                for (std::size_t i = t; i < ids.size(); i += THREADS)
                    ASSERT_TRUE(store::set_position(ids[i], n * 10.0 + static_cast<double>(i)));
        });
    }
    for (auto& s : savers) s.join();
    // Stopped only after every saver has joined, so merges overlap the whole stream of saves.
    saving = false;
    rescanner.join();
    // More than one merge must have run while saving, so the overlap really happened.
    EXPECT_GT(rescans, 1);
    // Every lesson ends with its own last save, so no save was lost or overwritten by a merge.
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(store::get_lesson(ids[i])->position, SAVES * 10.0 + static_cast<double>(i)) << paths[i];
}

}  // namespace
