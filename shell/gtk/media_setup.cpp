/*
 * Turns on the view's live-media settings and answers its permission requests through the policy.
 * classify turns the engine's request into a PermissionAsk with the kind, the three device flags
 * and the view's current address, and permission_request_cb allows or denies it on that alone.
 */
#include "gtk/media_setup.h"

#include "core/policy.h"

namespace corvane {
namespace {

PermissionAsk classify(WebKitWebView* view, WebKitPermissionRequest* request) {
  const char* uri = webkit_web_view_get_uri(view);
  // A request that is not for user media stays kOther with all device flags false, and a view
  // without an address reports an empty string; the policy decides on these values.
  PermissionAsk ask{PermissionKind::kOther, false, false, false, uri ? uri : ""};
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    ask.kind = PermissionKind::kUserMedia;
    ask.audio = webkit_user_media_permission_is_for_audio_device(media);
    ask.video = webkit_user_media_permission_is_for_video_device(media);
    ask.display = webkit_user_media_permission_is_for_display_device(media);
  }
  return ask;
}

gboolean permission_request_cb(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  if (permission_allowed(classify(view, request)))
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  // Returning TRUE tells the engine the request is answered here, so its default handler does not
  // run.
  return TRUE;
}

}  // namespace

void MediaSetupHook(WebKitWebView* view) {
  if (!view) return;
  g_object_ref(view);
  if (WebKitSettings* settings = webkit_web_view_get_settings(view)) {
    g_object_ref(settings);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_webrtc(settings, TRUE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    g_object_unref(settings);
  }
  g_object_unref(view);
}

void connect_permission_answer(WebKitWebView* view) {
  g_signal_connect(view, "permission-request", G_CALLBACK(permission_request_cb), nullptr);
}

}  // namespace corvane
