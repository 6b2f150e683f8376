/*
 * Checks where the managed library lives and how new course folders are named. library_dir is
 * tried with default settings, with an XDG user-dirs file whose $HOME-based videos entry is
 * expanded, and with a file blocking the videos folder, where the data directory's courses folder
 * is used instead. new_course_folder must skip names taken by folders or files, turn unfit
 * characters into underscores, and give concurrent callers distinct, empty folders.
 */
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

using nlohmann::json;

// ---- Where the library lives ----

TEST(LibraryDir, UsesTheConfiguredVideosFolderElseTheDataDirectory) {
    fresh_store();
    {
        LibraryHome home;
        EXPECT_EQ(app::service::library_dir(), home.library().string());
        EXPECT_TRUE(fs::is_directory(home.library()));
    }
    {
        LibraryHome home;
        const TempDir config;
        ScopedEnv config_env("XDG_CONFIG_HOME", config.str());
        write_file(config / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
        EXPECT_EQ(app::service::library_dir(), (home.home / "Filme" / "Dravik Zudev").string());
    }
    {
        LibraryHome home;
        // A plain file named Videos makes the default folder unusable, which is what sends
        // library_dir to the fallback.
        write_file(home.home / "Videos", "a file where the folder should be");
        EXPECT_EQ(app::service::library_dir(), store::data_dir() + "/courses");
        EXPECT_TRUE(fs::is_directory(store::data_dir() + "/courses"));
    }
}

// ---- Folders and files ----

TEST(NewCourseFolder, NeverHandsOutATakenName) {
    fresh_store();
    LibraryHome home;
    fs::create_directories(home.library() / "My Course");
    write_file(home.library() / "My Course (1)", "a file counts as taken");
    EXPECT_EQ(app::service::new_course_folder("My Course"), (home.library() / "My Course (2)").string());
    // The second call gets (3) only if the first one created (2) on disk, so handing out a name
    // also claims it.
    EXPECT_EQ(app::service::new_course_folder("My Course"), (home.library() / "My Course (3)").string());
    EXPECT_EQ(app::service::new_course_folder("A/B: Intro?"), (home.library() / "A_B_ Intro_").string());

    // Requests that choose a folder for the same name at once still get one each.
    std::vector<std::string> made(8);
    std::vector<std::thread> threads;
    for (auto& slot : made) threads.emplace_back([&slot] { slot = app::service::new_course_folder("Same"); });
    for (auto& thread : threads) thread.join();
    // Eight threads racing on one name must end with eight different paths, each of them an
    // existing empty folder.
    EXPECT_EQ(std::set<std::string>(made.begin(), made.end()).size(), made.size());
    for (const auto& folder : made) EXPECT_TRUE(fs::is_empty(folder)) << folder;
}

}  // namespace
}  // namespace dz::test
