// Window and web-view queries. Sizes and positions are physical pixels, as
// the page's window module expects; logical ones times the scale factor.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "builtins.hpp"
#include "tevo/app/args.hpp"
#include "tevo/shell/grants.hpp"

namespace tevo::shell {
namespace {

// The {x, y} object used for every position answer.
app::Json xy(int x, int y) {
    app::Json j = app::Json::object();
    j["x"] = x;
    j["y"] = y;
    return j;
}

// The {width, height} object used for every size answer.
app::Json wh(int w, int h) {
    app::Json j = app::Json::object();
    j["width"] = w;
    j["height"] = h;
    return j;
}

// GDK reports monitor geometry in logical pixels, so each value is multiplied by the scale: a 1920
// by 1080 monitor at scale 2 reports 3840 by 2160 with scaleFactor 2. A null monitor answers JSON
// null.
app::Json monitor_json(GdkMonitor* m) {
    if (m == nullptr) return nullptr;
    const int scale = gdk_monitor_get_scale_factor(m);
    GdkRectangle geo{};
    GdkRectangle work{};
    gdk_monitor_get_geometry(m, &geo);
    gdk_monitor_get_workarea(m, &work);
    app::Json j = app::Json::object();
    const char* model = gdk_monitor_get_model(m);
    // A monitor without a model name reports name null.
    j["name"] = model != nullptr ? app::Json(model) : app::Json(nullptr);
    j["size"] = wh(geo.width * scale, geo.height * scale);
    j["position"] = xy(geo.x * scale, geo.y * scale);
    j["scaleFactor"] = static_cast<double>(scale);
    app::Json wa = app::Json::object();
    wa["position"] = xy(work.x * scale, work.y * scale);
    wa["size"] = wh(work.width * scale, work.height * scale);
    j["workArea"] = std::move(wa);
    return j;
}

GdkWindowState window_state(GtkWindow* w) {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    // A window not yet realised has no GdkWindow; state 0 makes is_fullscreen, is_minimized and
    // is_always_on_top answer false.
    return gw == nullptr ? static_cast<GdkWindowState>(0) : gdk_window_get_state(gw);
}

std::string window_not_found_text(const std::string& label) { return fmt::format("window not found: {}", label); }

}  // namespace

// Commands that need no window are answered first; every later one works on the window named by
// the optional "label" argument, or on the caller's own window when none is given.
app::CommandResult window_command(App& app, const std::string& caller, std::string_view command,
                                  const app::Json& args) {
    GdkDisplay* display = gdk_display_get_default();
    if (command == "get_all_windows") return app::Json(app.window_labels());
    if (command == "available_monitors") {
        app::Json list = app::Json::array();
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
        }
        return list;
    }
    if (command == "primary_monitor") {
        GdkMonitor* m = gdk_display_get_primary_monitor(display);
        // When the display has no primary monitor, the first one is used; with no monitors the
        // answer is null.
        if (m == nullptr && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
        return monitor_json(m);
    }
    if (command == "monitor_from_point") {
        auto x = app::required_arg(args, "x", command, app::decode_f64);
        if (!x) return unexpected(x.error());
        auto y = app::required_arg(args, "y", command, app::decode_f64);
        if (!y) return unexpected(y.error());
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            GdkMonitor* m = gdk_display_get_monitor(display, i);
            GdkRectangle geo{};
            gdk_monitor_get_geometry(m, &geo);
            const int s = gdk_monitor_get_scale_factor(m);
            // The point is in physical pixels and the test is half-open: on a scale 1 monitor at x
            // 0 that is 1920 wide, x = 1920 already lies outside it.
            if (*x >= geo.x * s && *x < (geo.x + geo.width) * s && *y >= geo.y * s && *y < (geo.y + geo.height) * s)
                return monitor_json(m);
        }
        // A point that lies on no monitor answers null rather than an error.
        return app::Json(nullptr);
    }
    if (command == "cursor_position") {
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
        int x = 0;
        int y = 0;
        // Without a pointer device the answer is 0, 0. The position is returned as GDK gives it,
        // without the scale factor.
        if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
        return xy(x, y);
    }

    auto label = app::optional_string(args, "label", command);
    if (!label) return unexpected(label.error());
    const std::string target = label->value_or(caller);
    GtkWindow* w = app.window(target);
    // An unknown label fails every window-bound command with the same text.
    if (w == nullptr) return unexpected(window_not_found_text(target));
    GtkWidget* widget = GTK_WIDGET(w);
    GdkWindow* gw = gtk_widget_get_window(widget);
    const int scale = gtk_widget_get_scale_factor(widget);
    const GdkWindowState state = window_state(w);

