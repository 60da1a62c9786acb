/*
 * Implements the "dialog" and "fs" plugins and the helper that runs slow commands on a worker
 * thread. Message dialogs and file choosers are built from decoded call arguments and shown
 * modally. Their answer comes later, from the GTK "response" signal through show_dialog, which
 * calls the Reply exactly once. Page alert and confirm calls are also routed to native dialogs for
 * each web view. The fs commands and image commands go through serve_off_main_thread, which
 * answers from the worker thread and turns any exception into a failure answer.
 */
#include "tevo/shell/plugins.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <system_error>
#include <thread>

#include "builtins.hpp"
#include "tevo/app/args.hpp"

namespace tevo::shell {
namespace {

// ---- Dialogs ------------------------------------------------------------------

GtkMessageType message_type(const std::optional<std::string>& kind) {
    // Any other or absent kind, including null, falls back to an info dialog.
    if (kind == "warning") return GTK_MESSAGE_WARNING;
    if (kind == "error") return GTK_MESSAGE_ERROR;
    return GTK_MESSAGE_INFO;
}

// Keeps the answer of a dialog until its response.
struct DialogAnswer {
    // The Reply to call once the user responds; afterwards it is replaced by a no-op.
    Reply reply;
    // Turns the response id and the dialog into the command's answer. It runs before the dialog is
    // destroyed, so it can still read the chooser's selection.
    std::function<app::CommandResult(int response, GtkWidget* dialog)> result;
};

void show_dialog(GtkWidget* dialog, Reply reply,
                 std::function<app::CommandResult(int response, GtkWidget* dialog)> result) {
    // Heap-owned by the signal connection. The destroy notify below deletes it when the handler is
    // disconnected, which happens when the dialog is destroyed.
    auto* answer = new DialogAnswer{std::move(reply), std::move(result)};
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
            auto* a = static_cast<DialogAnswer*>(data);
            // Builds the answer from the still-live dialog and sends it.
            a->reply(a->result(response, GTK_WIDGET(d)));
            // Swaps in a no-op so a later response answers nothing more. It also releases the
            // captured Reply and whatever that Reply holds.
            a->reply = [](app::CommandResult) {};
            gtk_widget_destroy(GTK_WIDGET(d));
        }),
        answer, +[](gpointer data, GClosure*) { delete static_cast<DialogAnswer*>(data); },
        static_cast<GConnectFlags>(0));
    // Returns at once; the Reply is called later from the response handler, not from here.
    gtk_widget_show_all(dialog);
}

// message, ask, confirm: a message dialog with one or two buttons.
void message_dialog(CallContext& call, const app::Json& args, const Reply& reply, std::string_view command) {
    // Each argument is decoded before any widget exists, so a malformed argument answers an error
    // without showing a dialog.
    auto message = app::required_string(args, "message", command);
    if (!message) return reply(unexpected(message.error()));
    auto title = app::optional_string(args, "title", command);
    if (!title) return reply(unexpected(title.error()));
    auto kind = app::optional_string(args, "kind", command);
    if (!kind) return reply(unexpected(kind.error()));
    auto ok_label = app::optional_string(args, "okLabel", command);
    if (!ok_label) return reply(unexpected(ok_label.error()));
    auto cancel_label = app::optional_string(args, "cancelLabel", command);
    if (!cancel_label) return reply(unexpected(cancel_label.error()));

    // "ask" and "confirm" get a Cancel/No button as well as OK; "message" gets only OK.
    const bool two = command != "message";
    GtkWidget* dialog = gtk_message_dialog_new(call.app.window(call.window_label), GTK_DIALOG_MODAL,
                                               message_type(*kind), GTK_BUTTONS_NONE, "%s", message->c_str());
    // Without a title, the window takes the configured product name.
    gtk_window_set_title(GTK_WINDOW(dialog), title->value_or(call.app.config().product_name).c_str());
    const bool ask = command == "ask";
    if (two) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), cancel_label->value_or(ask ? "_No" : "_Cancel").c_str(),
                              GTK_RESPONSE_CANCEL);
    }
    // Default labels: "ask" uses _Yes/_No, "confirm" uses _OK/_Cancel. The underscore marks the
    // mnemonic key.
    gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label->value_or(ask ? "_Yes" : "_OK").c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    show_dialog(dialog, reply, [two](int response, GtkWidget*) -> app::CommandResult {
        // "message" always answers null. The two-button commands answer true only for OK, so
        // Cancel or closing the window answers false.
        if (!two) return app::Json(nullptr);
        return app::Json(response == GTK_RESPONSE_OK);
    });
}

