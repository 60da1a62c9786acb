// The window shell: a builder that takes plugins, a setup hook and the
// application's command handler, and the running application with its
// windows, its page bridge, its event broadcast and its state registry.
// Everything here runs on the GTK main thread unless said otherwise.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tevo/app/app_handle.hpp"
#include "tevo/common/expected.hpp"
#include "tevo/shell/acl.hpp"
#include "tevo/shell/config.hpp"
#include "tevo/shell/fs_plugin.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace tevo::shell {

// Answers one call exactly once; callable from any thread.
using Reply = std::function<void(app::CommandResult)>;
// The application's command handler: true when it took the call (and owns
// `reply`), false when the name is none of its commands.
using CommandHandler =
    std::function<bool(const app::AppHandlePtr&, const std::string& name, const app::Json& args, Reply reply)>;
// Runs once while the application starts, before any call can arrive.
using SetupHook = std::function<Status(const app::AppHandlePtr&)>;

class App;

// Who made a call.
struct CallContext {
    App& app;
    std::string window_label;
};

// A plugin: commands named "plugin:<name>|<command>" and what it adds to
// each web view.
struct Plugin {
    std::string name;
    std::map<std::string, std::function<void(CallContext&, const app::Json&, Reply)>, std::less<>> commands;
    std::function<void(App&, GtkWindow*, WebKitWebView*)> on_webview;
};

// The generated application context: the configuration, the access control
// and the page script. Fails when a location is not a web address.
struct Context {
    Config config;
    AccessControl acl;
    std::string script;
};
Expected<Context, std::string> generate_context(Config config);

class Builder {
public:
    Builder& plugin(Plugin p);
    Builder& setup(SetupHook hook);
    Builder& invoke_handler(CommandHandler handler);
    // Creates the application and its window from the context and runs the
    // setup hook. GTK must be initialised.
    Expected<std::unique_ptr<App>, std::string> build(Context context);

private:
    std::vector<Plugin> plugins_;
    SetupHook setup_;
    CommandHandler handler_;
};

class App {
public:
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const Config& config() const;
    app::AppHandlePtr handle() const;
    // Shared with the fs plugin's worker threads.
    std::shared_ptr<ResourceTable> resources();

    // Opens a window; labels are unique. The page is resolved against the
    // frontend location.
    Status open_window(const WindowConfig& window);
    GtkWindow* window(std::string_view label) const;
    WebKitWebView* webview(std::string_view label) const;
    std::vector<std::string> window_labels() const;

    // Sends `event` with `payload` (JSON text) to the listeners of every
    // page, or only of the windows labelled `target` when it is given.
    void broadcast(const std::string& event, const std::string& payload_json, const std::string* target = nullptr);

    // Runs the event loop until the last window closes or `quit`.
    void run();
    void quit();

    // Takes one call from the page of the window `window_label`, as the page
    // bridge delivers it: `frame_uri` and `main_frame` tell which frame made
    // it, `args_json` is the arguments' text. Answers through `reply`.
    void call(const std::string& window_label, const std::string& frame_uri, bool main_frame,
              const std::string& command, const std::string& args_json, Reply reply);

    // Whether frames may only navigate within the four contexts (on by
    // default); tests turn it off to reach the call check on its own.
    void set_navigation_guard(bool on);

    struct Impl;

private:
    friend class Builder;
    explicit App(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tevo::shell
