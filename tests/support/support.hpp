// Helpers shared by the test programs: temporary folders, a private data directory, tiny real
// media made with ffmpeg, and the service running in-process on a free loopback port.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace dz::test {

namespace fs = std::filesystem;

// A fresh folder removed again when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// Sets (or with nothing, unsets) an environment variable and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Writes `content` to `path`, creating the folders above it.
void write_file(const fs::path& path, const std::string& content = "x");
std::string read_file(const fs::path& path);

// Points the store at a data directory of this test process (once per process), creates the
// database, and empties it and the thumbnail cache so every test starts from nothing.
void fresh_store();

// A short real video (H.264/AAC in MP4 unless the extension says otherwise) made by ffmpeg.
void make_video(const fs::path& path, double seconds = 3.0);
// The same with `srt` muxed in as a subtitle track of `codec` ("srt" in .mkv, "mov_text" in
// .mp4) marked with `language`.
void make_video_with_subtitles(const fs::path& path, const std::string& srt, const std::string& codec = "srt",
                               const std::string& language = "eng", double seconds = 2.0);

// A loopback port that was free a moment ago.
int free_port();

// The service of this process on a free loopback port, started once per process.
int service_port();
httplib::Client client();

}  // namespace dz::test
