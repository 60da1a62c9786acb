// Web-process extension of the shell. It defines the bridge primitive
// window.__TEVO_IPC__(command, argsJson, callback) in every frame and sends
// each call to the shell together with the address of the frame that made
// it and whether that frame is the main frame, so the shell checks the true
// caller rather than what the message says about itself.
#include <webkit2/webkit-web-extension.h>

namespace {

// Weak references to the frame and page a primitive was made for.
struct FrameRef {
    // Weak references let ipc_call find out that the page or frame has gone, without the JS
    // function keeping either of them alive.
    GWeakRef page;
    GWeakRef frame;
};

// This is the destroy notify of the __TEVO_IPC__ function. It clears both weak references before
// freeing the struct, as GWeakRef requires.
void free_frame_ref(gpointer data) {
    auto* ref = static_cast<FrameRef*>(data);
    g_weak_ref_clear(&ref->page);
    g_weak_ref_clear(&ref->frame);
    g_free(ref);
}

// Invokes the page's callback as callback(ok, text) and discards whatever the callback returns.
void answer(JSCValue* callback, gboolean ok, const char* text) {
    JSCValue* r = jsc_value_function_call(callback, G_TYPE_BOOLEAN, ok, G_TYPE_STRING, text, G_TYPE_NONE);
    if (r != nullptr) g_object_unref(r);
}

// Completion of the message sent in ipc_call. data holds the callback reference taken there, which
// is released at the end on both paths.
void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    auto* callback = static_cast<JSCValue*>(data);
    GError* error = nullptr;
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
    if (reply == nullptr) {
        answer(callback, FALSE, error != nullptr ? error->message : "The native bridge did not answer");
        if (error != nullptr) g_error_free(error);
    } else {
        GVariant* params = webkit_user_message_get_parameters(reply);
        gboolean ok = FALSE;
        const char* text = "The native bridge sent a malformed answer";
        // Only a reply of type (bs) is read; anything else answers false with the default text.
        // The &s format borrows the string from params, which belongs to reply, so answer must run
        // before reply is released.
        if (params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE("(bs)"))) {
            g_variant_get(params, "(b&s)", &ok, &text);
        }
        answer(callback, ok, text);
        g_object_unref(reply);
    }
    g_object_unref(callback);
}

// A missing or non-function callback returns without any answer. g_weak_ref_get gives a strong
// reference or null; both references are dropped at the end.
void ipc_call(const char* command, const char* args, JSCValue* callback, gpointer data) {
    auto* ref = static_cast<FrameRef*>(data);
    if (callback == nullptr || !jsc_value_is_function(callback)) return;
    auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&ref->page));
    auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&ref->frame));
    if (page == nullptr || frame == nullptr) {
        answer(callback, FALSE, "The native bridge is not available in this frame");
    } else {
        const char* uri = webkit_frame_get_uri(frame);
        // Example: a call from a child frame with a null command and null args sends (uri, false,
        // "", "{}"). The frame facts come from WebKit, not from the caller.
        GVariant* params = g_variant_new("(sbss)", uri != nullptr ? uri : "", webkit_frame_is_main_frame(frame),
                                         command != nullptr ? command : "", args != nullptr ? args : "{}");
        WebKitUserMessage* message = webkit_user_message_new("tevo-invoke", params);
        // The extra reference keeps the callback alive until on_reply runs.
        webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, g_object_ref(callback));
    }
    if (page != nullptr) g_object_unref(page);
    if (frame != nullptr) g_object_unref(frame);
}

// Runs each time a frame of the default world gets a new window object. Each new document
// therefore gets a fresh function with its own FrameRef.
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    auto* ref = g_new0(FrameRef, 1);
    g_weak_ref_init(&ref->page, page);
    g_weak_ref_init(&ref->frame, frame);
    // The function takes ownership of ref and frees it through free_frame_ref. Its arguments
    // arrive as two strings and a JSCValue.
    JSCValue* fn = jsc_value_new_function(context, "__TEVO_IPC__", G_CALLBACK(ipc_call), ref, free_frame_ref,
                                          G_TYPE_NONE, 3, G_TYPE_STRING, G_TYPE_STRING, JSC_TYPE_VALUE);
    JSCValue* global = jsc_context_get_global_object(context);
    // With only the configurable flag, the property is neither writable nor enumerable, so a plain
    // assignment does not replace it.
    jsc_value_object_define_property_data(global, "__TEVO_IPC__", JSC_VALUE_PROPERTY_CONFIGURABLE, fn);
    g_object_unref(global);
    g_object_unref(fn);
    g_object_unref(context);
}

}  // namespace

// WebKit finds this entry point by name in the extension library, so it must stay exported with C
// linkage.
extern "C" __attribute__((visibility("default"))) void webkit_web_extension_initialize(WebKitWebExtension*) {
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                     nullptr);
}