// One named file filter and the extensions it accepts.
struct Filter {
    std::string name;
    std::vector<std::string> extensions;
};

// Decodes {"name": string, "extensions": [string]}. It rejects a non-object or a wrong field type
// with the decoder's error.
app::Decoded<Filter> decode_filter(const app::Json& v) {
    if (auto ok = app::expect_object(v, "struct DialogFilter"); !ok) return unexpected(ok.error());
    auto name = app::field(v, "name", app::decode_string);
    if (!name) return unexpected(name.error());
    auto ext = app::field(v, "extensions", [](const app::Json& e) { return app::decode_array(e, app::decode_string); });
    if (!ext) return unexpected(ext.error());
    return Filter{*name, *ext};
}

// "las" matches "*.las" in any letter case.
std::string any_case_glob(const std::string& ext) {
    // A bare "*" stays "*", so it matches every name rather than only names with a dot.
    if (ext == "*") return "*";
    std::string g = "*.";
    for (char c : ext) {
        if (g_ascii_isalpha(c)) {
            g += '[';
            g += g_ascii_tolower(c);
            g += g_ascii_toupper(c);
            g += ']';
        } else {
            g += c;
        }
    }
    return g;
}

// Serves "open" and "save". It answers null on cancel, an array of file names when multiple is
// set, and otherwise one file name or null.
void file_dialog(CallContext& call, const app::Json& args, const Reply& reply, std::string_view command) {
    const bool save = command == "save";
    auto title = app::optional_string(args, "title", command);
    if (!title) return reply(unexpected(title.error()));
    auto default_path = app::optional_path(args, "defaultPath", command);
    if (!default_path) return reply(unexpected(default_path.error()));
    auto filters = app::optional_arg(args, "filters", command,
                                     [](const app::Json& v) { return app::decode_array(v, decode_filter); });
    if (!filters) return reply(unexpected(filters.error()));
    bool multiple = false;
    bool directory = false;
    // "multiple" and "directory" are read only for "open"; for "save" they are never decoded and
    // stay false.
    if (!save) {
        auto m = app::optional_arg(args, "multiple", command, app::decode_bool);
        if (!m) return reply(unexpected(m.error()));
        auto d = app::optional_arg(args, "directory", command, app::decode_bool);
        if (!d) return reply(unexpected(d.error()));
        multiple = m->value_or(false);
        directory = d->value_or(false);
    }
    const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(title->value_or("").c_str(), call.app.window(call.window_label), action, "_Cancel",
                                    GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    // The chooser itself asks before a save overwrites an existing file.
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (*default_path && !(*default_path)->empty()) {
        const std::string& p = **default_path;
        // An existing directory only sets the starting folder, with no file name preselected.
        if (g_file_test(p.c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(chooser, p.c_str());
        } else if (save) {
            // A save path that is not a directory is split in two. For "/tmp/out/report.csv" the
            // folder becomes "/tmp/out" and the name becomes "report.csv"; for a relative
            // "out/report.csv" only the name "report.csv" is set.
            gchar* dir = g_path_get_dirname(p.c_str());
            gchar* base = g_path_get_basename(p.c_str());
            if (g_path_is_absolute(p.c_str())) gtk_file_chooser_set_current_folder(chooser, dir);
            gtk_file_chooser_set_current_name(chooser, base);
            g_free(dir);
            g_free(base);
        } else {
            // For "open", a file path preselects that file in its folder.
            gtk_file_chooser_set_filename(chooser, p.c_str());
        }
    }
    for (const auto& f : filters->value_or(std::vector<Filter>{})) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        // Each extension becomes one case-insensitive pattern on the same filter, so a file
        // matches the filter if it matches any listed extension.
        for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, any_case_glob(e).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
    }
    show_dialog(dialog, reply, [multiple](int response, GtkWidget* d) -> app::CommandResult {
        if (response != GTK_RESPONSE_ACCEPT) return app::Json(nullptr);
        GtkFileChooser* c = GTK_FILE_CHOOSER(d);
        if (multiple) {
            app::Json list = app::Json::array();
            // The list and each name are owned by this code: every name is freed after it is
            // copied into the JSON array, then the list itself.
            GSList* files = gtk_file_chooser_get_filenames(c);
            for (GSList* it = files; it != nullptr; it = it->next) {
                list.push_back(static_cast<const char*>(it->data));
                g_free(it->data);
            }
            g_slist_free(files);
            return list;
        }
        // Can return null even after accept, and then the answer is null.
        gchar* file = gtk_file_chooser_get_filename(c);
        if (file == nullptr) return app::Json(nullptr);
        app::Json out(file);
        g_free(file);
        return out;
    });
}

// The page's alert and confirm as native message dialogs.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer window) {
    // Prompts and before-unload dialogs return FALSE, so WebKit handles them its own way.
    const auto type = webkit_script_dialog_get_dialog_type(dialog);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    GtkWidget* md = gtk_message_dialog_new(
        GTK_WINDOW(window), GTK_DIALOG_MODAL, confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
        confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", webkit_script_dialog_get_message(dialog));
    // The native dialog takes the window's title.
    gtk_window_set_title(GTK_WINDOW(md), gtk_window_get_title(GTK_WINDOW(window)));
    // This reference keeps the script dialog alive after the handler returns TRUE. The response
    // handler closes it and drops the reference.
    webkit_script_dialog_ref(dialog);
    g_signal_connect(md, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                         auto* sd = static_cast<WebKitScriptDialog*>(data);
                         if (webkit_script_dialog_get_dialog_type(sd) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
                             // Only a confirm carries a result: true for OK, false for Cancel or
                             // close.
                             webkit_script_dialog_confirm_set_confirmed(sd, response == GTK_RESPONSE_OK);
                         }
                         webkit_script_dialog_close(sd);
                         webkit_script_dialog_unref(sd);
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     dialog);
    gtk_widget_show_all(md);
    // TRUE tells WebKit the dialog is handled; the page stays blocked until
    // webkit_script_dialog_close.
    return TRUE;
}

// A call whose command failed by an exception. Should even this answer fail
// (memory exhausted), the pending call answers when it is dropped.
void answer_failure(const Reply& reply, std::string_view command, const char* what) noexcept {
    // Declared noexcept and swallows everything, so it can run inside catch blocks and on a
    // detached thread.
    try {
        reply(unexpected(app::command_failed_text(command, what)));
    } catch (...) {
    }
}

}  // namespace

