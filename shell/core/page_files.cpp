/*
 * Serves the page's embedded files. A request path is percent-decoded and resolved against a
 * FileTable, the matched key gives the content type, and the stored Brotli bytes are decompressed
 * to their recorded size. resolve_page tries up to four keys in order through find_file, a linear
 * scan by exact comparison. It falls back to "/index.html" for any path that does not decode.
 */
#include "core/page_files.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace corvane {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view extension_of(std::string_view path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a directory, so "/a.b/c" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // "%4" at the end is refused here, since its second hex digit is missing.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    char decoded = static_cast<char>(hi * 16 + lo);
    if (decoded == '\0') return std::nullopt;
    out.push_back(decoded);
    i += 2;
  }
  return out;
}

const EmbeddedFile* find_file(const FileTable& table, std::string_view path) {
  for (size_t i = 0; i < table.count; ++i) {
    // The whole view is compared with the C string, so a prefix of a key never matches.
    if (path == table.files[i].path) return &table.files[i];
  }
  return nullptr;
}

std::optional<PageHit> resolve_page(const FileTable& table, std::string_view request_path) {
  static constexpr char kDocument[] = "/index.html";
  std::optional<std::string> decoded = percent_decode(request_path);
  // A path that fails to decode becomes the empty key, which turns into "/index.html" below.
  std::string key = decoded ? *decoded : std::string();
  // Only one '/' is dropped: "/about/" becomes "/about", and "/" becomes empty and so the
  // document.
  if (!key.empty() && key.back() == '/') key.pop_back();
  if (key.empty()) key = kDocument;

  // A path that did not decode cleanly only ever gets the page document.
  std::array<std::string, 4> candidates;
  size_t n = 0;
  if (decoded) {
    candidates[n++] = key;
    candidates[n++] = key + ".html";
    candidates[n++] = key + kDocument;
  }
  // For "/settings" the keys tried are "/settings", "/settings.html", "/settings/index.html" and
  // then "/index.html"; the first in the table wins.
  candidates[n++] = kDocument;
  for (size_t i = 0; i < n; ++i) {
    if (const EmbeddedFile* file = find_file(table, candidates[i])) return PageHit{file, candidates[i]};
  }
  return std::nullopt;
}

const char* content_type_for(std::string_view path) {
  struct Type {
    const char* ext;
    const char* type;
  };
  static constexpr Type kTypes[] = {
      {"html", "text/html"},       {"js", "text/javascript"},   {"mjs", "text/javascript"},
      {"css", "text/css"},         {"png", "image/png"},        {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},     {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},      {"woff2", "font/woff2"},     {"woff", "font/woff"},
      {"ttf", "font/ttf"},         {"json", "application/json"}, {"txt", "text/plain"},
      {"wasm", "application/wasm"}, {"map", "application/json"},
  };
  std::string ext(extension_of(path));
  // Lowercased, so "LOGO.PNG" is image/png; an unknown or missing extension gives
  // application/octet-stream.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const Type& t : kTypes) {
    if (ext == t.ext) return t.type;
  }
  return "application/octet-stream";
}

std::optional<std::vector<uint8_t>> decompress(const EmbeddedFile& file) {
  std::vector<uint8_t> out(file.raw_size);
  size_t out_size = out.size();
  // An empty file still needs a valid output pointer for the decoder.
  uint8_t dummy = 0;
  BrotliDecoderResult result = BrotliDecoderDecompress(file.size, file.data, &out_size,
                                                       out.empty() ? &dummy : out.data());
  // A decoded size below raw_size also fails, so a short file is never returned.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != file.raw_size) return std::nullopt;
  return out;
}

}  // namespace corvane
