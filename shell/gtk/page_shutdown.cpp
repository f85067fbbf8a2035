#include "gtk/page_shutdown.h"

namespace corvane {
namespace {

// The page registers its hook on `window.corvaneDesktop`. A page without it
// (still loading, or not ours) has nothing to end and answers at once.
constexpr char kAskPage[] =
    "const desktop = window.corvaneDesktop;"
    "if (desktop && typeof desktop.prepareExit === 'function') await desktop.prepareExit();"
    "return true;";

// What an answer needs once it arrives: the shutdown may be gone by then.
struct Pending {
  PageShutdown* owner;
  GCancellable* cancellable;  // owned ref
};

}  // namespace

PageShutdown::PageShutdown(WebKitWebView* view, std::function<void()> done)
    : view_(WEBKIT_WEB_VIEW(g_object_ref(view))), cancellable_(g_cancellable_new()), done_(std::move(done)) {}

PageShutdown::~PageShutdown() {
  g_cancellable_cancel(cancellable_);
  if (bound_source_) g_source_remove(bound_source_);
  g_object_unref(cancellable_);
  g_object_unref(view_);
}

void PageShutdown::start() {
  if (started_) return;
  started_ = true;
  bound_source_ = g_timeout_add(kBoundMs, bound_cb, this);
  auto* pending = new Pending{this, G_CANCELLABLE(g_object_ref(cancellable_))};
  webkit_web_view_call_async_javascript_function(view_, kAskPage, -1, nullptr, nullptr, nullptr, cancellable_,
                                                 answered_cb, pending);
}

void PageShutdown::answered_cb(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  if (!g_cancellable_is_cancelled(pending->cancellable)) {
    if (error) g_warning("the page could not sign out before the end: %s", error->message);
    pending->owner->finish(nullptr);
  }
  g_clear_error(&error);
  g_object_unref(pending->cancellable);
  delete pending;
}

gboolean PageShutdown::bound_cb(gpointer data) {
  auto* self = static_cast<PageShutdown*>(data);
  self->bound_source_ = 0;
  self->finish("the page did not sign out in time; ending without it");
  return G_SOURCE_REMOVE;
}

void PageShutdown::finish(const char* why) {
  if (finished_) return;
  finished_ = true;
  if (why) g_warning("%s", why);
  if (bound_source_) {
    g_source_remove(bound_source_);
    bound_source_ = 0;
  }
  // done_ may end the main loop; nothing of this object is used after it.
  if (done_) done_();
}

}  // namespace corvane
