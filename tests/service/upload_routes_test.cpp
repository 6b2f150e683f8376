// The routes that build a course from dropped or picked files, over HTTP.
#include "app/service/managed_library.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "library_home.hpp"
#include "store/db.hpp"
#include "store/store.hpp"
#include "support/fresh_process.hpp"
#include "support/support.hpp"

namespace dz::test {
namespace {

using common::Os;
using nlohmann::json;

// Uses the error_code overload, so a folder that does not exist gives an empty set instead of
// throwing.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) names.insert(entry.path().filename().string());
    return names;
}

// ---- The two routes, over HTTP ----

class CreateFromFiles : public ::testing::Test {
protected:
    void SetUp() override {
        service_port();
        fresh_store();
    }

    // Lesson file name -> its position, from the stored course tree.
    static std::map<std::string, double> positions(const std::string& course_id) {
        // Only root lessons are read, which is where both routes put every file they keep.
        // Positions stored as double match the integer expectations exactly.
        std::map<std::string, double> found;
        for (const auto& lesson : store::get_course_tree(course_id, true).root_lessons)
            found[lesson.rel_path] = lesson.sort_order;
        return found;
    }

    static std::string rel_path_of(const std::string& course_id, const std::string& lesson_id) {
        for (const auto& lesson : store::get_course_tree(course_id, true).root_lessons)
            if (lesson.id == lesson_id) return lesson.rel_path;
        // A lesson id that is not found gives a text no real rel_path equals, so the comparison
        // fails and shows it.
        return "(none)";
    }

    // A connection failure gives an empty json and a body that is not JSON gives a discarded one.
    // Later comparisons then fail rather than throw.
    static json post_json(const std::string& path, const json& body, int expected_status) {
        auto result = client().Post(path, body.dump(), "application/json");
        EXPECT_TRUE(result);
        if (!result) return {};
        EXPECT_EQ(result->status, expected_status) << result->body;
        return json::parse(result->body, nullptr, false);
    }

    static json upload(const httplib::MultipartFormDataItems& items, int expected_status) {
        auto result = client().Post("/api/create-upload", items);
        EXPECT_TRUE(result);
        if (!result) return {};
        EXPECT_EQ(result->status, expected_status) << result->body;
        return json::parse(result->body, nullptr, false);
    }

