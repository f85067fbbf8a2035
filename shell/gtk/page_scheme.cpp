/*
 * Serves the app's private scheme from the embedded page-file table. Each request is checked with
 * is_own_page, resolved to a table entry by its path, decompressed and answered with a memory
 * stream whose content type comes from the entry's key; each failing step ends the request with
 * its own GIO error.
 */
#include "gtk/page_scheme.h"

#include <vector>

#include "core/identity.h"
#include "core/page_files.h"
#include "core/policy.h"

namespace corvane {
namespace {

void finish_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void page_request_cb(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto* pages = static_cast<const FileTable*>(user_data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // A request whose address is missing or not our page is refused before its path is looked at.
  if (!uri || !is_own_page(uri)) {
    finish_error(request, G_IO_ERROR_PERMISSION_DENIED, "unknown host on the page scheme");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<PageHit> hit = resolve_page(*pages, path ? path : "");
  if (!hit) {
    finish_error(request, G_IO_ERROR_NOT_FOUND, "the page is not built into this program");
    return;
  }
  std::optional<std::vector<uint8_t>> bytes = decompress(*hit->file);
  if (!bytes) {
    finish_error(request, G_IO_ERROR_INVALID_DATA, "an embedded page file is corrupt");
    return;
  }
  const gsize size = bytes->size();
  // body gets its own copy of the bytes, since the vector is freed when this function returns.
  GBytes* body = g_bytes_new(bytes->data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  // The stream holds its own reference to body, so dropping ours leaves the data alive for the
  // engine to read.
  g_bytes_unref(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, content_type_for(hit->key));
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, const FileTable& pages) {
  webkit_web_context_register_uri_scheme(context, identity::kPageScheme, page_request_cb,
                                         const_cast<FileTable*>(&pages), nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        identity::kPageScheme);
}

}  // namespace corvane