    if (command == "current_monitor") {
        return monitor_json(gw != nullptr ? gdk_display_get_monitor_at_window(display, gw) : nullptr);
    }
    if (command == "inner_position") {
        int x = 0;
        int y = 0;
        // An unrealised window reports 0, 0.
        if (gw != nullptr) gdk_window_get_origin(gw, &x, &y);
        return xy(x * scale, y * scale);
    }
    if (command == "outer_position" || command == "outer_size") {
        GdkRectangle r{};
        // Frame extents include the window decorations; an unrealised window leaves the rectangle
        // at zero.
        if (gw != nullptr) gdk_window_get_frame_extents(gw, &r);
        if (command == "outer_position") return xy(r.x * scale, r.y * scale);
        return wh(r.width * scale, r.height * scale);
    }
    if (command == "inner_size") {
        int width = 0;
        int height = 0;
        // The size is in logical pixels and is scaled like every other size.
        gtk_window_get_size(w, &width, &height);
        return wh(width * scale, height * scale);
    }
    if (command == "internal_toggle_maximize") {
        // One call flips the state, so two calls in a row return the window to where it was.
        if (gtk_window_is_maximized(w)) {
            gtk_window_unmaximize(w);
        } else {
            gtk_window_maximize(w);
        }
        return app::Json(nullptr);
    }
    if (command == "is_always_on_top") return app::Json((state & GDK_WINDOW_STATE_ABOVE) != 0);
    if (command == "is_closable") return app::Json(gtk_window_get_deletable(w) != FALSE);
    if (command == "is_decorated") return app::Json(gtk_window_get_decorated(w) != FALSE);
    if (command == "is_enabled") return app::Json(gtk_widget_get_sensitive(widget) != FALSE);
    if (command == "is_focused") return app::Json(gtk_window_is_active(w) != FALSE);
    if (command == "is_fullscreen") return app::Json((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    // Both are answered from the single resizable flag.
    if (command == "is_maximizable" || command == "is_resizable")
        return app::Json(gtk_window_get_resizable(w) != FALSE);
    if (command == "is_maximized") return app::Json(gtk_window_is_maximized(w) != FALSE);
    // GTK windows can always be minimised by the window manager.
    if (command == "is_minimizable") return app::Json(true);
    if (command == "is_minimized") return app::Json((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
    if (command == "is_visible") return app::Json(gtk_widget_get_visible(widget) != FALSE);
    if (command == "scale_factor") return app::Json(static_cast<double>(scale));
    if (command == "title") {
        const char* t = gtk_window_get_title(w);
        // An untitled window answers an empty text, not null.
        return app::Json(t != nullptr ? t : "");
    }
    if (command == "theme") {
        gboolean dark = FALSE;
        gchar* theme = nullptr;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme,
                     nullptr);
        // Dark when the prefer-dark setting is on or the theme's name ends in "-dark"; the theme
        // name is freed because g_object_get returns a copy.
        const bool is_dark = dark || (theme != nullptr && g_str_has_suffix(theme, "-dark"));
        g_free(theme);
        return app::Json(is_dark ? "dark" : "light");
    }
    // Unknown commands are reported under their full bridge name, "plugin:window|<command>".
    return unexpected(not_implemented_text(command_id("window", command)));
}

// Each window holds a single web view under the window's label, so a web view's label and its
// window label are the same text.
app::CommandResult webview_command(App& app, const std::string& caller, std::string_view command,
                                   const app::Json& args) {
    if (command == "get_all_webviews") {
        app::Json list = app::Json::array();
        for (const auto& label : app.window_labels()) {
            app::Json j = app::Json::object();
            j["label"] = label;
            j["windowLabel"] = label;
            list.push_back(std::move(j));
        }
        return list;
    }
    auto label = app::optional_string(args, "label", command);
    if (!label) return unexpected(label.error());
    const std::string target = label->value_or(caller);
    WebKitWebView* view = app.webview(target);
    if (view == nullptr) return unexpected(fmt::format("webview not found: {}", target));
    GtkWidget* widget = GTK_WIDGET(view);
    const int scale = gtk_widget_get_scale_factor(widget);
    GtkAllocation a{};
    // The allocation is relative to the web view's parent; both the position and the size are
    // multiplied by the scale.
    gtk_widget_get_allocation(widget, &a);
    if (command == "webview_position") return xy(a.x * scale, a.y * scale);
    if (command == "webview_size") return wh(a.width * scale, a.height * scale);
    if (command == "internal_toggle_devtools") {
        // A build that is not a development build refuses this command whatever the caller asks.
        if (!app.config().development) {
            return unexpected(std::string("The developer tools are only available in a development build"));
        }
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
        // The inspector has a web view of its own only while it is open, which tells the toggle
        // whether to close or show it.
        if (webkit_web_inspector_get_web_view(inspector) != nullptr) {
            webkit_web_inspector_close(inspector);
        } else {
            webkit_web_inspector_show(inspector);
        }
        return app::Json(nullptr);
    }
    // Unknown commands are reported as "plugin:webview|<command>".
    return unexpected(not_implemented_text(command_id("webview", command)));
}

}  // namespace tevo::shell
