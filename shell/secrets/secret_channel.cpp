#include "secrets/secret_channel.h"

#include <libsecret/secret.h>

#include <string>

#include "base/gobject_ptr.h"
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
  WebKitWebView* view = nullptr;  // the channel's
  GObjectPtr<GCancellable> cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());

  void handle(const std::string& text, PageReply reply);
  void start(const secrets::Request& request, PageReply reply);
};

namespace {

// One secret-store call under way. Holds what its answer needs, so the
// answer can arrive after the channel, or the page, is gone.
struct Pending {
  std::weak_ptr<SecretChannel::Core> core;
  PageReply reply;
  GObjectPtr<GCancellable> cancellable;
  secrets::Op op;

  void answer(secrets::Outcome outcome, const char* password = nullptr) {
    auto owner = core.lock();
    // The channel is gone with its window, or the view left our page (it may
    // not, but a password is only ever handed to our own page).
    if (!owner || g_cancellable_is_cancelled(cancellable.get()) || !view_shows_our_page(owner->view)) {
      reply.return_error("the secret store is closed for this page");
      return;
    }
    reply.return_string(secrets::reply_json(outcome, password ? password : ""));
  }

  // Every failure of the store (no session bus, no daemon, a refused
  // prompt, a locked keyring) reads as "unavailable" to the page. The error
  // text is libsecret's or D-Bus's and never contains the secret.
  void unavailable(GError* error) {
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) || !g_cancellable_is_cancelled(cancellable.get()))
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

void SecretChannel::Core::start(const secrets::Request& request, PageReply reply) {
  GCancellable* cancel = cancellable.get();
  auto* pending = new Pending{weak_from_this(), std::move(reply), GObjectPtr<GCancellable>::ref(cancel), request.op};
  const char* app = identity::kApplicationId;
  const char* server = request.server_url.c_str();
  const char* user = request.username.c_str();
  switch (request.op) {
    case secrets::Op::store: {
      std::string label = secrets::item_label(request);
      secret_password_store(password_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), request.password.c_str(),
                            cancel, store_done_cb, pending, "application", app, "server", server, "user", user,
                            nullptr);
      break;
    }
    case secrets::Op::lookup:
      secret_password_lookup(password_schema(), cancel, lookup_done_cb, pending, "application", app, "server",
                             server, "user", user, nullptr);
      break;
    case secrets::Op::clear:
      secret_password_clear(password_schema(), cancel, clear_done_cb, pending, "application", app, "server",
                            server, "user", user, nullptr);
      break;
  }
}

void SecretChannel::Core::handle(const std::string& text, PageReply reply) {
  secrets::ParsedRequest parsed = secrets::parse_request(text);
  if (!parsed.request) return reply.return_error(parsed.error);
  start(*parsed.request, std::move(reply));
}

SecretChannel::SecretChannel(WebKitWebView* view)
    : core_(std::make_shared<Core>()),
      channel_(kHandlerName, view,
               [core = core_.get()](const std::string& text, PageReply reply) { core->handle(text, std::move(reply)); }) {
  core_->view = channel_.view();
}

// The calls under way are cancelled first: each then answers the page that
// the store is closed. The channel goes after, with this object.
SecretChannel::~SecretChannel() { g_cancellable_cancel(core_->cancellable.get()); }

}  // namespace corvane
