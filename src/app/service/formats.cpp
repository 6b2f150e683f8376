#include "app/service/formats.hpp"

#include "scanner/titles.hpp"

namespace app::service {

const std::map<std::string, std::set<std::string, std::less<>>, std::less<>> RESOURCE_VIEWS = {
    {"pdf", {".pdf"}},
    {"picture", {".gif", ".jpeg", ".jpg", ".png"}},
    {"text", {".csv", ".md", ".srt", ".txt", ".vtt"}},
};

const std::set<std::string, std::less<>> SUBTITLE_EXTS = {".srt", ".vtt"};

nlohmann::json formats_json() {
    nlohmann::json views = nlohmann::json::object();
    for (const auto& [view, extensions] : RESOURCE_VIEWS) views[view] = extensions;
    return {{"video", scanner::VIDEO_EXTS}, {"resource", scanner::RESOURCE_EXTS},
            {"subtitle", SUBTITLE_EXTS}, {"views", views}};
}

}  // namespace app::service
