// Notes on lessons: the order the player shows them in, edits and deletions.
#include "store_fixture.hpp"

namespace {

using namespace dz::test;

// Collects the note bodies in the order returned, so a whole ordering can be checked with one
// vector comparison.
std::vector<std::string> bodies(const std::vector<store::NoteRecord>& notes) {
    std::vector<std::string> out;
    for (const auto& n : notes) out.push_back(n.body);
    return out;
}
using Bodies = std::vector<std::string>;

// The expected order puts timed notes first by ascending time (0, 10, 10, 30), with the two notes
// at 10 kept in writing order, then untimed notes in writing order; the note in lesson "other"
// never appears.
TEST(Notes, PinnedByTimeThenUnpinnedInWritingOrder) {
    fresh_store();
    store::add_note("c", "l", "at 30", 30.0);
    store::add_note("c", "l", "loose 1");
    store::add_note("c", "l", "at 10", 10.0);
    store::add_note("c", "l", "at 0", 0.0);
    store::add_note("c", "l", "loose 2");
    store::add_note("c", "l", "at 10 again", 10.0);
    store::add_note("c", "other", "elsewhere", 1.0);
    const Bodies expected{"at 0", "at 10", "at 10 again", "at 30", "loose 1", "loose 2"};
    EXPECT_EQ(bodies(store::list_notes("c", "l")), expected);
    // The lesson id alone selects the notes, so any course id returns the same list.
    EXPECT_EQ(bodies(store::list_notes("any course", "l")), expected) << "the course id plays no part";
    EXPECT_TRUE(store::list_notes("c", "no notes").empty());
}

TEST(Notes, AddReturnsWhatIsStored) {
    fresh_store();
    // The leading and trailing spaces in the body are stored unchanged, and the returned record
    // must equal the listed row field by field.
    auto note = store::add_note("c", "l", "  body kept as given ", 12.5);
    EXPECT_EQ(note.id.size(), 32u);
    EXPECT_TRUE(note.created_at);
    auto listed = store::list_notes("c", "l");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, note.id);
    EXPECT_EQ(listed[0].course_id, "c");
    EXPECT_EQ(listed[0].lesson_id, "l");
    EXPECT_EQ(listed[0].t, 12.5);
    EXPECT_EQ(listed[0].body, note.body);
    EXPECT_EQ(listed[0].created_at, note.created_at);
    // Leaving out the time stores no time at all, rather than zero.
    EXPECT_EQ(store::add_note("c", "l", "x").t, std::nullopt);
}

TEST(Notes, EditAndDelete) {
    fresh_store();
    auto first = store::add_note("c", "l", "first", 5.0);
    store::add_note("c", "l", "second", 5.0);
    EXPECT_TRUE(store::update_note(first.id, "first, edited"));
    // An edit keeps the note's time, so it keeps its place ahead of "second", which has the same
    // time and was written later.
    EXPECT_EQ(bodies(store::list_notes("c", "l")), (Bodies{"first, edited", "second"})) << "place unchanged";
    EXPECT_EQ(store::list_notes("c", "l")[0].t, 5.0);
    EXPECT_FALSE(store::update_note("nope", "x"));

    EXPECT_TRUE(store::delete_note(first.id));
    // A second delete of the same id reports false, because no row remains.
    EXPECT_FALSE(store::delete_note(first.id));
    EXPECT_EQ(bodies(store::list_notes("c", "l")), (Bodies{"second"}));
}

}  // namespace
