#include <algorithm>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "shell.hpp"
#include "window.hpp"

namespace wandrel::shell {
namespace {

class GtkToolkit : public WindowToolkit {
  public:
    void open(const UrlWindow& w, std::function<void()> closed) override {
        if (w.automation)
            allow_automation();
        WebKitWebView* view =
            make_window(w.title, w.width, w.height, std::move(closed), w.automation);
        if (w.automation)
            automated_view_ = view;
        g_signal_connect(webkit_web_view_get_context(view), "download-started",
                         G_CALLBACK(on_download), this);
        GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
        GdkGeometry limits{};
        const GdkRectangle area = work_area();
        limits.min_width = std::min(w.min_width, area.width);
        limits.min_height = std::min(w.min_height, area.height);
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
        GdkRGBA colour;
        if (gdk_rgba_parse(&colour, w.background.c_str()))
            webkit_web_view_set_background_color(view, &colour);
        webkit_web_view_load_uri(view, w.url.c_str());
        gtk_widget_show_all(window);
    }

    void open(const HtmlWindow& w, std::function<void()> closed) override {
        WebKitWebView* view = make_window(w.title, w.width, w.height, std::move(closed));
        webkit_web_view_load_html(view, w.html.c_str(), nullptr);
        gtk_widget_show_all(gtk_widget_get_toplevel(GTK_WIDGET(view)));
    }

    void run() override {
        if (open_ > 0)
            gtk_main();
    }

  private:
    // The part of the screen windows may use (without panels and docks).
    static GdkRectangle work_area() {
        GdkRectangle area{0, 0, 1 << 15, 1 << 15};
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
        if (!monitor && display && gdk_display_get_n_monitors(display) > 0)
            monitor = gdk_display_get_monitor(display, 0);
        if (monitor)
            gdk_monitor_get_workarea(monitor, &area);
        return area;
    }

    struct Closing {
        GtkToolkit* toolkit;
        std::function<void()> closed;
    };

    WebKitWebView* make_window(const std::string& title, int width, int height,
                               std::function<void()> closed, bool automation = false) {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), title.c_str());
        // A screen smaller than the window asked for gets one that fits it,
        // filled by the window manager where there is one.
        const GdkRectangle area = work_area();
        gtk_window_set_default_size(GTK_WINDOW(window), std::min(width, area.width),
                                    std::min(height, area.height));
        if (width > area.width || height > area.height)
            gtk_window_maximize(GTK_WINDOW(window));
        GtkWidget* view = GTK_WIDGET(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "is-controlled-by-automation", automation, nullptr));
        gtk_container_add(GTK_CONTAINER(window), view);
        // The page (or a WebDriver session ending) may close its own window.
        g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView* v, gpointer) {
                             gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(v)));
                         }),
                         nullptr);
        ++open_;
        g_signal_connect_data(
            window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                auto* c = static_cast<Closing*>(data);
                if (c->closed)
                    c->closed();
                if (--c->toolkit->open_ == 0)
                    gtk_main_quit();
            }),
            new Closing{this, std::move(closed)},
            +[](gpointer data, GClosure*) { delete static_cast<Closing*>(data); },
            G_CONNECT_DEFAULT);
        return WEBKIT_WEB_VIEW(view);
    }

    // A WebDriver session drives the interface's own window: the view it
    // asks for is that one.
    void allow_automation() {
        WebKitWebContext* context = webkit_web_context_get_default();
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(
            context, "automation-started",
            G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                WebKitApplicationInfo* info = webkit_application_info_new();
                webkit_application_info_set_name(info, APP);
                webkit_automation_session_set_application_info(session, info);
                webkit_application_info_unref(info);
                g_signal_connect(session, "create-web-view",
                                 G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) {
                                     return static_cast<GtkToolkit*>(self)->automated_view_;
                                 }),
                                 self);
            }),
            this);
    }

    // A file the page hands over (an exported track) is saved where the user
    // says; under automation nobody answers, so it goes to the downloads
    // folder under a name not yet taken.
    static void on_download(WebKitWebContext*, WebKitDownload* download, gpointer self) {
        g_signal_connect(download, "decide-destination", G_CALLBACK(decide_destination), self);
    }

    static gboolean decide_destination(WebKitDownload* download, const gchar* suggested,
                                       gpointer self) {
        if (static_cast<GtkToolkit*>(self)->automated_view_) {
            const gchar* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
            gchar* path = free_name(folder ? folder : g_get_home_dir(), suggested);
            set_destination(download, path);
            g_free(path);
            return TRUE;
        }
        GtkWidget* parent =
            gtk_widget_get_toplevel(GTK_WIDGET(webkit_download_get_web_view(download)));
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            "Save", GTK_IS_WINDOW(parent) ? GTK_WINDOW(parent) : nullptr,
            GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
        GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
        gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
        gtk_file_chooser_set_current_name(files, suggested);
        if (const gchar* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD))
            gtk_file_chooser_set_current_folder(files, folder);
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
            gchar* path = gtk_file_chooser_get_filename(files);
            webkit_download_set_allow_overwrite(download, TRUE);
            set_destination(download, path);
            g_free(path);
        } else {
            webkit_download_cancel(download);
        }
        g_object_unref(chooser);
        return TRUE;
    }

    // This API generation names the destination by its file: URI. Once the
    // file is written, the page is told where it went.
    static void set_destination(WebKitDownload* download, const gchar* path) {
        gchar* uri = g_filename_to_uri(path, nullptr, nullptr);
        webkit_download_set_destination(download, uri ? uri : path);
        g_free(uri);
        g_signal_connect(download, "finished", G_CALLBACK(on_saved), nullptr);
    }

    static void on_saved(WebKitDownload* download, gpointer) {
        WebKitWebView* view = webkit_download_get_web_view(download);
        const gchar* destination = webkit_download_get_destination(download);
        if (!view || !destination)
            return;
        gchar* path = g_filename_from_uri(destination, nullptr, nullptr);
        const std::string script =
            "dispatchEvent(new CustomEvent('wandrel-file-saved', { detail: " +
            nlohmann::json(path ? path : destination).dump() + " }));";
        g_free(path);
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    }

    // `name` in `folder`, or "name (2).ext" and so on when that is taken.
    static gchar* free_name(const gchar* folder, const gchar* name) {
        const std::string whole = name && *name ? name : "download";
        const auto dot = whole.rfind('.');
        const std::string stem =
            dot == std::string::npos || dot == 0 ? whole : whole.substr(0, dot);
        const std::string ext = stem.size() == whole.size() ? "" : whole.substr(dot);
        gchar* path = g_build_filename(folder, whole.c_str(), nullptr);
        for (int n = 2; g_file_test(path, G_FILE_TEST_EXISTS); ++n) {
            g_free(path);
            const std::string next = stem + " (" + std::to_string(n) + ")" + ext;
            path = g_build_filename(folder, next.c_str(), nullptr);
        }
        return path;
    }

    int open_ = 0;
    WebKitWebView* automated_view_ = nullptr;
};

}  // namespace

std::unique_ptr<WindowToolkit> load_toolkit() {
    // Without a display GTK cannot start: that counts as no toolkit.
    if (!gtk_init_check(nullptr, nullptr))
        return nullptr;
    return std::make_unique<GtkToolkit>();
}

}  // namespace wandrel::shell