// Registers three message commands and two file commands under the group "dialog". It also hooks
// script dialogs on every web view the application opens.
Plugin dialog_plugin() {
    Plugin p;
    p.name = "dialog";
    for (std::string_view c : {"message", "ask", "confirm"}) {
        // The captured string_view points into a string literal with static storage, so it stays
        // valid for the lifetime of the command.
        p.commands.emplace(std::string(c), [c](CallContext& call, const app::Json& args, Reply reply) {
            message_dialog(call, args, reply, c);
        });
    }
    for (std::string_view c : {"open", "save"}) {
        p.commands.emplace(std::string(c), [c](CallContext& call, const app::Json& args, Reply reply) {
            file_dialog(call, args, reply, c);
        });
    }
    p.on_webview = [](App&, GtkWindow* window, WebKitWebView* view) {
        // The GtkWindow is passed as signal data to become the parent of the native alert and
        // confirm dialogs.
        g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), window);
    };
    return p;
}

// Runs work on a new detached thread that receives the Reply and must answer through it. An
// exception from work, or a failure to start the thread, becomes a failure answer naming the
// command.
void serve_off_main_thread(std::string_view command, const Reply& reply, std::function<void(const Reply&)> work) {
    // Nothing may escape the detached thread: that would end the process.
    try {
        // The command is copied into a string because the caller's view may not outlive the
        // thread. The Reply is copied and work is moved in.
        std::thread([command = std::string(command), reply, work = std::move(work)] {
            try {
                work(reply);
            } catch (const std::exception& e) {
                answer_failure(reply, command, e.what());
            } catch (...) {
                // A non-standard exception has no message, so the failure text gets an empty one.
                answer_failure(reply, command, "");
            }
        }).detach();
    } catch (const std::exception& e) {
        // std::thread reports a failure to start by throwing std::system_error; that failure is
        // answered on the caller's thread.
        answer_failure(reply, command, e.what());
    }
}

// Registers seven file-system commands under "fs". Each one is served on its own worker thread by
// serve_fs_command against the shared resource table.
Plugin fs_plugin() {
    Plugin p;
    p.name = "fs";
    for (std::string_view c : {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
                               "read_text_file_lines_next"}) {
        p.commands.emplace(std::string(c), [c](CallContext& call, const app::Json& args, Reply reply) {
            // File reads may be long: off the main thread, answered from there.
            auto resources = call.app.resources();
            // The lambda copies args and holds the resource table's shared_ptr, so both stay valid
            // on the worker thread after the call that created them returns.
            serve_off_main_thread(c, reply,
                                  [c, args, resources](const Reply& r) { serve_fs_command(c, args, *resources, r); });
        });
    }
    return p;
}

}  // namespace tevo::shell