    // home.library() is where both routes make course folders in these tests.
    LibraryHome home;
};

// Every part is sent as octet-stream under the field files, so the server can judge it only by its
// file name.
httplib::MultipartFormData file_part(const std::string& filename, const std::string& content = "video bytes") {
    return {"files", content, filename, "application/octet-stream"};
}

TEST_F(CreateFromFiles, UploadSavesPartsInOrderUnderSafeUniqueNames) {
    // The name is trimmed, and its colon becomes an underscore in the folder name. The Windows
    // path keeps only its last component, and the .exe is not saved. The second intro.mp4 becomes
    // intro (1).mp4, and an upper-case .PDF is kept.
    const json answer = upload({{"name", "  Dropped: Week 1  ", "", ""},
                                file_part("b.mp4", "bbb"),
                                file_part("C:\\Users\\me\\a.mp4", "aaa"),
                                file_part("notes.exe"),
                                file_part("intro.mp4", "first"),
                                file_part("intro.mp4", "second"),
                                file_part("slides.PDF", "pdf")},
                               200);
    const json& course = answer["course"];
    EXPECT_EQ(course["title"], "Dropped: Week 1");
    const fs::path folder = home.library() / "Dropped_ Week 1";
    EXPECT_EQ(course["root_path"], folder.string());
    EXPECT_EQ(names_in(folder),
              (std::set<std::string>{"b.mp4", "a.mp4", "intro.mp4", "intro (1).mp4", "slides.PDF"}));
    EXPECT_EQ(read_file(folder / "a.mp4"), "aaa");
    EXPECT_EQ(read_file(folder / "intro (1).mp4"), "second");

    // Positions follow the part index: b 0, a 1, the .exe 2 with no lesson, intro 3, intro (1) 4,
    // slides 5.
    const std::string id = course["id"];
    // Positions count every file part, the skipped .exe included.
    EXPECT_EQ(positions(id), (std::map<std::string, double>{
                                 {"b.mp4", 0}, {"a.mp4", 1}, {"intro.mp4", 3}, {"intro (1).mp4", 4}, {"slides.PDF", 5}}));
    // The cover is the first video in name order, not the first dropped.
    EXPECT_EQ(rel_path_of(id, course["cover_lesson_id"]), "a.mp4");
    // There are four videos, b, a and both intros; the PDF is a lesson but not a video.
    EXPECT_EQ(course["video_total"], 4);
}

TEST_F(CreateFromFiles, UploadNamesTheFolderEvenWhenTheNameComesLast) {
    // The name part follows the file part. Still, the file lands in the named folder and no other
    // folder is left behind.
    const json answer = upload({file_part("a.mp4"), {"name", "Late name", "", ""}}, 200);
    EXPECT_EQ(answer["course"]["title"], "Late name");
    EXPECT_EQ(answer["course"]["root_path"], (home.library() / "Late name").string());
    EXPECT_EQ(names_in(home.library()), std::set<std::string>{"Late name"});
    EXPECT_EQ(names_in(home.library() / "Late name"), std::set<std::string>{"a.mp4"});
}

TEST_F(CreateFromFiles, UploadEdgeCases) {
    {
        SCOPED_TRACE("no name: the default, and resources alone make a course without videos");
        // A blank name falls back to New course, and a PDF alone is enough to build a course, at
        // position 0.
        const json answer = upload({file_part("handout.pdf"), {"name", "   ", "", ""}}, 200);
        EXPECT_EQ(answer["course"]["title"], "New course");
        EXPECT_EQ(answer["course"]["video_total"], 0);
        EXPECT_EQ(positions(answer["course"]["id"]), (std::map<std::string, double>{{"handout.pdf", 0}}));
    }
    {
        SCOPED_TRACE("a dot file is saved, but the scan passes over it");
        // The ._ file is written to disk but gives no lesson, so positions is empty.
        const json answer = upload({{"name", "Hidden", "", ""}, file_part("._a.mp4")}, 200);
        EXPECT_TRUE(fs::exists(home.library() / "Hidden" / "._a.mp4"));
        EXPECT_TRUE(positions(answer["course"]["id"]).empty());
    }
}

TEST_F(CreateFromFiles, UploadRefusalsLeaveNoFolder) {
    const auto before = names_in(home.library());
    // Each of these is refused and leaves the library and store as they were: a form with no file
    // part, a form with only an .exe and a part with an empty file name, and a JSON body with no
    // form at all.
    EXPECT_EQ(upload({{"name", "Nothing", "", ""}}, 400), json({{"error", "No files were dropped"}}));
    EXPECT_EQ(upload({{"name", "Programs", "", ""}, file_part("setup.exe"), file_part("")}, 400),
              json({{"error", "None of those were video files"}}));
    auto plain = client().Post("/api/create-upload", "{}", "application/json");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 400);
    EXPECT_EQ(json::parse(plain->body), json({{"error", "No files were dropped"}}));
    EXPECT_EQ(names_in(home.library()), before);
    EXPECT_TRUE(store::list_courses().empty());
}

