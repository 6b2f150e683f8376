// The picker routes against a stand-in window kit: what they ask the kit for and how they
// answer what it hands back.
#include "app/service/window_kit.hpp"
#include "common/platform.hpp"
#include "scanner/titles.hpp"
#include "service/service_fixture.hpp"

namespace {

using namespace dz::test;
using app::service::DialogKind;
using app::service::DialogRequest;
using app::service::WindowKit;
using Chosen = std::optional<std::vector<std::string>>;

// Each test reaches the service through service_port() first and ends by installing an empty kit,
// so a kit installed by one test never carries over into the next.
class Pickers : public ::testing::Test {
protected:
    void SetUp() override { service_port(); }
    // A kit without a window list stands for no kit at all.
    void TearDown() override { app::service::install_window_kit(WindowKit{}); }

    // Installs a kit with one window whose dialog records its request and hands back `result`.
    void install(std::function<Chosen()> result, std::size_t windows = 1) {
        // The kit pairs a window-count function with a dialog function. The count is copied in.
        // The dialog captures `this` so it can record into `asked`, and it holds its own copy of
        // `result`, which keeps working after install returns.
        app::service::install_window_kit(WindowKit{
            [windows] { return windows; },
            [this, result](const DialogRequest& request) {
                // Only the latest request is kept, so after a loop of cases `asked` shows the last
                // case's request.
                asked = request;
                return result();
            },
        });
    }

    // Stays empty unless some route actually calls the dialog function, which is how a test proves
    // no dialog was opened.
    std::optional<DialogRequest> asked;
};

TEST_F(Pickers, UnavailableWithoutAWindow) {
    app::service::install_window_kit(WindowKit{});
    for (const char* route : {"/api/pick-folder", "/api/pick-videos"}) {
        auto answer = post(route);
        EXPECT_EQ(answer.status, 400) << route;
        EXPECT_EQ(answer.error(), "Picker unavailable") << route;
    }
    // Here a dialog is installed but zero windows are reported. The route must look at the window
    // count before calling the dialog, and the check on `asked` below confirms it did.
    install([] { return Chosen{}; }, 0);
    for (const char* route : {"/api/pick-folder", "/api/pick-videos"})
        EXPECT_EQ(post(route).error(), "Picker unavailable") << route;
    EXPECT_FALSE(asked) << "no dialog without a window";
}

// The folder route always answers 200 with one path. It is null when the dialog is cancelled
// (nullopt) or returns an empty list. When several come back it is the first: {"/first",
// "/second"} gives "/first".
TEST_F(Pickers, FolderDialog) {
    struct Case { Chosen chosen; json path; };
    for (const auto& [chosen, path] : std::vector<Case>{
             {std::nullopt, nullptr},
             {std::vector<std::string>{}, nullptr},
             {std::vector<std::string>{"/home/ada/Course"}, "/home/ada/Course"},
             {std::vector<std::string>{"/first", "/second"}, "/first"},
         }) {
        // Copies this case's value into the dialog so it outlives the loop's binding.
        install([chosen = chosen] { return chosen; });
        auto answer = post("/api/pick-folder");
        ASSERT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body(), (json{{"path", path}}));
    }
    // Every case posts the same route, so checking the last recorded request covers how the dialog
    // is asked.
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->kind, DialogKind::ChooseFolder);
    EXPECT_EQ(asked->start_folder, common::home_dir());
}

// The files route always answers a list. A cancelled dialog gives an empty array, not null. Chosen
// paths come back in the dialog's order, and a non-video such as "/a.pdf" is passed through.
TEST_F(Pickers, FilesDialog) {
    struct Case { Chosen chosen; json paths; };
    for (const auto& [chosen, paths] : std::vector<Case>{
             {std::nullopt, json::array()},
             {std::vector<std::string>{"/a.mp4"}, json::array({"/a.mp4"})},
             {std::vector<std::string>{"/b.mkv", "/a.pdf"}, json::array({"/b.mkv", "/a.pdf"})},
         }) {
        install([chosen = chosen] { return chosen; });
        auto answer = post("/api/pick-videos");
        ASSERT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body(), (json{{"paths", paths}}));
    }
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->kind, DialogKind::OpenFiles);
    EXPECT_TRUE(asked->multiple);
    EXPECT_EQ(asked->start_folder, common::home_dir());
    ASSERT_EQ(asked->filters.size(), 2u);
    EXPECT_EQ(asked->filters[0].name,
              "Video Files (*.mp4;*.mov;*.m4v;*.webm;*.mkv;*.avi;*.mpg;*.mpeg;*.wmv;*.flv;*.3gp;*.ts)");
    // The dialog's own order, but the scanner's extensions: it offers exactly the files that become videos.
    std::set<std::string, std::less<>> offered;
    // substr(1) drops the leading '*', so "*.mp4" becomes ".mp4", the form compared against the
    // scanner's extension set.
    for (const auto& pattern : asked->filters[0].patterns) offered.insert(pattern.substr(1));
    // Counting the patterns as well catches duplicates, which the set would merge.
    EXPECT_EQ(asked->filters[0].patterns.size(), 12u);
    EXPECT_EQ(offered, scanner::VIDEO_EXTS);
    EXPECT_EQ(asked->filters[1].name, "All files (*.*)");
}

// A throwing dialog gives each route its own message. A throwing window count also gives 400 with
// the folder message.
TEST_F(Pickers, KitFailures) {
    install([]() -> Chosen { throw std::runtime_error("no display"); });
    EXPECT_EQ(post("/api/pick-folder").error(), "Couldn't open the folder picker");
    EXPECT_EQ(post("/api/pick-videos").error(), "Couldn't open the file picker");
    // The dialog function is null here. The count throws first, so the dialog is never reached.
    app::service::install_window_kit(WindowKit{[]() -> std::size_t { throw std::runtime_error("gone"); }, nullptr});
    auto answer = post("/api/pick-folder");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.error(), "Couldn't open the folder picker");
}

}  // namespace
