// The per-system rules, each checked for every system on this host.
#include "common/platform.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/paths.hpp"

namespace {

using common::Os;

// Sets and restores environment variables around one check.
class EnvGuard {
public:
    // Records the variable's earlier value before the first change, then sets it, or unsets it
    // when value is null. This lets a test tell an absent variable from an empty one.
    void set(const char* name, const char* value) {
        remember(name);
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    // Puts every touched variable back to the value it had before the guard first changed it, and
    // unsets the ones that were absent then.
    ~EnvGuard() {
        for (auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    // Only the first change to a name is remembered, so setting the same variable twice still
    // restores the original value rather than the intermediate one.
    void remember(const char* name) {
        for (auto& entry : saved_)
            if (entry.first == name) return;
        saved_.emplace_back(name, common::env(name));
    }
    // Pairs of a name and the value common::env reported before the first change, with nullopt
    // meaning the variable was unset.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// ---- The data folder ----

TEST(DataDir, PlatformRules) {
    // The guard restores every variable set below when the test ends.
    EnvGuard env;
    env.set("DRAVIK_ZUDEV_DATA", nullptr);
    env.set("HOME", "/home/ada");
    // An empty XDG_DATA_HOME falls back to HOME plus .local/share, exactly as if it were unset.
    env.set("XDG_DATA_HOME", "");
    EXPECT_EQ(common::app_data_dir(Os::Linux), "/home/ada/.local/share/Dravik Zudev");
    // A relative XDG_DATA_HOME is neither resolved nor rejected; the folder name is simply
    // appended.
    env.set("XDG_DATA_HOME", "relative/xdg");
    EXPECT_EQ(common::app_data_dir(Os::Linux), "relative/xdg/Dravik Zudev") << "used unchanged";
    // macOS ignores the XDG variables and always builds on HOME plus Library/Application Support.
    EXPECT_EQ(common::app_data_dir(Os::MacOS), "/home/ada/Library/Application Support/Dravik Zudev");

    // On Windows LOCALAPPDATA wins over APPDATA, an empty LOCALAPPDATA falls through to APPDATA,
    // and with both unset HOME is joined to the folder name with a backslash.
    env.set("LOCALAPPDATA", "C:\\Users\\ada\\AppData\\Local");
    env.set("APPDATA", "C:\\Users\\ada\\AppData\\Roaming");
    EXPECT_EQ(common::app_data_dir(Os::Windows), "C:\\Users\\ada\\AppData\\Local\\Dravik Zudev");
    env.set("LOCALAPPDATA", "");
    EXPECT_EQ(common::app_data_dir(Os::Windows), "C:\\Users\\ada\\AppData\\Roaming\\Dravik Zudev");
    env.set("APPDATA", nullptr);
    env.set("LOCALAPPDATA", nullptr);
    EXPECT_EQ(common::app_data_dir(Os::Windows), "/home/ada\\Dravik Zudev");
}

// The override names the data folder itself, with no app name appended. A leading "~/" expands to
// HOME, "~name" expands to that user's home, and a relative value is resolved against the working
// folder with dot segments and the trailing slash removed.
TEST(DataDir, OverrideNamesTheFolderItself) {
    EnvGuard env;
    env.set("HOME", "/home/ada");
    env.set("DRAVIK_ZUDEV_DATA", "~/library");
    EXPECT_EQ(common::app_data_dir(Os::Linux), "/home/ada/library");
    env.set("DRAVIK_ZUDEV_DATA", "~root/lib");
    // home_dir_of returns an optional, and value() throws if no home can be found for root.
    EXPECT_EQ(common::app_data_dir(Os::Linux), common::home_dir_of("root").value() + "/lib");
    env.set("DRAVIK_ZUDEV_DATA", "rel/../data/");
    EXPECT_EQ(common::app_data_dir(Os::Linux), common::paths::current_dir() + "/data");
    // An empty override is ignored, so the platform rule applies again, here through
    // XDG_DATA_HOME.
    env.set("DRAVIK_ZUDEV_DATA", "");
    env.set("XDG_DATA_HOME", "/xdg");
    EXPECT_EQ(common::app_data_dir(Os::Linux), "/xdg/Dravik Zudev") << "empty counts as unset";
}

// ---- The user's videos folder ----

TEST(VideosDir, FollowsEachSystem) {
    // The second member is taken on Windows and the third on Linux, and macOS ignores both in
    // favour of home plus Movies. A system without its entry falls back to home plus Videos,
    // joined with a backslash on Windows.
    const common::VideosFolders none{"/home/u", std::nullopt, std::nullopt};
    const common::VideosFolders known{"/home/u", "D:\\OneDrive\\Videos", "/home/u/Vid\u00e9os"};
    EXPECT_EQ(common::user_videos_dir(Os::MacOS, known), "/home/u/Movies");
    EXPECT_EQ(common::user_videos_dir(Os::Windows, known), "D:\\OneDrive\\Videos");
    EXPECT_EQ(common::user_videos_dir(Os::Windows, none), "/home/u\\Videos");
    EXPECT_EQ(common::user_videos_dir(Os::Linux, known), "/home/u/Vid\u00e9os");
    EXPECT_EQ(common::user_videos_dir(Os::Linux, none), "/home/u/Videos");
    // windows_videos_dir gives no folder on this host.
    EXPECT_FALSE(common::windows_videos_dir()) << "no Windows shell on this system";
}

TEST(XdgVideosDir, ReadsTheUserDirsSetting) {
    // Each row pairs the text of a user-dirs file with the folder expected from it, or nullopt
    // when nothing should be taken.
    struct Case {
        std::string file;
        std::optional<std::string> dir;
    };
    // With home "/home/u", "$HOME/Films" becomes "/home/u/Films". Leading blanks are skipped,
    // escaped quotes inside the value are undone and the last assignment wins. Commented lines,
    // "$HOME" not followed by a slash, a value naming home itself and a relative value all yield
    // nothing.
    for (const auto& [file, dir] : std::initializer_list<Case>{
             {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_VIDEOS_DIR=\"$HOME/Vid\u00e9os\"\n", "/home/u/Vid\u00e9os"},
             {"XDG_VIDEOS_DIR=\"/media/films\"", "/media/films"},
             {"  XDG_VIDEOS_DIR=\"$HOME/My \\\"Films\\\"\"", "/home/u/My \"Films\""},
             {"XDG_VIDEOS_DIR=\"$HOME/Old\"\nXDG_VIDEOS_DIR=\"$HOME/New\"", "/home/u/New"},
             {"# XDG_VIDEOS_DIR=\"$HOME/Commented\"", std::nullopt},
             {"XDG_VIDEOS_DIR=\"$HOME/\"", std::nullopt},   // the home folder itself: turned off
             {"XDG_VIDEOS_DIR=\"$HOMEWARD\"", std::nullopt},
             {"XDG_VIDEOS_DIR=\"relative/videos\"", std::nullopt},
             {"", std::nullopt},
         })
        EXPECT_EQ(common::xdg_videos_dir_from(file, "/home/u"), dir) << file;
}

// ---- Handing a file to the desktop ----

TEST(DesktopOpen, FormsPerPlatform) {
    using common::desktop_request;
    using Form = common::DesktopRequest::Form;
    // The quotes and space in the path show that on macOS and Linux it travels as one separate
    // argv entry, never quoted into a command string.
    const std::string file = "/Users/ada/My \"Course\"/01 intro.mp4";
    // Linux has no reveal form, so revealing opens the containing folder. Windows reveal is one
    // command line with the path quoted after /select, and a plain Windows open hands the bare
    // path to the shell.
    struct Case { Os os; bool reveal; common::DesktopRequest expected; };
    for (const auto& [os, reveal, expected] : std::vector<Case>{
             {Os::MacOS, true, {Form::Program, {"open", "-R", file}, {}}},
             {Os::MacOS, false, {Form::Program, {"open", file}, {}}},
             {Os::Linux, true, {Form::Program, {"xdg-open", "/Users/ada/My \"Course\""}, {}}},
             {Os::Linux, false, {Form::Program, {"xdg-open", file}, {}}},
             {Os::Windows, true, {Form::WindowsCommandLine, {}, "explorer /select,\"C:\\Courses\\a b.mp4\""}},
             {Os::Windows, false, {Form::WindowsShellOpen, {}, "C:\\Courses\\a b.mp4"}},
         }) {
        // Windows rows use a drive path, since the POSIX sample would not fit the Windows forms.
        const std::string path = os == Os::Windows ? "C:\\Courses\\a b.mp4" : file;
        EXPECT_EQ(desktop_request(path, reveal, os), expected) << static_cast<int>(os) << reveal;
    }
    // Revealing a file at the root opens "/" itself, not an empty parent name.
    EXPECT_EQ(desktop_request("/top.mp4", true, Os::Linux).argv[1], "/");
}

TEST(DesktopOpen, AnswersWhatTheSystemSaid) {
    std::vector<std::string> started;
    // The three callables serve, in order, Program, WindowsCommandLine and WindowsShellOpen
    // requests. Here the command line reports false and the shell open throws.
    common::DesktopLauncher launcher{
        [&](const std::vector<std::string>& argv) { started = argv; return true; },
        [](const std::string&) { return false; },
        [](const std::string&) -> bool { throw std::runtime_error("shell gone"); },
    };
    EXPECT_TRUE(common::open_path("/a/b.mp4", true, Os::MacOS, launcher));
    EXPECT_EQ(started, (std::vector<std::string>{"open", "-R", "/a/b.mp4"}));
    EXPECT_FALSE(common::open_path("C:\\a.mp4", true, Os::Windows, launcher));
    EXPECT_FALSE(common::open_path("C:\\a.mp4", false, Os::Windows, launcher)) << "a failure is false, never thrown";
}

// ---- Alerts ----

TEST(Alerts, MacDialogScriptQuotesAsJson) {
    // The message is escaped as a JSON string would be: quotes and backslashes get a backslash and
    // the newline becomes \n, so the text cannot end the AppleScript string early.
    EXPECT_EQ(common::osascript_script("Line \"one\"\nback\\slash", "Dravik Zudev"),
              "display dialog \"Line \\\"one\\\"\\nback\\\\slash\" with title \"Dravik Zudev\" buttons {\"OK\"} with "
              "icon caution");
}

// With no native dialog on this host for any system, show_alert prints only the message and a
// newline to standard output, without the title.
TEST(Alerts, PrintedWhenNoNativeDialogCanBeShown) {
    for (Os os : {Os::Linux, Os::MacOS, Os::Windows}) {
        testing::internal::CaptureStdout();
        common::show_alert("Something to say", "Dravik Zudev", os);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Something to say\n");
    }
}

}  // namespace
