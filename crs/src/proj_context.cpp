/*
 * Builds PROJ contexts that never use the network and log nothing, either standalone or one per
 * thread, the latter destroyed by a thread_local holder at thread exit.
 */
#include "proj_context.hpp"

namespace tevo::crs::detail {

namespace {

// Discards every log message.
void quiet(void*, int, const char*) {}

struct ThreadContext {
    PJ_CONTEXT* ctx = make_offline_context();
    ~ThreadContext() { proj_context_destroy(ctx); }
};

}  // namespace

PJ_CONTEXT* make_offline_context() {
    PJ_CONTEXT* ctx = proj_context_create();
    proj_context_set_enable_network(ctx, 0);
    proj_log_func(ctx, nullptr, quiet);
    return ctx;
}

PJ_CONTEXT* thread_context() {
    thread_local ThreadContext context;
    return context.ctx;
}

}  // namespace tevo::crs::detail
