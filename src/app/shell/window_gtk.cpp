#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <future>
#include <memory>

#include "app/shell/startup.hpp"
#include "app/shell/window.hpp"

namespace app::shell {

namespace {

std::atomic<GtkWindow*> main_window{nullptr};

std::optional<Size> first_screen_size() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || gdk_display_get_n_monitors(display) < 1) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    return Size{area.width, area.height};
}

// ---- Native dialogs, run on the GTK main thread for a request thread that waits ----

struct DialogJob {
    service::DialogRequest request;
    std::promise<std::optional<std::vector<std::string>>> result;
};

void add_filter(GtkFileChooser* chooser, const service::FileFilter& wanted) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, wanted.name.c_str());
    for (const auto& pattern : wanted.patterns) {
        if (pattern == "*.*") {
            gtk_file_filter_add_pattern(filter, "*");
            continue;
        }
        // GTK matches patterns with letter case; files named in capitals must show too.
        std::string upper = pattern;
        for (char& c : upper) c = static_cast<char>(g_ascii_toupper(c));
        gtk_file_filter_add_pattern(filter, pattern.c_str());
        if (upper != pattern) gtk_file_filter_add_pattern(filter, upper.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
}

std::optional<std::vector<std::string>> run_dialog(const service::DialogRequest& request) {
    GtkWindow* parent = main_window.load();
    if (parent == nullptr) throw std::runtime_error("no window");
    const bool folder = request.kind == service::DialogKind::ChooseFolder;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        folder ? "Choose a course folder" : "Choose files", parent,
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    std::unique_ptr<GtkFileChooserNative, void (*)(GtkFileChooserNative*)> owned(
        dialog, [](GtkFileChooserNative* d) { g_object_unref(d); });
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, request.multiple);
    if (!request.start_folder.empty()) gtk_file_chooser_set_current_folder(chooser, request.start_folder.c_str());
    for (const auto& filter : request.filters) add_filter(chooser, filter);

    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) != GTK_RESPONSE_ACCEPT) return std::nullopt;
    std::vector<std::string> chosen;
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* item = names; item != nullptr; item = item->next) {
        chosen.emplace_back(static_cast<char*>(item->data));
        g_free(item->data);
    }
    g_slist_free(names);
    if (chosen.empty()) return std::nullopt;
    return chosen;
}

gboolean dialog_on_main_thread(gpointer data) {
    auto* job = static_cast<DialogJob*>(data);
    try {
        job->result.set_value(run_dialog(job->request));
    } catch (...) {
        job->result.set_exception(std::current_exception());
    }
    return G_SOURCE_REMOVE;
}

std::optional<std::vector<std::string>> open_dialog_from_any_thread(const service::DialogRequest& request) {
    auto job = std::make_shared<DialogJob>();
    job->request = request;
    auto answer = job->result.get_future();
    // The job is kept alive by the shared pointer handed to the main loop.
    auto* held = new std::shared_ptr<DialogJob>(job);
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) { return dialog_on_main_thread((*static_cast<std::shared_ptr<DialogJob>*>(data)).get()); },
        held, [](gpointer data) { delete static_cast<std::shared_ptr<DialogJob>*>(data); });
    return answer.get();
}

// The name of the icon in the hicolor theme and of the launcher entry; the window system matches
// the window to the entry by the program name.
constexpr const char* APP_ID = "dravik-zudev";

// Installed, the icon is in the system's hicolor theme. Run from the build tree it is not, so
// the hicolor tree in icons/ under the resource base is searched too, after the system's own.
void use_app_icon(const std::string& resource_base) {
    const std::string resource_icons = resource_base + "/icons";
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), resource_icons.c_str());
    gtk_window_set_default_icon_name(APP_ID);
}

void on_destroy(GtkWidget*, gpointer) {
    main_window = nullptr;
    gtk_main_quit();
}

// ---- Closing: the page saves first ----

// The page saves the playback position only every few seconds while a video plays. Before the
// window goes, the page is asked to save where the video stands, and the window closes once the
// save has reached the service. A page that does not answer in time is closed anyway, and a
// second close request closes at once.
constexpr guint CLOSE_GRACE_MS = 2000;
constexpr const char* SAVE_BEFORE_CLOSE =
    "if (typeof window.dravikBeforeClose === 'function') await window.dravikBeforeClose();";

// Marks, on the window itself, that the page has been asked to save.
constexpr const char* CLOSE_REQUESTED = "dravik-close-requested";

void close_now() {
    if (GtkWindow* window = main_window.load()) gtk_widget_destroy(GTK_WIDGET(window));
}

void on_page_saved(GObject* view, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
        g_object_unref(value);
    g_clear_error(&error);  // a page that failed to save must not keep the window open
    close_now();
}

gboolean on_close_grace_over(gpointer) {
    close_now();
    return G_SOURCE_REMOVE;
}

gboolean on_delete_event(GtkWidget* window, GdkEvent*, gpointer view) {
    if (g_object_get_data(G_OBJECT(window), CLOSE_REQUESTED) != nullptr) return FALSE;
    g_object_set_data(G_OBJECT(window), CLOSE_REQUESTED, GINT_TO_POINTER(1));
    webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view), SAVE_BEFORE_CLOSE, -1, nullptr, nullptr,
                                                   nullptr, nullptr, on_page_saved, nullptr);
    g_timeout_add(CLOSE_GRACE_MS, on_close_grace_over, nullptr);
    return TRUE;
}

}  // namespace

void open_and_run(const WindowHost& host) {
    const std::string& url = host.url;
    const std::string& icon_path = host.icon_path;
    g_set_prgname(APP_ID);
    g_set_application_name(WINDOW_TITLE);
    if (!gtk_init_check(nullptr, nullptr)) throw WindowFailure("DisplayUnavailable");
    use_app_icon(host.resource_base);

    const Size size = window_size(first_screen_size());
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), WINDOW_TITLE);
    gtk_window_set_default_size(GTK_WINDOW(window), size.width, size.height);
    GdkGeometry hints{};
    hints.min_width = MIN_WIDTH;
    hints.min_height = MIN_HEIGHT;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (!icon_path.empty() && !gtk_window_set_icon_from_file(GTK_WINDOW(window), icon_path.c_str(), nullptr)) {
        gtk_widget_destroy(window);
        throw WindowFailure(ICON_REJECTED);
    }
    gtk_window_set_icon_name(GTK_WINDOW(window), APP_ID);

    GtkWidget* view = webkit_web_view_new();
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_enable_fullscreen(settings, TRUE);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());

    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), view);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
    main_window = GTK_WINDOW(window);
    host.install_kit({
        [] { return main_window.load() != nullptr ? std::size_t{1} : std::size_t{0}; },
        open_dialog_from_any_thread,
    });
    gtk_widget_show_all(window);
    gtk_main();
}

}  // namespace app::shell

extern "C" bool dz_window_main(const app::shell::WindowHost& host, std::string& failure) {
    try {
        app::shell::open_and_run(host);
        return true;
    } catch (const app::shell::WindowFailure& error) {
        failure = error.type_name;
    } catch (const std::exception&) {
        failure = "WindowError";
    }
    return false;
}
