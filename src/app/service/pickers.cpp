// The desktop's own folder and file dialogs, shown on the application's window for the page,
// which cannot reach the user's file paths by itself. Nothing is stored here.
#include "app/service/server.hpp"
#include "app/service/window_kit.hpp"
#include "common/platform.hpp"

namespace app::service {

namespace {

const std::vector<FileFilter>& media_filters() {
    static const std::vector<FileFilter> filters{
        {"Video Files (*.mp4;*.mov;*.m4v;*.webm;*.mkv;*.avi;*.mpg;*.mpeg;*.wmv;*.flv;*.3gp;*.ts)",
         {"*.mp4", "*.mov", "*.m4v", "*.webm", "*.mkv", "*.avi", "*.mpg", "*.mpeg", "*.wmv", "*.flv", "*.3gp", "*.ts"}},
        {"All files (*.*)", {"*.*"}},
    };
    return filters;
}

// The chosen paths, nothing when cancelled; a kit without a window answers "Picker unavailable"
// and any failure of the kit or the dialog answers `failure`. Returns false when it answered.
bool run_picker(Call& call, const DialogRequest& request, const char* failure,
                std::optional<std::vector<std::string>>& chosen) {
    auto kit = window_kit();
    if (!kit || !kit->window_count) {
        send_error(call.res, 400, "Picker unavailable");
        return false;
    }
    try {
        if (kit->window_count() == 0) {
            send_error(call.res, 400, "Picker unavailable");
            return false;
        }
        if (!kit->open_dialog) throw std::runtime_error("the window kit has no dialogs");
        chosen = kit->open_dialog(request);
    } catch (...) {
        send_error(call.res, 400, failure);
        return false;
    }
    return true;
}

void api_pick_folder(Call& call) {
    DialogRequest request{DialogKind::ChooseFolder, common::home_dir(), false, {}};
    std::optional<std::vector<std::string>> chosen;
    if (!run_picker(call, request, "Couldn't open the folder picker", chosen)) return;
    json path = chosen && !chosen->empty() ? json(chosen->front()) : json(nullptr);
    send_json(call.res, json{{"path", path}});
}

void api_pick_videos(Call& call) {
    DialogRequest request{DialogKind::OpenFiles, common::home_dir(), true, media_filters()};
    std::optional<std::vector<std::string>> chosen;
    if (!run_picker(call, request, "Couldn't open the file picker", chosen)) return;
    send_json(call.res, json{{"paths", chosen.value_or(std::vector<std::string>{})}});
}

}  // namespace

void add_picker_routes(Router& router) {
    router.post("/api/pick-folder", api_pick_folder);
    router.post("/api/pick-videos", api_pick_videos);
}

}  // namespace app::service
