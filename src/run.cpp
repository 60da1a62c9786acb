/*
 * Starts the desktop app. It builds the shell with its plugins, setup hook and command handler,
 * builds the generated context on a separate thread, sets GTK up, builds the app and runs its
 * loop. Every end goes through std::_Exit, so static destructors and atexit handlers never run.
 */
#include "run.hpp"

#include <gtk/gtk.h>
#include <pthread.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "tevo/app/runtime.hpp"
#include "tevo/dispatch/dispatch.hpp"
#include "tevo/file_server/file_server.hpp"
#include "tevo/shell/plugins.hpp"

namespace tevo::app {
namespace {

// 8 MiB, to match the thread-creation error text below.
constexpr size_t kContextStack = 8 * 1024 * 1024;
constexpr int kFatalStatus = 101;

[[noreturn]] void fatal(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    // A null argument flushes every output stream, because std::_Exit does not flush stdio.
    std::fflush(nullptr);
    // Worker and server threads are not waited for.
    std::_Exit(kFatalStatus);
}

// Created on first use and kept to the end of the process: running tasks are
// never waited for.
Runtime& runtime() {
    static Runtime* r = new Runtime();
    return *r;
}

// The thread gets the config by move and leaves the result in this job. The result is empty until
// the thread has finished.
struct ContextJob {
    shell::Config config;
    std::optional<Expected<shell::Context, std::string>> result;
};

void* build_context(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    job->result = shell::generate_context(std::move(job->config));
    return nullptr;
}

}  // namespace

shell::Builder application_builder() {
    shell::Builder b;
    b.plugin(shell::dialog_plugin());
    b.plugin(shell::fs_plugin());
    b.setup([](const AppHandlePtr& app) { return file_server::start_file_server(*app); });
    b.invoke_handler([](const AppHandlePtr& app, const std::string& name, const Json& args, shell::Reply reply) {
        return dispatch_command(app, runtime(), name, args, std::move(reply));
    });
    return b;
}

Expected<Expected<shell::Context, std::string>, std::string> generate_context_on_big_stack(shell::Config config) {
    // job lives on this stack, and that is sound only because this function joins the thread
    // before returning.
    ContextJob job{std::move(config), std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread{};
    if (rc == 0) rc = pthread_create(&thread, &attr, build_context, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        return unexpected(
            fmt::format("unable to create thread with 8MiB stack: {} (os error {})", std::strerror(rc), rc));
    }
    pthread_join(thread, nullptr);
    // After the join, build_context has always set result, so this dereference has a value.
    return std::move(*job.result);
}

void run() {
    auto builder = application_builder();
    // Built before GTK is set up, so a context failure ends the process without needing a display.
    auto context = generate_context_on_big_stack(shell::build_config());
    if (!context) fatal(context.error());
    // The outer check covers thread creation and this one covers the context itself, each with its
    // own message.
    if (!*context) fatal(fmt::format("error: creating the generated application context failed: {}", context->error()));

    // The window system and WebKit's data folders know the application by these.
    g_set_prgname("tevo-desktop");
    g_set_application_name("Tevo Desktop");
    if (!gtk_init_check(nullptr, nullptr)) {
        fatal("error while running tevo desktop application: cannot open a display (is DISPLAY set?)");
    }
    auto app = builder.build(std::move(**context));
    if (!app) fatal(fmt::format("error while running tevo desktop application: {}", app.error()));
    (*app)->run();
    std::fflush(nullptr);
    // Ends right after the loop returns, so the runtime and any running threads are never torn
    // down.
    std::_Exit(0);
}

}  // namespace tevo::app
