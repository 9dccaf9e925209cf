// The GTK backend's web view: WebKitGTK filling the main window, its navigation and new-window
// decisions handed to the host, and the page's message channel.
#include "platform/gtk/gtk_callbacks.hpp"

#include <future>
#include <memory>

namespace orv::platform {

namespace {

constexpr const char* channel = "orvane";

// Gives the top page the message calls it would have in the Windows web view:
// chrome.webview.postMessage(value) and add/removeEventListener('message', fn), whose replies
// arrive as an event whose `data` is the parsed JSON value. Delivery goes through a property
// the page cannot replace, so no other script can take the replies in its place.
constexpr const char* shim = R"js((() => {
  const channel = window.webkit.messageHandlers.orvane;
  const listeners = [];
  const webview = Object.freeze({
    postMessage(message) { channel.postMessage(message); },
    addEventListener(type, listener) {
      if (type !== 'message' || typeof listener !== 'function' || listeners.includes(listener)) return;
      listeners.push(listener);
    },
    removeEventListener(type, listener) {
      const i = type === 'message' ? listeners.indexOf(listener) : -1;
      if (i >= 0) listeners.splice(i, 1);
    },
  });
  const deliver = (data) => {
    for (const listener of listeners.slice()) {
      try { listener.call(webview, { type: 'message', data }); } catch (e) { setTimeout(() => { throw e; }); }
    }
  };
  if (!window.chrome) window.chrome = {};
  Object.defineProperty(window.chrome, 'webview', { value: webview, enumerable: true });
  Object.defineProperty(window, '__orvaneWebviewDeliver', { value: deliver });
})();)js";

// The reply travels as a string argument and is parsed by the page, so no text in it is ever
// read as script; a reply that is not JSON is dropped there, as the Windows web view refuses it.
constexpr const char* deliver_reply = "window.__orvaneWebviewDeliver(JSON.parse(text));";

std::optional<std::string> text_or_none(const char* text) {
    if (!text) return std::nullopt;
    return std::string(text);
}

}  // namespace

// Created in two steps, as on Windows, and both reported from the event loop.
bool GtkHostPlatform::create_webview(const std::optional<std::string>& user_data_folder) {
    later([this, user_data_folder] {
        events_->on_webview_environment(true);
        build_webview(user_data_folder);
        later([this] { events_->on_webview_controller(webview_ != nullptr); });
    });
    return true;
}

void GtkHostPlatform::build_webview(const std::optional<std::string>& user_data_folder) {
    if (!overlay_) return;
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::orvane", G_CALLBACK(Callbacks::script_message), this);
    webkit_user_content_manager_register_script_message_handler(content, channel);
    WebKitUserScript* script = webkit_user_script_new(shim, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    // Nothing of the page reaches the disk: its addresses carry the page's token, and WebKit's
    // default cache and data folders are readable by others. The user data folder is not used.
    (void)user_data_folder;
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // One small local page: no page cache, no large memory cache.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                              "web-context", context, nullptr));
    g_object_unref(content);
    g_object_unref(context);

    auto* web = WEBKIT_WEB_VIEW(view);
    WebKitSettings* settings = webkit_web_view_get_settings(web);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Compositing doubles the web process's memory and the page gains nothing from it.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // A script's window.open reaches the host's new-window decision, as in the Windows web view,
    // instead of being blocked unseen.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    GdkRGBA background{12 / 255.0, 12 / 255.0, 14 / 255.0, 1.0};
    webkit_web_view_set_background_color(web, &background);
    g_signal_connect(view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                          WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    g_signal_connect(view, "decide-policy", G_CALLBACK(Callbacks::decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(Callbacks::create), this);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), view);
    gtk_widget_show(view);
    webview_ = view;
}

gboolean GtkHostPlatform::Callbacks::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                                   WebKitPolicyDecisionType type, gpointer self) {
    auto* os = static_cast<GtkHostPlatform*>(self);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    auto uri = text_or_none(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // The host decides where the address goes; the web view never opens a window of its own.
        if (os->events_) os->events_->on_new_window(uri);
        webkit_policy_decision_ignore(decision);
    } else if (os->events_ && os->events_->on_navigation_starting(uri)) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

// A script's window.open arrives here without a policy decision first.
GtkWidget* GtkHostPlatform::Callbacks::create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
    auto* os = static_cast<GtkHostPlatform*>(self);
    auto uri = text_or_none(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    if (os->events_) os->events_->on_new_window(uri);
    return nullptr;
}

// The source is the address of the page the view shows; the shim lives in the top frame only.
void GtkHostPlatform::Callbacks::script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                                gpointer self) {
    auto* os = static_cast<GtkHostPlatform*>(self);
    if (!os->events_ || !os->webview_) return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    G_GNUC_END_IGNORE_DEPRECATIONS
    std::optional<std::string> text;
    if (jsc_value_is_string(value)) {
        char* s = jsc_value_to_string(value);
        text = s;
        g_free(s);
    }
    auto source = text_or_none(webkit_web_view_get_uri(WEBKIT_WEB_VIEW(os->webview_)));
    os->events_->on_web_message(source, text);
}

// The dialog runs on the user-interface thread; the asking worker waits for the answer.
std::optional<std::string> GtkHostPlatform::choose_save_file(const std::string& suggested_name) {
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto chosen = answer->get_future();
    later([this, suggested_name, answer] {
        GtkWidget* dialog = gtk_file_chooser_dialog_new("Save", window_ ? GTK_WINDOW(window_) : nullptr,
                                                        GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL,
                                                        "_Save", GTK_RESPONSE_ACCEPT, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
        std::optional<std::string> path;
        if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            if (char* file = gtk_file_chooser_get_filename(chooser)) {
                path = file;
                g_free(file);
            }
        }
        gtk_widget_destroy(dialog);
        answer->set_value(path);
    });
    return chosen.get();
}

void GtkHostPlatform::webview_navigate(const std::string& url) {
    if (webview_) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(webview_), url.c_str());
}

void GtkHostPlatform::webview_execute_script(const std::string& script) {
    if (webview_)
        webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(webview_), script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
}

// Invalid UTF-8 becomes replacement characters, as the host's other conversions do.
void GtkHostPlatform::webview_post_json(const std::string& json) {
    if (!webview_) return;
    char* valid = g_utf8_make_valid(json.data(), static_cast<gssize>(json.size()));
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "text", g_variant_new_string(valid));
    g_free(valid);
    webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(webview_), deliver_reply, -1,
                                                   g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
}

}  // namespace orv::platform
