/*
 * Checks the shell's startup helpers: the server-only argument test, search-path extension, window
 * sizing, the exact alert texts, detection of the WebView2 runtime, and choosing and probing a
 * local port. Most helpers take their surroundings as arguments, such as an existence predicate,
 * an optional screen size, a registry reader or an operating system, so the cases run without
 * touching the real machine. Only the port tests open real sockets. The readiness check probes a
 * service whose port comes from the test support, so that service must already be listening when
 * the test runs.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "app/shell/startup.hpp"
#include "support/support.hpp"

namespace {

using namespace app::shell;
using common::Os;

// Only an exact "--server" token switches to server-only mode, and its position among the
// arguments does not matter. A value form such as "--server=1", a bare "server" and an empty list
// all leave it off.
TEST(RunMode, ServerFlagAnywhereAmongTheArguments) {
    EXPECT_TRUE(server_only({"--server"}));
    EXPECT_TRUE(server_only({"-v", "--server"}));
    EXPECT_FALSE(server_only({}));
    EXPECT_FALSE(server_only({"--server=1", "server"}));
}

// The second argument says which candidate folders exist, so each case controls what may be added
// without checking the disk.
TEST(SearchPath, FoldersPutInFrontOnlyWhenMissing) {
    auto both = [](const std::string&) { return true; };
    auto none = [](const std::string&) { return false; };
    // Both candidates exist and neither is on the path, so both go in front in a fixed order,
    // /usr/local/bin first, and the original path follows unchanged.
    EXPECT_EQ(extended_search_path("/usr/bin:/bin", both), "/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin");
    EXPECT_EQ(extended_search_path("/usr/bin", none), "/usr/bin");
    // An unset path and an empty path give the same result: only the added folders, with no
    // leading or trailing colon.
    EXPECT_EQ(extended_search_path(std::nullopt, both), "/usr/local/bin:/opt/homebrew/bin");
    EXPECT_EQ(extended_search_path("", both), "/usr/local/bin:/opt/homebrew/bin");
    // /usr/local/bin is still added here, because only the second candidate is matched by prefix.
    EXPECT_EQ(extended_search_path("/opt/homebrew/bin-extra:/usr/bin", both),
              "/usr/local/bin:/opt/homebrew/bin-extra:/usr/bin")
        << "a longer path that begins with the folder counts as present";
    // The first candidate is already present and the second does not exist, so the path comes back
    // unchanged.
    EXPECT_EQ(extended_search_path("/usr/local/bin:/usr/bin", [](const std::string& f) { return f == "/usr/local/bin"; }),
              "/usr/local/bin:/usr/bin");
}

// The cases match the screen minus 80 by 120, capped at 1240 by 860 and floored at 900 by 620. For
// example, 1100 by 800 gives 1020 by 680, and 979 by 739 gives 899 by 619, which is raised to 900
// by 620. With no screen the cap is used.
TEST(WindowSize, FromTheFirstScreenWithMarginsAndFloors) {
    struct Case {
        std::optional<Size> screen;
        Size expected;
    };
    for (auto [screen, expected] : std::initializer_list<Case>{
             {Size{1920, 1080}, {1240, 860}},
             {Size{1320, 980}, {1240, 860}},
             {Size{1100, 800}, {1020, 680}},
             {Size{800, 600}, {900, 620}},
             {Size{979, 739}, {900, 620}},
             {std::nullopt, {1240, 860}},
         })
        EXPECT_EQ(window_size(screen), expected) << (screen ? screen->width : 0);
}

TEST(Alerts, TextsAreExact) {
    EXPECT_EQ(alert_text(Alert::NoPort),
              "Dravik Zudev couldn't open a local port to run on.\n\nAnother copy may already be running \u2014 check "
              "the taskbar, or close it from Task Manager and try again.");
    EXPECT_EQ(alert_text(Alert::NotReady),
              "Dravik Zudev couldn't start its local service.\n\nIf an antivirus or firewall is blocking it, allow "
              "\"Dravik Zudev\" and try again.");
    // This alert takes two extra arguments: the error name, which goes in parentheses, and the
    // address that the browser opens instead.
    EXPECT_EQ(alert_text(Alert::NoWindow, "DisplayUnavailable", "http://127.0.0.1:4000"),
              "Dravik Zudev couldn't open its own window (DisplayUnavailable).\n\nIt will open in your web browser "
              "instead, at http://127.0.0.1:4000\n\nClosing the browser tab won't quit it \u2014 end \"Dravik Zudev\" "
              "from Task Manager when you're done.");
    EXPECT_EQ(alert_text(Alert::StartFailed, "cannot create directories: Not a directory [/data/thumbs]"),
              "Dravik Zudev couldn't start.\n\ncannot create directories: Not a directory [/data/thumbs]");
    // The WebView2 text embeds the download constant, so it is checked in pieces rather than as
    // one literal.
    std::string missing = alert_text(Alert::WebView2Missing);
    // rfind starting at position 0 is a starts-with test: the result is 0 only if the text begins
    // with the expected opening.
    EXPECT_EQ(missing.rfind("Dravik Zudev needs the Microsoft Edge WebView2 Runtime.\n\nIt's a free download from "
                            "Microsoft:\n",
                            0),
              0u);
    EXPECT_NE(missing.find(std::string(WEBVIEW2_URL) + "\n\nInstall it, then start Dravik Zudev again."),
              std::string::npos);
    // The text must not end with a line break.
    EXPECT_NE(missing.back(), '\n');
}

// A Windows install counts as missing only when all three roots either lack the key or hold an
// empty or all-zero version. A reader that fails counts as installed.
TEST(WebView2, MissingOnlyWhenNoKeyHoldsAVersion) {
    const std::string client = "Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
    // Builds a registry reader from a map keyed by root and key joined with a backslash. A missing
    // entry reads as nullopt, and every lookup must ask for the value named "pv".
    auto registry = [&](std::map<std::string, std::string> values) {
        return [values](const std::string& root, const std::string& key, const std::string& name) {
            EXPECT_EQ(name, "pv");
            auto found = values.find(root + "\\" + key);
            return found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
        };
    };
    // These are the three places looked up: the 32-bit machine view, the native machine view and
    // the current user.
    const std::string wow = "HKLM\\SOFTWARE\\WOW6432Node\\" + client, machine = "HKLM\\SOFTWARE\\" + client,
                      user = "HKCU\\SOFTWARE\\" + client;
    EXPECT_TRUE(webview2_missing(Os::Windows, registry({{wow, "0.0.0.0"}, {machine, "0.0.0.0"}, {user, "0.0.0.0"}})));
    EXPECT_TRUE(webview2_missing(Os::Windows, registry({})));
    EXPECT_TRUE(webview2_missing(Os::Windows, registry({{wow, ""}})));
    // One real version in any single place is enough, even the user root alone.
    EXPECT_FALSE(webview2_missing(Os::Windows, registry({{user, "120.0.2210.91"}})));
    EXPECT_FALSE(webview2_missing(Os::Windows, registry({{wow, "0.0.0.0"}, {machine, "121.0.1"}})));
    auto unavailable = [](const std::string&, const std::string&, const std::string&) -> std::optional<std::string> {
        throw std::runtime_error("no registry");
    };
    EXPECT_FALSE(webview2_missing(Os::Windows, unavailable)) << "counts as installed unless certainly missing";
    // On other systems the answer is always "not missing", whatever the registry reader would
    // return.
    EXPECT_FALSE(webview2_missing(Os::Linux, registry({})));
    EXPECT_FALSE(webview2_missing(Os::MacOS, registry({})));
}

// The first pick must be 8086 when that port is free. If the port is busy, the next pick must be
// some other non-zero port.
TEST(Ports, PickPrefers8086ThenAnyFreePort) {
    int first = pick_port();
    ASSERT_NE(first, 0);
    // Hold 8086 so the next pick must fall back to a port of the system's choice.
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8086);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The bind can fail if another process already owns 8086. In that case held is false and the
    // checks on 8086 are skipped, so the test still passes on a busy machine.
    bool held = ::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(holder, 1) == 0;
    int second = pick_port();
    ::close(holder);
    // The first pick is only checked against 8086 when this process could take the port itself,
    // which shows the port was free a moment earlier.
    if (held) {
        EXPECT_EQ(first, 8086);
        EXPECT_NE(second, 8086);
    }
    EXPECT_NE(second, 0);
}

// A listening port must report ready within the timeout, and a port with no listener must report
// not ready.
TEST(Ports, WaitReadyTellsAcceptedFromRefused) {
    EXPECT_TRUE(wait_ready(dz::test::service_port(), 5));
    int free_port = pick_port();
    // A freshly picked free port has no listener, so connecting to it is refused. Port 1 is used
    // instead when the pick is 8086, and the short timeout keeps the failing case quick.
    EXPECT_FALSE(wait_ready(free_port == 8086 ? 1 : free_port, 0.5));
}

}  // namespace
