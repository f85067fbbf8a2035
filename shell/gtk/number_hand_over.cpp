#include "gtk/number_hand_over.h"

#include "core/policy.h"

namespace corvane {
namespace {

// Answers true once the page's hook has the number; false while the page has
// no hook yet (still loading, or not ours).
constexpr char kOpenNumber[] =
    "const desktop = window.corvaneDesktop;"
    "if (!desktop || typeof desktop.openNumber !== 'function') return false;"
    "desktop.openNumber(number);"
    "return true;";

// What an answer needs once it arrives: the hand-over may be gone by then.
struct Pending {
  NumberHandOver* owner;
  GCancellable* cancellable;  // owned ref
  std::string number;
};

}  // namespace

NumberHandOver::NumberHandOver(WebKitWebView* view)
    : view_(WEBKIT_WEB_VIEW(g_object_ref(view))), cancellable_(g_cancellable_new()) {
  g_signal_connect(view_, "load-changed", G_CALLBACK(load_changed_cb), this);
}

NumberHandOver::~NumberHandOver() {
  g_cancellable_cancel(cancellable_);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_object_unref(cancellable_);
  g_object_unref(view_);
}

void NumberHandOver::offer(std::string number) {
  waiting_ = std::move(number);
  if (!webkit_web_view_is_loading(view_)) deliver();
}

void NumberHandOver::page_ready() { deliver(); }

void NumberHandOver::load_changed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<NumberHandOver*>(data)->deliver();
}

void NumberHandOver::deliver() {
  if (waiting_.empty() || in_flight_) return;
  const gchar* uri = webkit_web_view_get_uri(view_);
  if (!uri || !is_own_page(uri)) return;
  auto* pending = new Pending{this, G_CANCELLABLE(g_object_ref(cancellable_)), std::move(waiting_)};
  waiting_.clear();
  in_flight_ = true;
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "number", "s", pending->number.c_str());
  webkit_web_view_call_async_javascript_function(view_, kOpenNumber, -1, g_variant_dict_end(&args), nullptr, nullptr,
                                                 cancellable_, answered_cb, pending);
}

void NumberHandOver::answered_cb(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  bool taken = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (!g_cancellable_is_cancelled(pending->cancellable)) {
    NumberHandOver* self = pending->owner;
    self->in_flight_ = false;
    if (!self->waiting_.empty()) {
      // A newer link came in meanwhile; it replaces this one.
      self->deliver();
    } else if (!taken) {
      // A page without its hook yet gets the number when it has loaded or
      // says it is ready.
      self->waiting_ = std::move(pending->number);
    }
  }
  if (value) g_object_unref(value);
  g_clear_error(&error);
  g_object_unref(pending->cancellable);
  delete pending;
}

}  // namespace corvane
