// A bare WebKit window with the native WebRTC layer, for trying the layer
// against a browser peer before and apart from the full shell. Not shipped.
// Serves files of $CORVANE_HARNESS_ROOT under corvane://localhost/ and opens
// the address given as the only argument.
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "webrtc_bridge.h"

namespace {

// Maps the request path onto the root directory and reads the whole file into memory. A path
// containing ".." anywhere fails as not found, even a name such as "a..b".
void serve_cb(WebKitURISchemeRequest* request, gpointer root) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  if (path.find("..") != std::string::npos) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::string file = std::string(static_cast<const char*>(root)) + path;
  gchar* data = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  // The read error is handed to WebKit as the request's failure and then freed here.
  if (!g_file_get_contents(file.c_str(), &data, &size, &error)) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // Only .js gets its own type; every other file, whatever it holds, is served as text/html.
  const char* type = g_str_has_suffix(path.c_str(), ".js") ? "text/javascript" : "text/html";
  // The stream takes the file buffer and frees it with g_free when it is done.
  GInputStream* stream = g_memory_input_stream_new_from_data(data, size, g_free);
  webkit_uri_scheme_request_finish(request, stream, size, type);
  g_object_unref(stream);
}

// Grants only requests for a microphone alone. Returning FALSE leaves camera and other requests to
// WebKit's default handling.
gboolean permission_cb(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) &&
      webkit_user_media_permission_is_for_audio_device(WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request)) &&
      !webkit_user_media_permission_is_for_video_device(WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request))) {
    webkit_permission_request_allow(request);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const char* root = g_getenv("CORVANE_HARNESS_ROOT");
  // Exits with status 2 unless there is exactly one argument and the root variable is set.
  if (argc != 2 || !root) {
    std::fprintf(stderr, "usage: CORVANE_HARNESS_ROOT=DIR rtc_harness corvane://localhost/PAGE\n");
    return 2;
  }
  WebKitWebContext* context = webkit_web_context_get_default();
  // The environment string serves as the root for the whole run, so no destroy notify is given.
  webkit_web_context_register_uri_scheme(context, "corvane", serve_cb, const_cast<char*>(root), nullptr);
  // Marked secure so pages served under it count as a secure context, which media capture needs.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), "corvane");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_webrtc(settings, TRUE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  g_signal_connect(view, "permission-request", G_CALLBACK(permission_cb), nullptr);

  // Made before the first load, as the bridge's constructor requires, and deleted only after the
  // main loop ends.
  auto* bridge = new corvane::WebRtcBridge(WEBKIT_WEB_VIEW(view), content, "corvane://localhost/");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 380, 650);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // SIGTERM ends the loop the same way closing the window does, so the bridge is still deleted and
  // "released" is printed.
  g_unix_signal_add(SIGTERM, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
  // Report how many native connections are alive whenever that changes.
  g_timeout_add(200, [](gpointer data) -> gboolean {
    // Starting at -1 makes the first tick print even when no connection is alive. The timer polls
    // every 200 ms.
    static long last = -1;
    long now = static_cast<long>(static_cast<corvane::WebRtcBridge*>(data)->live_connections());
    // Flushing at once lets a process reading a pipe see each change as it happens.
    if (now != last) std::printf("rtc-harness: live=%ld\n", now), std::fflush(stdout);
    last = now;
    return G_SOURCE_CONTINUE;
  }, bridge);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_main();
  // Deleting the bridge releases every native connection before the final line is printed.
  delete bridge;
  std::printf("rtc-harness: released\n");
  return 0;
}
