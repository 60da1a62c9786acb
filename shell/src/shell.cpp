/*
 * Builds and runs the application: a GTK main loop with one WebKit view per labelled window, and a
 * bridge for page calls and events. A page call arrives as a "tevo-invoke" user message and
 * becomes a PendingCall. App::call and Impl::handle_call then check access, parse arguments and
 * route it either to a plugin or built-in group, or to the application's handler. Answers can come
 * from any thread; they are queued onto the main loop in call order and sent back as "tevo-reply"
 * messages. Events go to pages by evaluating a dispatch script with the listener ids registered by
 * that window's current document. App::Impl is the shared state passed as data to every signal
 * handler.
 */
#include "tevo/shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "builtins.hpp"
#include "tevo/app/args.hpp"
#include "tevo/shell/answer.hpp"
#include "tevo/shell/grants.hpp"
#include "tevo/shell/images.hpp"
#include "tevo/shell/interface_script.hpp"
#include "tevo/shell/paths.hpp"

namespace tevo::shell {

std::string not_implemented_text(std::string_view command) {
    // For example, "plugin:app|foo" gives "Command plugin:app|foo is not implemented by this
    // shell".
    return fmt::format("Command {} is not implemented by this shell", command);
}

Expected<Context, std::string> generate_context(Config config) {
    // A development URL is allowed only in development builds; otherwise access control knows only
    // the frontend URL.
    auto acl =
        AccessControl::create(config.frontend_url, config.development ? std::optional(config.dev_url) : std::nullopt);
    if (!acl) return unexpected(acl.error());
    return Context{std::move(config), *acl, interface_script()};
}

namespace {

constexpr std::string_view kMalformedCall = "The native bridge received a malformed call";

// Texts crossing into GVariant must be UTF-8.
std::string valid_utf8(std::string s) {
    // Valid input is returned unchanged without a copy. Otherwise invalid sequences are replaced
    // with the Unicode replacement character.
    if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s;
    gchar* fixed = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
    std::string out(fixed);
    g_free(fixed);
    return out;
}

// Writes compact JSON with no indentation and keeps non-ASCII as it is. Invalid UTF-8 inside
// strings is replaced instead of raising an exception.
std::string dump(const app::Json& j) { return j.dump(-1, ' ', false, app::Json::error_handler_t::replace); }

// Runs `fn` on the main thread, always queued in call order. Never at once:
// whichever thread finds the main loop idle could otherwise run it itself,
// on the wrong thread and ahead of what was queued before (a run's last
// event overtaking its earlier ones, an answer overtaking its events).
void on_main_thread(std::function<void()> fn) {
    // The function is heap-owned by the idle source. The destroy notify deletes it after it runs,
    // or when the source is removed without running.
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            // Each function runs once, then its idle source is removed.
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// A GVariant text over `text` itself, which it frees when it goes; the text
// must be UTF-8 without NUL.
GVariant* variant_taking(std::string text) {
    // The GVariant points into this string instead of copying it. The size includes the
    // terminating NUL that a GVariant string needs, and the TRUE flag skips GVariant's own format
    // check.
    auto* owned = new std::string(std::move(text));
    return g_variant_new_from_data(
        G_VARIANT_TYPE_STRING, owned->c_str(), owned->size() + 1, TRUE,
        [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
}

// The pending answer of one page call. Answered once; a call dropped
// without an answer still answers, so no promise in the page hangs.
class PendingCall {
public:
    // Holds its own reference to the message until the queued reply has been sent. It records the
    // constructing thread as the main thread.
    explicit PendingCall(WebKitUserMessage* message)
        : message_(WEBKIT_USER_MESSAGE(g_object_ref(message))), main_thread_(std::this_thread::get_id()) {}
    ~PendingCall() {
        // An unanswered call is answered with a failure here, so the page's promise always settles
        // once the last Reply copy is gone.
        if (!answered_.exchange(true)) send(false, "The command ended without an answer");
    }
    void answer(const app::CommandResult& result) {
        // exchange lets only the first of several answers, even from different threads, reach
        // send; later ones are dropped.
        if (answered_.exchange(true)) return;
        std::string text;
        bool ok = false;
        try {
            ok = result.has_value();
            // answer_text can throw, for example when serializing a large result runs out of
            // memory. That case is answered with a fixed failure text.
            text = ok ? answer_text(*result) : result.error();
        } catch (const std::exception&) {
            ok = false;
            text = kAnswerTooLarge;
        }
        send(ok, std::move(text));
    }

private:
    // An answer of this size or more, written on another thread, is held
    // there until the main thread has handed it to the page: what limits the
    // reads in flight then limits their answers too.
    static constexpr size_t kLargeAnswer = size_t{1} << 20;
    // A fixed literal, so sending this failure needs no new allocation for its text.
    static constexpr const char* kAnswerTooLarge = "The command's answer did not fit in memory";

    // Hands the message to the queued lambda, which sends the reply and drops the message
    // reference on the main thread.
    void send(bool ok, std::string text) {
        auto* message = message_;
        message_ = nullptr;
        // Only a worker thread waits; waiting on the main thread would block the loop that must
        // run the lambda.
        const bool wait = text.size() >= kLargeAnswer && std::this_thread::get_id() != main_thread_;
        // The promise goes with the queued answer alone: should the main loop
        // drop it unsent, the wait ends too.
        auto sent = std::make_shared<std::promise<void>>();
        auto handed_on = sent->get_future();
        // If the source is dropped without running, the lambda is destroyed and the promise goes
        // with it unset. Its future then holds broken_promise and the wait below returns.
        on_main_thread([message, ok, text = valid_utf8(std::move(text)), sent = std::move(sent)]() mutable {
            // JSON text has no NUL; an error text might, and is cut there.
            GVariant* value = ok ? variant_taking(std::move(text)) : g_variant_new_string(text.c_str());
            GVariant* reply[] = {g_variant_new_boolean(ok), value};
            webkit_user_message_send_reply(message,
                                           webkit_user_message_new("tevo-reply", g_variant_new_tuple(reply, 2)));
            g_object_unref(message);
            sent->set_value();
        });
        if (wait) handed_on.wait();
    }

    WebKitUserMessage* message_;
    const std::thread::id main_thread_;
    std::atomic<bool> answered_{false};
};

}  // namespace

// One labelled top-level window and its web view, owned by App::Impl::windows.
struct WindowEntry {
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    // Listener ids of the current page, by event.
    std::map<std::string, std::set<std::uint32_t>> listeners;
};

class ShellHandle;

struct App::Impl {
    Context context;
    std::vector<Plugin> plugins;
    CommandHandler handler;
    std::shared_ptr<ShellHandle> handle;
    // Shared with worker threads through App::resources, so worker threads can keep the table
    // alive after the App is gone.
    std::shared_ptr<ResourceTable> resources = std::make_shared<ResourceTable>();
    WebKitWebContext* web_context = nullptr;
    std::vector<std::unique_ptr<WindowEntry>> windows;
    // When true, main-frame and sub-frame navigations are checked against access control; it can
    // be turned off through set_navigation_guard.
    bool navigation_guard = true;
    // True only while run is inside gtk_main, so gtk_main_quit is never called outside the loop.
    bool running = false;
    App* self = nullptr;

    WindowEntry* find(std::string_view label) const {
        for (const auto& w : windows) {
            if (w->label == label) return w.get();
        }
        return nullptr;
    }
    WindowEntry* find(WebKitWebView* view) const {
        for (const auto& w : windows) {
            if (w->view == view) return w.get();
        }
        return nullptr;
    }

    void handle_call(WindowEntry& w, const std::string& frame_uri, bool main_frame, const std::string& command,
                     const std::string& args_text, const Reply& reply);
    void builtin(CallContext& call, std::string_view group, std::string_view command, const app::Json& args,
                 const Reply& reply);
};

// What commands see of the application. Events may come from any thread;
// they are sent from the main thread.
class ShellHandle : public app::AppHandle, public std::enable_shared_from_this<ShellHandle> {
public:
    explicit ShellHandle(App* app) : app_(app) {}
    // The payload is serialized on the caller's thread. shared_from_this keeps the handle alive
    // until the queued broadcast runs on the main thread.
    void emit(const std::string& event, const app::Json& payload) override {
        on_main_thread([self = shared_from_this(), event, text = dump(payload)] {
            // Reads app_ only on the main thread, where detach also writes it, so no lock is
            // needed.
            if (self->app_ != nullptr) self->app_->broadcast(event, text);
        });
    }
    // Events still queued when the application is gone go nowhere.
    void detach() { app_ = nullptr; }

private:
    App* app_;  // read and written on the main thread only
};

void App::Impl::handle_call(WindowEntry& w, const std::string& frame_uri, bool main_frame, const std::string& command,
                            const std::string& args_text, const Reply& reply) {
    // Access is checked before anything else; a refused frame gets no argument parsing or routing.
    if (!context.acl.allows(frame_uri, main_frame, w.label)) {
        reply(unexpected(not_allowed_text(command)));
        return;
    }
    // "plugin:<group>|<command>" names a command of the shell or a plugin.
    constexpr std::string_view kPrefix = "plugin:";
    std::string_view group;
    std::string_view name = command;
    bool builtin_call = false;
    // For example, "plugin:dialog|open" gives group "dialog" and name "open". A "plugin:" command
    // with no bar is not split and goes to the application handler under its full text.
    if (name.starts_with(kPrefix)) {
        const auto bar = name.find('|');
        if (bar != std::string_view::npos) {
            group = name.substr(kPrefix.size(), bar - kPrefix.size());
            name.remove_prefix(bar + 1);
            builtin_call = true;
        }
    }
    // Refused in the words of the argument decoding, which names the command
    // as the command itself does.
    auto parsed = app::parse_args_text(name, args_text);
    if (!parsed) {
        reply(unexpected(std::move(parsed).error()));
        return;
    }
    const app::Json& args = *parsed;
    if (builtin_call) {
        CallContext call{*self, w.label};
        builtin(call, group, name, args, reply);
        return;
    }
    // A handler returning false means it does not know the command, and the call answers not
    // found.
    if (!handler || !handler(handle, command, args, reply)) {
        reply(unexpected(app::command_not_found_text(command)));
    }
}

void App::Impl::builtin(CallContext& call, std::string_view group, std::string_view command, const app::Json& args,
                        const Reply& reply) {
    // The full id, such as "app|name" form as built by command_id, is used for grants and error
    // texts.
    const std::string full = command_id(group, command);
    for (auto& p : plugins) {
        // Plugins are searched first. If the plugin whose name matches the group lacks the
        // command, the search stops and falls through to the built-in groups.
        if (p.name != group) continue;
        auto it = p.commands.find(command);
        if (it == p.commands.end()) break;
        it->second(call, args, reply);
        return;
    }
    // Built-in commands must be granted; an ungranted one answers as if it did not exist.
    if (!is_granted(full)) {
        reply(unexpected(app::command_not_found_text(full)));
        return;
    }
    if (group == "app") {
        const auto& c = context.config;
        if (command == "name") return reply(app::Json(c.product_name));
        if (command == "identifier") return reply(app::Json(c.identifier));
        if (command == "version") return reply(app::Json(c.version));
        if (command == "shell_version") {
            return reply(app::Json(fmt::format("tevo-shell {} (GTK {}.{}.{}, WebKitGTK {}.{}.{})", c.version,
                                               gtk_get_major_version(), gtk_get_minor_version(),
                                               gtk_get_micro_version(), webkit_get_major_version(),
                                               webkit_get_minor_version(), webkit_get_micro_version())));
        }
        // The application runs from its build, not from an installer bundle.
        if (command == "bundle_type") return reply(app::Json(nullptr));
        return reply(unexpected(not_implemented_text(full)));
    }
    if (group == "event") {
        auto event = app::required_string(args, "event", command);
        if (!event) return reply(unexpected(event.error()));
        WindowEntry* w = find(call.window_label);
        if (command == "listen" || command == "unlisten") {
            // "listen" reads the id from "handler", "unlisten" from "eventId". Both answer null
            // even when the calling window is unknown.
            auto id = app::required_arg(args, command == "listen" ? "handler" : "eventId", command, app::decode_u32);
            if (!id) return reply(unexpected(id.error()));
            if (w != nullptr) {
                if (command == "listen") {
                    w->listeners[*event].insert(*id);
                } else if (auto it = w->listeners.find(*event); it != w->listeners.end()) {
                    it->second.erase(*id);
                }
            }
            return reply(app::Json(nullptr));
        }
        const auto* payload_arg = app::find_arg(args, "payload");
        // A missing payload is sent as JSON null; otherwise the payload is re-serialized.
        const std::string payload = payload_arg == nullptr ? "null" : dump(*payload_arg);
        if (command == "emit") {
            self->broadcast(*event, payload);
            return reply(app::Json(nullptr));
        }
        // Any event command other than listen, unlisten and emit needs a "target" label and
        // reaches only that window.
        auto target = app::required_string(args, "target", command);
        if (!target) return reply(unexpected(target.error()));
        self->broadcast(*event, payload, &*target);
        return reply(app::Json(nullptr));
    }
    if (group == "path") {
        return reply(path_command(command, args, context.config.identifier));
    }
    if (group == "window") return reply(window_command(*self, call.window_label, command, args));
    if (group == "webview") return reply(webview_command(*self, call.window_label, command, args));
    if (group == "resources") return reply(resources_close(args, *resources));
    if (group == "image") {
        // Decoding may be long: off the main thread, answered from there.
        return serve_off_main_thread(command, reply,
                                     [command = std::string(command), args, r = resources](const Reply& answer) {
                                         // The command is copied into a string because the
                                         // incoming view may not outlive the worker thread. The
                                         // resource table is shared with the worker by shared_ptr.
                                         serve_image_command(command, args, *r, answer);
                                     });
    }
    reply(unexpected(not_implemented_text(full)));
}

// ---- Builder ------------------------------------------------------------------

Builder& Builder::plugin(Plugin p) {
    plugins_.push_back(std::move(p));
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
}

// Moves the collected plugins and handler into the new App. It runs the setup hook with the App's
// handle, then opens the configured main window. An error from either step returns that error and
// destroys the App.
Expected<std::unique_ptr<App>, std::string> Builder::build(Context context) {
    auto impl = std::make_unique<App::Impl>();
    impl->context = std::move(context);
    impl->plugins = std::move(plugins_);
    impl->handler = std::move(handler_);
    impl->web_context = webkit_web_context_new();
    // Must be set before any web view is created from this context.
    webkit_web_context_set_web_extensions_directory(impl->web_context, impl->context.config.web_extension_dir.c_str());
    std::unique_ptr<App> app(new App(std::move(impl)));
    if (setup_) {
        if (auto ok = setup_(app->handle()); !ok) return unexpected(ok.error());
    }
    WindowConfig main = app->config().window;
    if (auto ok = app->open_window(main); !ok) return unexpected(ok.error());
    return app;
}

// ---- App ------------------------------------------------------------------------

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    // Plugins and signal handlers reach the public App through this back pointer.
    impl_->self = this;
    impl_->handle = std::make_shared<ShellHandle>(this);
}

App::~App() {
    // Detaching first means events still queued on the main loop find no application and go
    // nowhere.
    impl_->handle->detach();
    for (auto& w : impl_->windows) {
        if (w->window != nullptr) {
            // Disconnects this App's handlers first, so on_window_destroy does not erase entries
            // from windows while this loop walks it.
            g_signal_handlers_disconnect_by_data(w->window, impl_.get());
            gtk_widget_destroy(GTK_WIDGET(w->window));
        }
    }
    impl_->windows.clear();
    // Dropped last, after every view that uses it is gone.
    if (impl_->web_context != nullptr) g_object_unref(impl_->web_context);
}

const Config& App::config() const { return impl_->context.config; }
app::AppHandlePtr App::handle() const { return impl_->handle; }
std::shared_ptr<ResourceTable> App::resources() { return impl_->resources; }
// Takes effect at the next navigation decision.
void App::set_navigation_guard(bool on) { impl_->navigation_guard = on; }

void App::call(const std::string& window_label, const std::string& frame_uri, bool main_frame,
               const std::string& command, const std::string& args_json, Reply reply) {
    WindowEntry* w = impl_->find(window_label);
    if (w == nullptr) {
        // An unknown window label is answered as a malformed call.
        reply(unexpected(std::string(kMalformedCall)));
        return;
    }
    impl_->handle_call(*w, frame_uri, main_frame, command, args_json, reply);
}

GtkWindow* App::window(std::string_view label) const {
    auto* w = impl_->find(label);
    return w == nullptr ? nullptr : w->window;
}
WebKitWebView* App::webview(std::string_view label) const {
    auto* w = impl_->find(label);
    return w == nullptr ? nullptr : w->view;
}
std::vector<std::string> App::window_labels() const {
    std::vector<std::string> out;
    for (const auto& w : impl_->windows) out.push_back(w->label);
    return out;
}

namespace {

gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
    // Messages with other names return FALSE and are left to other handlers.
    if (g_strcmp0(webkit_user_message_get_name(message), "tevo-invoke") != 0) return FALSE;
    auto* impl = static_cast<App::Impl*>(data);
    // Shared by every copy of the Reply; when the last copy is destroyed without answering, the
    // PendingCall answers a failure itself.
    auto pending = std::make_shared<PendingCall>(message);
    Reply reply = [pending](app::CommandResult r) { pending->answer(r); };
    GVariant* params = webkit_user_message_get_parameters(message);
    WindowEntry* w = impl->find(view);
    // The parameters must be (frame URI, is main frame, command, JSON argument text); anything
    // else is refused as malformed.
    if (w == nullptr || params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sbss)"))) {
        reply(unexpected(std::string(kMalformedCall)));
        return TRUE;
    }
    const char* uri = nullptr;
    gboolean main_frame = FALSE;
    const char* command = nullptr;
    const char* args = nullptr;
    // The &s formats borrow strings from params; call copies them into std::string before the
    // message can go away.
    g_variant_get(params, "(&sb&s&s)", &uri, &main_frame, &command, &args);
    impl->self->call(w->label, uri, main_frame != FALSE, command, args, reply);
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // The application has one window; pages open no others.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Other decision types, or navigations while the guard is off, return FALSE and get WebKit's
    // default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !impl->navigation_guard) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A navigation that access control allows is left to proceed; everything else is ignored and
    // logged.
    if (uri != nullptr && impl->context.acl.navigation_allowed(uri)) return FALSE;
    std::fprintf(stderr, "[shell] refused navigation to %s\n", uri != nullptr ? uri : "(none)");
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    // Only the committed stage matters: from then on the new document is current.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    // A new document: the listeners of the old one are gone with it.
    auto* impl = static_cast<App::Impl*>(data);
    if (auto* w = impl->find(view)) w->listeners.clear();
}

void on_window_destroy(GtkWidget* widget, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    auto& ws = impl->windows;
    for (auto it = ws.begin(); it != ws.end(); ++it) {
        if (GTK_WIDGET((*it)->window) == widget) {
            // Destroying the unique_ptr frees the entry; the loop stops at the first match.
            ws.erase(it);
            break;
        }
    }
    // The main loop ends when the last window closes, but only if run is inside it.
    if (ws.empty() && impl->running) gtk_main_quit();
}

}  // namespace

Status App::open_window(const WindowConfig& config) {
    // Labels are unique; a second window with the same label is refused before any widget is made.
    if (impl_->find(config.label) != nullptr) {
        return unexpected(fmt::format("a window labelled \"{}\" already exists", config.label));
    }
    auto entry = std::make_unique<WindowEntry>();
    entry->label = config.label;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    // Minimum-size hints are set only when at least one minimum is positive.
    if (config.min_width > 0 || config.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = config.min_width;
        hints.min_height = config.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The interface script is injected into the top frame only, at document start, so it is in
    // place before the page's own scripts run.
    WebKitUserScript* script =
        webkit_user_script_new(impl_->context.script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->web_context,
                                              "user-content-manager", content, nullptr));
    // The view keeps its own reference to the content manager, so this one is dropped.
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, impl_->context.config.development);

