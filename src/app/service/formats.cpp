/*
 * Gathers the extension lists the page reads from the service. The view table is written out here,
 * and the subtitle set is copied at static initialization from the media module's paired subtitle
 * extensions. formats_json packs both with the scanner's video and resource lists.
 */
#include "app/service/formats.hpp"

#include "media/transcripts.hpp"
#include "scanner/titles.hpp"

namespace app::service {

const std::map<std::string, std::set<std::string, std::less<>>, std::less<>> RESOURCE_VIEWS = {
    {"pdf", {".pdf"}},
    {"picture", {".gif", ".jpeg", ".jpg", ".png"}},
    {"text", {".csv", ".md", ".srt", ".txt", ".vtt"}},
};

// The page's captions menu and the transcripts read the same subtitle files beside a video.
const std::set<std::string, std::less<>> SUBTITLE_EXTS = [] {
    std::set<std::string, std::less<>> extensions;
    for (std::string_view ext : media::PAIRED_SUBTITLE_EXTS) extensions.emplace(ext);
    return extensions;
}();

nlohmann::json formats_json() {
    nlohmann::json views = nlohmann::json::object();
    // Each set becomes an array in its sorted order.
    for (const auto& [view, extensions] : RESOURCE_VIEWS) views[view] = extensions;
    return {{"video", scanner::VIDEO_EXTS}, {"resource", scanner::RESOURCE_EXTS},
            {"subtitle", SUBTITLE_EXTS}, {"views", views}};
}

}  // namespace app::service
