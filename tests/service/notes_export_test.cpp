// The Markdown export of a course's notes over HTTP.
#include "app/service/notes_export.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service/service_fixture.hpp"

namespace {

using namespace dz::test;

// The header line as it went over the wire: the test client decodes percent escapes in header
// values, which would hide the encoded file name.
std::string raw_header(const std::string& path, const std::string& name) {
    // Speaks raw HTTP/1.1 over a loopback TCP socket and returns the named header's value as sent,
    // or "" when the connection fails or the header is absent.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(service_port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string head;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        (void)!::write(fd, request.data(), request.size());
        char buffer[4096];
        // Reading stops once the blank line ending the headers has arrived or the socket closes;
        // any body bytes read along with them are ignored.
        for (ssize_t got; head.find("\r\n\r\n") == std::string::npos && (got = ::read(fd, buffer, sizeof buffer)) > 0;)
            head.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    // The leading CRLF makes the key match only at the start of a header line, with exactly this
    // spelling of the name.
    const std::string key = "\r\n" + name + ": ";
    const auto start = head.find(key);
    if (start == std::string::npos) return "";
    return head.substr(start + key.size(), head.find("\r\n", start + key.size()) - start - key.size());
}

TEST(NoteTimeMark, MinutesBelowAnHourHoursFromOne) {
    struct Case { double t; const char* mark; };
    // 59.99 gives [00:59], so seconds are cut and not rounded; hours show only from 3600 on,
    // without padding; a negative time shows as [00:00].
    for (auto [t, mark] : std::initializer_list<Case>{
             {0, "[00:00]"}, {59.99, "[00:59]"}, {62.9, "[01:02]"}, {3599.5, "[59:59]"},
             {3600, "[1:00:00]"}, {3725, "[1:02:05]"}, {36000, "[10:00:00]"}, {-3, "[00:00]"},
         })
        EXPECT_EQ(app::service::note_time_mark(t), mark) << t;
}

TEST(MarkdownDisposition, SafeNameWithAnAsciiFallbackAndTheUtf8Name) {
    EXPECT_EQ(app::service::markdown_disposition("Rust basics"), "attachment; filename=\"Rust basics.md\"");
    // Trace: in the plain filename, é (two UTF-8 bytes) becomes two underscores and ':', '"' and
    // '/' become '_', giving "Caf__ _1_2_"; filename* keeps that replacement but percent-encodes é
    // as %C3%A9 and the space as %20.
    EXPECT_EQ(app::service::markdown_disposition("Caf\u00e9: \"1/2\""),
              "attachment; filename=\"Caf__ _1_2_.md\"; filename*=UTF-8''Caf%C3%A9_%20_1_2_.md");
}

class NotesExport : public ::testing::Test {
protected:
    void SetUp() override {
        service_port();
        fresh_store();
        // The course holds one root video and three PDFs: two in "Part 1", one of them in the
        // sub-section "Deep", and one in "Part 2".
        video_at(folder / "Welcome.mp4");
        for (const char* file : {"Part 1/Alpha.pdf", "Part 1/Deep/Beta.pdf", "Part 2/Gamma.pdf"})
            write_file(folder / file, "%PDF");
        id = add_course(folder.string())["id"];
        tree = course_tree(id);
    }
    std::string lesson_id(const std::string& title) { return lesson_titled(tree, title)["id"]; }
    // The ASSERT inside this helper returns only from the helper, so a failed post does not stop
    // the calling test.
    void note(const std::string& lesson, const std::string& body, std::optional<double> t = std::nullopt) {
        json request{{"body", body}};
        if (t) request["t"] = *t;
        ASSERT_EQ(post("/api/lesson/" + lesson + "/notes", request).status, 200);
    }

    TempDir dir;
    fs::path folder = dir / "Course";
    std::string id;
    json tree;
};

TEST_F(NotesExport, CourseOrderPinnedTimesAndEscapedTitles) {
    ASSERT_EQ(post("/api/course/" + id, {{"title", "Notes: *\u00dcn\u00efcode* & [C#]"}, {"notes", "Course thoughts"}}).status, 200);
    ASSERT_EQ(post("/api/lesson/" + lesson_id("Alpha") + "/rename", {{"title", "Alpha_1 <b>|x|"}}).status, 200);
    ASSERT_EQ(post("/api/section/" + tree["sections"][0]["id"].get<std::string>() + "/rename", {{"title", "Part #1"}}).status, 200);
    note(lesson_id("Welcome"), "Read first");
    note(lesson_id("Alpha"), "plain");
    note(lesson_id("Alpha"), "late", 3725);
    // A multi-line note: every line is quoted with "> ", the empty line becomes a bare ">", and
    // "#" is not escaped inside the quote.
    note(lesson_id("Alpha"), "# not a heading\nsecond line\n\n```", 62.9);
    note(lesson_id("Gamma"), "secret");
    // Removing Gamma hides it, so its note is left out while the "Part 2" heading remains.
    ASSERT_EQ(post("/api/lesson/" + lesson_id("Gamma") + "/remove").status, 200);

    auto c = client();
    auto answer = c.Get(("/api/course/" + id + "/notes.md").c_str());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->get_header_value("Content-Type"), "text/markdown; charset=utf-8");
    // Read through raw_header because the client decodes percent escapes.
    EXPECT_EQ(raw_header("/api/course/" + id + "/notes.md", "Content-Disposition"),
              "attachment; filename=\"Notes_ __n_code_ & [C#].md\"; "
              "filename*=UTF-8''Notes_%20_%C3%9Cn%C3%AFcode_%20&%20%5BC#%5D.md");
    // Headings go one level deeper per nesting; in Alpha the timed notes come first in time order,
    // and the untimed note comes last.
    EXPECT_EQ(answer->body,
              "# Notes: \\*\u00dcn\u00efcode\\* \\& \\[C\\#\\]\n\n"
              "> Course thoughts\n\n"
              "## Welcome\n\n"
              "> Read first\n\n"
              "## Part \\#1\n\n"
              "### Alpha\\_1 \\<b\\>\\|x\\|\n\n"
              "> [01:02] # not a heading\n"
              "> second line\n"
              ">\n"
              "> ```\n\n"
              "> [1:02:05] late\n\n"
              "> plain\n\n"
              "### Deep\n\n"
              "#### Beta\n\n"
              "## Part 2\n")
        << "root lessons first, then each section's lessons and sub-sections; the hidden lesson and its note left out";
}

TEST_F(NotesExport, UnknownCourseIsNotFound) {
    // A well-formed id that names no course.
    EXPECT_EQ(get("/api/course/0123456789abcdef0123456789abcdef/notes.md").status, 404);
}

}  // namespace