    g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), impl_.get());
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), impl_.get());
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), impl_.get());
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), impl_.get());

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    entry->window = GTK_WINDOW(window);
    entry->view = view;
    // The entry is stored before plugins run, so App::window and App::webview already find this
    // window.
    impl_->windows.push_back(std::move(entry));

    for (auto& p : impl_->plugins) {
        if (p.on_webview) p.on_webview(*this, GTK_WINDOW(window), view);
    }

    gtk_widget_show_all(window);
    // The window's URL is resolved against the frontend location, then loaded after the window is
    // shown.
    const std::string url = resolve_url(frontend_location(impl_->context.config), config.url);
    webkit_web_view_load_uri(view, url.c_str());
    return {};
}

// A null target means every window. For listeners {3, 7} on "tick" with payload 1, the page runs
// the dispatcher with [3,7] and {"event":"tick","payload":1}. Windows with no listener for the
// event are skipped.
void App::broadcast(const std::string& event, const std::string& payload_json, const std::string* target) {
    for (const auto& w : impl_->windows) {
        if (target != nullptr && w->label != *target) continue;
        auto it = w->listeners.find(event);
        if (it == w->listeners.end() || it->second.empty()) continue;
        std::string ids;
        for (auto id : it->second) {
            if (!ids.empty()) ids += ',';
            ids += std::to_string(id);
        }
        const std::string js =
            fmt::format("window.__TEVO_DISPATCH__ && window.__TEVO_DISPATCH__([{}], {{\"event\":{},\"payload\":{}}});",
                        ids, dump(app::Json(event)), payload_json);
        webkit_web_view_evaluate_javascript(w->view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
}

void App::run() {
    // With no window there is nothing to close, so gtk_main would never end; run returns at once
    // instead.
    if (impl_->windows.empty()) return;
    impl_->running = true;
    gtk_main();
    impl_->running = false;
}

void App::quit() {
    // Outside run this does nothing, since gtk_main_quit needs a running main loop.
    if (impl_->running) gtk_main_quit();
}

}  // namespace tevo::shell