TEST_F(CreateFromFiles, PathsAreCopiedWithTheirTimesAndIndexOfTheKeptList) {
    const TempDir source;
    write_file(source / "b.mp4", "bbb");
    write_file(source / "a.mp4", "aaa");
    write_file(source / "tool.exe", "program");
    // The access time is 1.5e9 and the modification time 1.6e9 seconds; the copy must carry the
    // second.
    const timespec times[2] = {{1'500'000'000, 0}, {1'600'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (source / "a.mp4").c_str(), times, 0), 0);

    // The paths are a number, a blank text, a missing file, a quoted a.mp4, an .exe, b.mp4 and
    // a.mp4 again. The number and the blank are dropped before indexing, so the rest index 0 to 4.
    // That gives missing 0, quoted a 1 with its quotes removed, exe 2, b 3, and a again at 4 as a
    // (1).mp4.
    const json answer = post_json("/api/create-paths",
                                  {{"name", "Picked"},
                                   {"paths",
                                    {5, "   ", (source / "missing.mp4").string(), "\"" + (source / "a.mp4").string() + "\"",
                                     (source / "tool.exe").string(), (source / "b.mp4").string(),
                                     (source / "a.mp4").string()}}},
                                  200);
    const json& course = answer["course"];
    const fs::path folder = home.library() / "Picked";
    EXPECT_EQ(course["title"], "Picked");
    // Dropped non-texts take no position; the missing file and the non-lesson still do.
    EXPECT_EQ(positions(course["id"]),
              (std::map<std::string, double>{{"a.mp4", 1}, {"b.mp4", 3}, {"a (1).mp4", 4}}));
    EXPECT_EQ(read_file(folder / "a (1).mp4"), "aaa");
    struct stat copied{};
    ASSERT_EQ(::stat((folder / "a.mp4").c_str(), &copied), 0);
    EXPECT_EQ(copied.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_TRUE(fs::exists(source / "a.mp4")) << "the user's file is only read";
}

TEST_F(CreateFromFiles, PathsBeyondTheFirstThousandAreIgnored) {
    const TempDir source;
    write_file(source / "kept.mp4");
    write_file(source / "dropped.mp4");
    json paths = json::array();
    // 999 paths that do not exist fill indices 0 to 998, and kept.mp4 is index 999, the last of
    // the first thousand. The 200 copies of dropped.mp4 after it are never read.
    for (int i = 0; i < 999; ++i) paths.push_back((source / ("absent" + std::to_string(i) + ".mp4")).string());
    paths.push_back((source / "kept.mp4").string());
    for (int i = 0; i < 200; ++i) paths.push_back((source / "dropped.mp4").string());
    const json answer = post_json("/api/create-paths", {{"paths", paths}}, 200);
    EXPECT_EQ(answer["course"]["title"], "New course");
    // Without a name the course is titled New course.
    EXPECT_EQ(positions(answer["course"]["id"]), (std::map<std::string, double>{{"kept.mp4", 999}}));
}

TEST_F(CreateFromFiles, PathRefusalsLeaveNoFolder) {
    const TempDir source;
    write_file(source / "a.mp4");
    const auto before = names_in(home.library());
    // A missing paths key, an empty list, a list of only blanks and non-texts, and a single string
    // in place of a list all count as nothing chosen.
    for (const json& body : {json::object(), json{{"paths", json::array()}}, json{{"paths", {"  ", 3, nullptr}}},
                             json{{"paths", "/not/a/list.mp4"}}})
        EXPECT_EQ(post_json("/api/create-paths", body, 400), json({{"error", "No files chosen"}})) << body;
    // A missing file and a folder are both chosen, but neither is a video, which gives a different
    // refusal.
    EXPECT_EQ(post_json("/api/create-paths", {{"name", "X"}, {"paths", {(source / "gone.mp4").string(), source.str()}}},
                        400),
              json({{"error", "None of those were video files"}}));
    // A name that is not a string is refused even with a valid file.
    auto result = client().Post("/api/create-paths", json{{"name", 7}, {"paths", {(source / "a.mp4").string()}}}.dump(),
                                "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 400);
    EXPECT_EQ(json::parse(result->body), json({{"error", "name is not text"}}));
    EXPECT_EQ(names_in(home.library()), before);
    EXPECT_TRUE(store::list_courses().empty());
}

// ---- Names too long for the file system, hostile forms ----

TEST_F(CreateFromFiles, LongNamesAreCutToFitTheFileSystem) {
    std::string emoji80, huge_name, cjk88;
    // U+1F600 is four bytes in UTF-8, so emoji80 is 80 characters and 320 bytes.
    for (int i = 0; i < 80; ++i) emoji80 += "\U0001F600";
    while (huge_name.size() < (1u << 20)) huge_name += emoji80;  // a name field of a MiB
    // U+6F22 is three bytes in UTF-8, so cjk88 is 264 bytes, and the file name with .mp4 is 268.
    for (int i = 0; i < 88; ++i) cjk88 += "\u6f22";
    auto repeat = [](const std::string& piece, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i) out += piece;
        return out;
    };

    const json uploaded = upload({{"name", huge_name, "", ""}, file_part(cjk88 + ".mp4", "cjk")}, 200);
    // The title is cut by characters to MAX_TITLE_LENGTH, so a four-byte character is never split.
    EXPECT_EQ(uploaded["course"]["title"], repeat("\U0001F600", store::MAX_TITLE_LENGTH));
    // Folder names are cut to whole characters within 255 bytes: 63 of them take 252 bytes, and a
    // 64th would make 256.
    const fs::path folder = home.library() / repeat("\U0001F600", 63);
    EXPECT_EQ(uploaded["course"]["root_path"], folder.string());
    // 83 three-byte characters plus .mp4 make 253 bytes, while 84 would make 256. The name is
    // shortened rather than the file refused.
    EXPECT_EQ(names_in(folder), std::set<std::string>{repeat("\u6f22", 83) + ".mp4"}) << "saved, not skipped";

    const TempDir source;
    write_file(source / "a.mp4", "aaa");
    const json picked = post_json("/api/create-paths", {{"name", emoji80}, {"paths", {(source / "a.mp4").string()}}}, 200);
    EXPECT_EQ(picked["course"]["title"], emoji80);
    // The 80-character name cuts to the same 63-character folder, which already exists, so a
    // counter is added. The base shrinks to 62 characters, 248 bytes, and " (1)" adds 4 for 252.
    EXPECT_EQ(picked["course"]["root_path"], (home.library() / (repeat("\U0001F600", 62) + " (1)")).string())
        << "the counter still fits";
}

TEST_F(CreateFromFiles, MalformedUploadsAnswerJsonAndKeepNothing) {
    // A file part whose closing boundary never comes.
    const std::string cut_off =
        "--xyz\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.mp4\"\r\n\r\nvideo bytes";
    // Three broken forms: the part cut off, a second part whose headers never end, and a form type
    // with no boundary. Each gets the same 400 answer and leaves no folder or course.
    for (const auto& [body, type] : std::initializer_list<std::pair<std::string, std::string>>{
             {cut_off, "multipart/form-data; boundary=xyz"},
             {cut_off + "\r\n--xyz\r\nno headers end here", "multipart/form-data; boundary=xyz"},
             {cut_off, "multipart/form-data"},
         }) {
        auto result = client().Post("/api/create-upload", body, type.c_str());
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 400) << body;
        EXPECT_EQ(json::parse(result->body, nullptr, false),
                  json({{"error", "The upload was incomplete or malformed, so nothing was saved"}}));
    }
    EXPECT_TRUE(names_in(home.library()).empty());
    EXPECT_TRUE(store::list_courses().empty());
}

// ---- Files that cannot be written whole ----

// Both routes with a small file and one too big for the disk: each answers the failure, and no
// copy, folder or course is left. `limit_disk` runs once the source files are written.
template <typename LimitDisk>
void expect_nothing_kept_when_the_disk_fails(const fs::path& library, LimitDisk limit_disk, int status,
                                             const std::string& saving, const std::string& copying) {
    // The source files are written before limit_disk runs, since the 3 MiB big.mp4 could not be
    // written under either limit.
    const TempDir source;
    const std::string big(3u << 20, 'b');
    write_file(source / "small.mp4", "small");
    write_file(source / "big.mp4", big);
    limit_disk();
    // small.mp4 is written before big.mp4 fails, and after.mp4 comes later; the check below
    // requires that none of them remains.
    auto uploaded = client().Post("/api/create-upload",
                                  httplib::MultipartFormDataItems{{"name", "Full", "", ""},
                                                                  file_part("small.mp4", "small"),
                                                                  file_part("big.mp4", big),
                                                                  file_part("after.mp4", "after")});
    ASSERT_TRUE(uploaded);
    EXPECT_EQ(uploaded->status, status);
    EXPECT_EQ(json::parse(uploaded->body, nullptr, false), json({{"error", saving}}));
    // The library must also be empty beforehand; both callers start from a fresh home.
    EXPECT_TRUE(names_in(library).empty());

    const json paths = {{"name", "Full"}, {"paths", {(source / "small.mp4").string(), (source / "big.mp4").string()}}};
    // The same two files by path: the small copy fits and the big one cannot.
    auto copied = client().Post("/api/create-paths", paths.dump(), "application/json");
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->status, status);
    EXPECT_EQ(json::parse(copied->body, nullptr, false), json({{"error", copying}}));
    EXPECT_TRUE(names_in(library).empty());
    EXPECT_TRUE(store::list_courses().empty());
    // The service must still answer after the failures.
    EXPECT_EQ(client().Get("/api/courses")->status, 200);
}

// A private mount namespace (in a user namespace when not root) with a small tmpfs: only the
// process that calls it sees the mount. Every text is made beforehand, so it is fit to run in a
// forked child of a threaded process too.
struct SmallDisk {
    // The uid and gid maps each map the caller's own id to itself, one id wide, so files keep
    // their owner inside the namespace.
    std::string folder, uid_map, gid_map, options;
    SmallDisk(const fs::path& at, std::size_t bytes)
        : folder(at.string()),
          uid_map(std::to_string(::getuid()) + " " + std::to_string(::getuid()) + " 1"),
          gid_map(std::to_string(::getgid()) + " " + std::to_string(::getgid()) + " 1"),
          options("size=" + std::to_string(bytes) + ",mode=0700") {}

    // Writes the whole text in one call to a /proc file; a short write counts as a failure.
    static bool write_text(const char* path, const std::string& text) {
        int fd = ::open(path, O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        return written;
    }

    bool mount() const {
        // Without root, a new user namespace grants the right to mount. setgroups must be set to
        // deny before an unprivileged process may write gid_map.
        if (::getuid() != 0) {
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !write_text("/proc/self/setgroups", "deny") ||
                !write_text("/proc/self/uid_map", uid_map) || !write_text("/proc/self/gid_map", gid_map))
                return false;
        } else if (::unshare(CLONE_NEWNS) != 0) {
            return false;
        }
        // Marking / recursively private keeps the tmpfs from propagating to mounts outside this
        // namespace.
        return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }

    // Whether this system lets a process mount one, tried in a child that then ends.
    static bool possible() {
        const TempDir probe;
        const SmallDisk disk(probe.path(), 1 << 16);
        // Trying in a fork leaves the test process's own namespaces unchanged. The child's _exit
        // skips the parent's exit handlers and static destructors.
        pid_t child = ::fork();
        if (child == 0) ::_exit(disk.mount() ? 0 : 1);
        int status = 0;
        // True only when the child reached a normal exit with status 0.
        return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

TEST(CreateFromFilesOnAFullDisk, KeepsNothingAndSaysTheDiskIsFull) {
    if (!SmallDisk::possible()) GTEST_SKIP() << "this system allows no private mount of a small disk";
    in_fresh_process([] {
        {
            LibraryHome home;
            fs::create_directories(home.home / "Videos");
            // 256 KiB holds small.mp4 but not the 3 MiB big.mp4, so each route hits a full disk
            // partway through.
            ASSERT_TRUE(SmallDisk(home.home / "Videos", 256u << 10).mount());
            service_port();  // after the mount, so the service's threads see it
            fresh_store();
            // 507 is the status for a full disk, and the two routes word their messages
            // differently.
            expect_nothing_kept_when_the_disk_fails(home.library(), [] {}, 507, "Not enough disk space to save those files",
                                                    "Not enough disk space to copy those files");
            ::umount2((home.home / "Videos").c_str(), MNT_DETACH);
        }
    });
}

TEST(CreateFromFilesPastTheFileSizeLimit, KeepsNothingAndSaysTheFileIsTooLarge) {
    in_fresh_process([] {
        {
            LibraryHome home;
            service_port();
            fresh_store();
            // Writes past the limit fail with EFBIG, as on a disk whose files cannot grow that
            // large, instead of ending the process.
            auto limit_file_size = [] {
                ::signal(SIGXFSZ, SIG_IGN);
                // Soft and hard limits are both 1 MiB. small.mp4 fits, but no write may carry a
                // file past that size, so the 3 MiB big.mp4 fails.
                const rlimit limit{1u << 20, 1u << 20};
                ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
            };
            const std::string message = "One of those files is too large for the library folder's disk";
            // Here the status is 500, and both routes give the same message.
            expect_nothing_kept_when_the_disk_fails(home.library(), limit_file_size, 500, message, message);
        }
    });
}

}  // namespace
}  // namespace dz::test
