#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "window.hpp"

namespace wandrel::shell {
namespace {

class GtkToolkit : public WindowToolkit {
  public:
    void open(const UrlWindow& w, std::function<void()> closed) override {
        WebKitWebView* view = make_window(w.title, w.width, w.height, std::move(closed));
        GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
        GdkGeometry limits{};
        limits.min_width = w.min_width;
        limits.min_height = w.min_height;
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
    struct Closing {
        GtkToolkit* toolkit;
        std::function<void()> closed;
    };

    WebKitWebView* make_window(const std::string& title, int width, int height,
                               std::function<void()> closed) {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), width, height);
        GtkWidget* view = webkit_web_view_new();
        gtk_container_add(GTK_CONTAINER(window), view);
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

    int open_ = 0;
};

}  // namespace

std::unique_ptr<WindowToolkit> load_toolkit() {
    // Without a display GTK cannot start: that counts as no toolkit.
    if (!gtk_init_check(nullptr, nullptr))
        return nullptr;
    return std::make_unique<GtkToolkit>();
}

}  // namespace wandrel::shell
