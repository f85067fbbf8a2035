#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane {

// One file stored in the executable, Brotli-compressed. Tables of these are
// generated at build time by the embed tool.
struct EmbeddedFile {
  const char* path;          // absolute, e.g. "/assets/index-abc.js"
  const uint8_t* data;       // compressed bytes
  size_t size;               // compressed size
  size_t raw_size;           // size once decompressed
};

struct FileTable {
  const EmbeddedFile* files;
  size_t count;
};

}  // namespace corvane
