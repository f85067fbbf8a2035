#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/embedded_file.h"

namespace corvane {

// Decodes %XX escapes. Returns nothing for a malformed escape or an encoded
// NUL, so that such a path can never match a table entry.
std::optional<std::string> percent_decode(std::string_view text);

struct PageHit {
  const EmbeddedFile* file;
  std::string key;  // the table key that matched; its extension picks the type
};

// Maps a request path on the page scheme to a file of the table: decode, drop
// one trailing "/", then try the key, key + ".html", key + "/index.html" and
// finally "/index.html". Only ever selects an entry of the table; returns
// nothing only when the table has no "/index.html" either.
std::optional<PageHit> resolve_page(const FileTable& table, std::string_view request_path);

const EmbeddedFile* find_file(const FileTable& table, std::string_view path);

// Content type by the extension of a path ("text/javascript" for ".js": the
// engine refuses module scripts served with any other type).
const char* content_type_for(std::string_view path);

// Decompresses an embedded file; nothing when the stored bytes are corrupt or
// do not have the recorded size.
std::optional<std::vector<uint8_t>> decompress(const EmbeddedFile& file);

}  // namespace corvane
