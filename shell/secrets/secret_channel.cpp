#include "secrets/secret_channel.h"

#include <libsecret/secret.h>

#include <string>

#include "channel/page_message.h"
#include "core/identity.h"
#include "secrets/secret_request.h"

namespace corvane {
namespace {

constexpr char kHandlerName[] = "corvaneSecrets";

// One item per server and user name, marked as ours so that other programs'
// secrets are never matched or removed.
const SecretSchema* password_schema() {
  static const SecretSchema schema = {
      identity::kApplicationId,
      SECRET_SCHEMA_NONE,
      {
          {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

}  // namespace

struct SecretChannel::Core : std::enable_shared_from_this<SecretChannel::Core> {
  WebKitWebView* view = nullptr;                // owned ref
  WebKitUserContentManager* content = nullptr;  // owned ref
  GCancellable* cancellable = nullptr;          // owned; cancelled when the channel goes

  static gboolean on_message_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer data);
  void start(const secrets::Request& request, WebKitScriptMessageReply* reply, JSCContext* context);
};

namespace {

// One secret-store call under way. Holds what its answer needs, so the
// answer can arrive after the channel, or the page, is gone.
struct Pending {
  std::weak_ptr<SecretChannel::Core> core;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  GCancellable* cancellable;
  secrets::Op op;

  ~Pending() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
    g_object_unref(cancellable);
  }

  void answer(secrets::Outcome outcome, const char* password = nullptr) {
    auto owner = core.lock();
    // The channel is gone with its window, or the view left our page (it may
    // not, but a password is only ever handed to our own page).
    if (!owner || g_cancellable_is_cancelled(cancellable) || !view_shows_our_page(owner->view)) {
      webkit_script_message_reply_return_error_message(reply, "the secret store is closed for this page");
      return;
    }
    std::string json = secrets::reply_json(outcome, password ? password : "");
    JSCValue* v = jsc_value_new_string(context, json.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }

  // Every failure of the store (no session bus, no daemon, a refused
  // prompt, a locked keyring) reads as "unavailable" to the page. The error
  // text is libsecret's or D-Bus's and never contains the secret.
  void unavailable(GError* error) {
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) || !g_cancellable_is_cancelled(cancellable))
      g_warning("secret store unavailable: %s", error->message);
    answer(secrets::Outcome::unavailable);
  }
};

void store_done_cb(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  if (secret_password_store_finish(result, &error)) {
    pending->answer(secrets::Outcome::stored);
  } else {
    if (!error) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the secret was not stored");
    pending->unavailable(error);
    g_error_free(error);
  }
}

void lookup_done_cb(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  gchar* password = secret_password_lookup_finish(result, &error);
  if (error) {
    pending->unavailable(error);
    g_error_free(error);
  } else if (password) {
    pending->answer(secrets::Outcome::found, password);
  } else {
    pending->answer(secrets::Outcome::not_found);
  }
  if (password) secret_password_free(password);
}

void clear_done_cb(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  gboolean removed = secret_password_clear_finish(result, &error);
  if (error) {
    pending->unavailable(error);
    g_error_free(error);
  } else {
    pending->answer(removed ? secrets::Outcome::cleared : secrets::Outcome::not_found);
  }
}

}  // namespace

void SecretChannel::Core::start(const secrets::Request& request, WebKitScriptMessageReply* reply,
                                JSCContext* context) {
  auto* pending = new Pending{weak_from_this(), webkit_script_message_reply_ref(reply),
                              JSC_CONTEXT(g_object_ref(context)), G_CANCELLABLE(g_object_ref(cancellable)),
                              request.op};
  const char* app = identity::kApplicationId;
  const char* server = request.server_url.c_str();
  const char* user = request.username.c_str();
  switch (request.op) {
    case secrets::Op::store: {
      std::string label = secrets::item_label(request);
      secret_password_store(password_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), request.password.c_str(),
                            cancellable, store_done_cb, pending, "application", app, "server", server, "user", user,
                            nullptr);
      break;
    }
    case secrets::Op::lookup:
      secret_password_lookup(password_schema(), cancellable, lookup_done_cb, pending, "application", app, "server",
                             server, "user", user, nullptr);
      break;
    case secrets::Op::clear:
      secret_password_clear(password_schema(), cancellable, clear_done_cb, pending, "application", app, "server",
                            server, "user", user, nullptr);
      break;
  }
}

gboolean SecretChannel::Core::on_message_cb(WebKitUserContentManager*, JSCValue* value,
                                            WebKitScriptMessageReply* reply, gpointer data) {
  auto* core = static_cast<Core*>(data);
  std::optional<std::string> text = accept_page_message(core->view, value, reply);
  if (!text) return TRUE;
  secrets::ParsedRequest parsed = secrets::parse_request(*text);
  if (!parsed.request) {
    webkit_script_message_reply_return_error_message(reply, parsed.error.c_str());
    return TRUE;
  }
  core->start(*parsed.request, reply, jsc_value_get_context(value));
  return TRUE;
}

SecretChannel::SecretChannel(WebKitWebView* view, WebKitUserContentManager* content)
    : core_(std::make_shared<Core>()) {
  core_->view = WEBKIT_WEB_VIEW(g_object_ref(view));
  core_->content = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(content));
  core_->cancellable = g_cancellable_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::corvaneSecrets", G_CALLBACK(Core::on_message_cb),
                   core_.get());
}

SecretChannel::~SecretChannel() {
  g_cancellable_cancel(core_->cancellable);
  g_signal_handlers_disconnect_by_data(core_->content, core_.get());
  webkit_user_content_manager_unregister_script_message_handler(core_->content, kHandlerName);
  g_object_unref(core_->cancellable);
  g_object_unref(core_->content);
  g_object_unref(core_->view);
}

}  // namespace corvane
