#pragma once

#include <webkit2/webkit2.h>

#include "core/embedded_file.h"

namespace corvane {

// Registers the app's private scheme on the context, marked secure, and serves
// every request on it from the page-file table. The table must outlive the
// context (it is static data).
void register_page_scheme(WebKitWebContext* context, const FileTable& pages);

}  // namespace corvane
