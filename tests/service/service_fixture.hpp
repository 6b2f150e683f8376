// What the HTTP-level tests of the service share: JSON requests against the in-process service,
// course folders with real videos, and a stand-in for the desktop's opener.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/support.hpp"

namespace dz::test {

using nlohmann::json;

struct Answer {
    int status = 0;
    std::string content_type;
    std::string text;
    // The body as JSON; discarded when it is not JSON.
    json body() const { return json::parse(text, nullptr, false); }
    std::string error() const {
        auto parsed = body();
        return parsed.is_object() && parsed.contains("error") && parsed["error"].is_string() ? parsed["error"].get<std::string>() : "";
    }
};

inline Answer answer_of(const httplib::Result& result) {
    if (!result) return Answer{-1, "", ""};
    return Answer{result->status, result->get_header_value("Content-Type"), result->body};
}

inline Answer get(const std::string& path) {
    auto c = client();
    return answer_of(c.Get(path.c_str()));
}

// A POST with a raw body under a content type, JSON unless told otherwise.
inline Answer post_raw(const std::string& path, const std::string& body,
                       const std::string& content_type = "application/json") {
    auto c = client();
    return answer_of(c.Post(path.c_str(), body, content_type.c_str()));
}

inline Answer post(const std::string& path, const json& body = json::object()) {
    return post_raw(path, body.dump());
}

inline json get_json(const std::string& path) {
    auto answer = get(path);
    EXPECT_EQ(answer.status, 200) << path << ": " << answer.text;
    return answer.body();
}

// A short real video, made once per process and copied wherever another is needed.
inline void video_at(const fs::path& path) {
    static const TempDir cache;
    static const fs::path sample = [] {
        fs::path made = cache / "sample.mp4";
        make_video(made, 2.0);
        return made;
    }();
    fs::create_directories(path.parent_path());
    fs::copy_file(sample, path, fs::copy_options::overwrite_existing);
}

// Adds the folder as a course through the API; the course summary.
inline json add_course(const std::string& folder, const json& extra = json::object()) {
    json body = extra;
    body["path"] = folder;
    auto answer = post("/api/courses", body);
    EXPECT_EQ(answer.status, 200) << answer.text;
    return answer.body().value("course", json());
}

inline json course_tree(const std::string& course_id, bool hidden = false) {
    return get_json("/api/course/" + course_id + (hidden ? "?hidden=1" : ""));
}

inline json lesson(const std::string& lesson_id) {
    return get_json("/api/lesson/" + lesson_id).value("lesson", json());
}

// Every lesson entry of a tree answer, sections depth first, then the top-level lessons.
inline void collect_lessons(const json& sections, json& out) {
    for (const auto& section : sections) {
        for (const auto& entry : section["lessons"]) out.push_back(entry);
        collect_lessons(section["children"], out);
    }
}
inline json all_lessons(const json& tree) {
    json out = json::array();
    collect_lessons(tree["sections"], out);
    for (const auto& entry : tree["root_lessons"]) out.push_back(entry);
    return out;
}
inline json lesson_titled(const json& tree, const std::string& title) {
    for (const auto& entry : all_lessons(tree))
        if (entry["title"] == title) return entry;
    ADD_FAILURE() << "no lesson titled " << title;
    return json();
}

// Waits (a while at most) until the background prober has measured every video of the course,
// so that a later comparison of whole trees sees only what a request changed.
inline void wait_for_durations(const std::string& course_id) {
    for (int i = 0; i < 300; ++i) {
        bool measured = true;
        for (const auto& entry : all_lessons(course_tree(course_id, true)))
            if (entry["kind"] == "video" && entry["duration"] == 0) measured = false;
        if (measured) return;
        usleep(100'000);
    }
}

// Puts a stand-in for the desktop opener first on PATH: it writes its arguments, one a line,
// to a file that arguments() reads.
class FakeOpener {
public:
    FakeOpener() {
        script_ = bin_ / "xdg-open";
        write_file(script_, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + (bin_ / "args").string() +
                                ".tmp\"\nmv \"" + (bin_ / "args").string() + ".tmp\" \"" + (bin_ / "args").string() + "\"\n");
        fs::permissions(script_, fs::perms::owner_all);
        path_.emplace("PATH", bin_.str() + ":" + (getenv("PATH") ? getenv("PATH") : ""));
    }
    FakeOpener(const FakeOpener&) = delete;
    FakeOpener& operator=(const FakeOpener&) = delete;

    // The arguments of the last run, waiting a little for the detached program to write them.
    std::optional<std::string> arguments() const {
        const fs::path file = bin_ / "args";
        for (int i = 0; i < 200 && !fs::exists(file); ++i) usleep(25'000);
        if (!fs::exists(file)) return std::nullopt;
        return read_file(file);
    }
    void forget() const { fs::remove(bin_ / "args"); }

private:
    TempDir bin_;
    fs::path script_;
    std::optional<ScopedEnv> path_;
};

}  // namespace dz::test
