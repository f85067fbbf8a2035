/*
 * Tests for the page files the executable carries: resolve_page maps a request path onto an entry
 * of a FileTable, content_type_for picks a type from the extension, and decompress restores an
 * entry's bytes. The path and type rules run against a small fixture table whose entries have
 * paths only. The EmbeddedPage and Decompress tests use page_files, the table linked into the test
 * binary, and compare it against the build output on disk.
 */
#include "core/page_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace corvane {

// The table linked into this binary. Its entries hold the path, the stored data, the stored size
// and the raw size, in that order, as the tests below read them.
extern const FileTable page_files;

namespace {

// Lookup only reads paths, so the fixture's entries carry no data.
const EmbeddedFile kEntries[] = {
    {"/index.html", nullptr, 0, 0},
    {"/assets/index-RXiCZb5N.css", nullptr, 0, 0},
    {"/assets/index-BAOCy-HK.js", nullptr, 0, 0},
    {"/assets/mark-BINlIPQe.png", nullptr, 0, 0},
    {"/help.html", nullptr, 0, 0},
    {"/docs/index.html", nullptr, 0, 0},
    {"/a b.txt", nullptr, 0, 0},
};
// The count comes from the array, so adding an entry above needs no other change.
const FileTable kTable{kEntries, std::size(kEntries)};

// key names the fixture entry the path must resolve to; the result's key and its file's path must
// both equal it.
struct PathCase {
  const char* name;
  std::string path;
  const char* key;  // the entry that must be served
};

class PagePath : public testing::TestWithParam<PathCase> {};

// ASSERT first: a miss yields a result that tests false, and its key and file must not be read.
TEST_P(PagePath, SelectsAnEntryOfTheTable) {
  auto hit = resolve_page(kTable, GetParam().path);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->key, GetParam().key);
  EXPECT_STREQ(hit->file->path, GetParam().key);
}

// The cases fix the lookup: the empty path and "/" mean /index.html, a trailing slash is dropped,
// a missing ".html" or "/index.html" is added, and percent escapes are decoded. Unknown paths, bad
// or truncated escapes, an escaped NUL and ".." segments all end at /index.html, the same entry
// the fallback gives.
INSTANTIATE_TEST_SUITE_P(
    Requests, PagePath,
    testing::Values(PathCase{"Root", "/", "/index.html"},
                    PathCase{"Empty", "", "/index.html"},
                    PathCase{"Document", "/index.html", "/index.html"},
                    PathCase{"DocumentWithoutExtension", "/index", "/index.html"},
                    PathCase{"Stylesheet", "/assets/index-RXiCZb5N.css", "/assets/index-RXiCZb5N.css"},
                    PathCase{"Script", "/assets/index-BAOCy-HK.js", "/assets/index-BAOCy-HK.js"},
                    PathCase{"TrailingSlashDropped", "/assets/index-RXiCZb5N.css/", "/assets/index-RXiCZb5N.css"},
                    PathCase{"HtmlAdded", "/help", "/help.html"},
                    PathCase{"FolderIndex", "/docs", "/docs/index.html"},
                    PathCase{"FolderIndexWithSlash", "/docs/", "/docs/index.html"},
                    PathCase{"UnknownPath", "/no/such/file", "/index.html"},
                    PathCase{"PercentEncoded", "/assets/index%2DRXiCZb5N%2Ecss", "/assets/index-RXiCZb5N.css"},
                    PathCase{"PercentEncodedSpace", "/a%20b.txt", "/a b.txt"},
                    PathCase{"DotDotIsJustAKey", "/assets/../index.html", "/index.html"},
                    PathCase{"DotDotOutOfRoot", "/../../etc/passwd", "/index.html"},
                    PathCase{"EncodedDotDot", "/%2e%2e/%2e%2e/etc/passwd", "/index.html"},
                    PathCase{"VeryLongPath", "/" + std::string(100000, 'a'), "/index.html"},
                    PathCase{"InvalidEscape", "/assets/index-RXiCZb5N%zz.css", "/index.html"},
                    PathCase{"TruncatedEscape", "/assets/index-RXiCZb5N.css%2", "/index.html"},
                    PathCase{"EncodedNul", "/index.html%00.png", "/index.html"},
                    PathCase{"OnlyASlashTwice", "//", "/index.html"}),
    [](const auto& info) { return std::string(info.param.name); });

// With no /index.html there is nothing to fall back to. So both a document request and a miss in
// an empty table return nothing.
TEST(PagePath, NothingWhenTheTableHasNoDocument) {
  const EmbeddedFile entries[] = {{"/x.css", nullptr, 0, 0}};
  EXPECT_FALSE(resolve_page(FileTable{entries, 1}, "/"));
  EXPECT_FALSE(resolve_page(FileTable{nullptr, 0}, "/x.css"));
}

struct TypeCase {
  const char* path;
  const char* type;
};

class ContentType : public testing::TestWithParam<TypeCase> {};

// The match ignores case, as .SVG shows, and only the last path segment's extension counts:
// "/dir.v2/README" and "/" both get application/octet-stream.
TEST_P(ContentType, FollowsTheExtension) { EXPECT_STREQ(content_type_for(GetParam().path), GetParam().type); }

INSTANTIATE_TEST_SUITE_P(Extensions, ContentType,
                         testing::Values(TypeCase{"/index.html", "text/html"},
                                         TypeCase{"/assets/index-BAOCy-HK.js", "text/javascript"},
                                         TypeCase{"/assets/index-RXiCZb5N.css", "text/css"},
                                         TypeCase{"/assets/mark-BINlIPQe.png", "image/png"},
                                         TypeCase{"/assets/mark.SVG", "image/svg+xml"},
                                         TypeCase{"/assets/plex-mono-400.woff2", "font/woff2"},
                                         TypeCase{"/assets/font.woff", "font/woff"},
                                         TypeCase{"/data.bin", "application/octet-stream"},
                                         TypeCase{"/dir.v2/README", "application/octet-stream"},
                                         TypeCase{"/", "application/octet-stream"}));

// Data that does not decompress is refused. A real entry whose raw_size is one more than what it
// restores to is also refused, so the output length is checked against raw_size.
TEST(Decompress, RefusesCorruptOrMisSizedData) {
  const uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(decompress(EmbeddedFile{"/x", garbage, sizeof garbage, 10}));
  // Stops before files[0] is read from an empty table.
  ASSERT_GT(page_files.count, 0u);
  EmbeddedFile wrong_size = page_files.files[0];
  wrong_size.raw_size += 1;
  EXPECT_FALSE(decompress(wrong_size));
}

// Binary mode, so the file's bytes reach the comparison unchanged.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every file of the page's production build is in the executable's table and
// comes back byte for byte.
TEST(EmbeddedPage, RoundTripsEveryFileViteBuilt) {
  namespace fs = std::filesystem;
  // The page's build output directory, given to the test at compile time.
  const fs::path root = CORVANE_PAGE_OUT;
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // A file at assets/x.css under the root becomes the key "/assets/x.css", with forward slashes
    // on every platform.
    std::string key = "/" + fs::relative(entry.path(), root).generic_string();
    const EmbeddedFile* file = find_file(page_files, key);
    ASSERT_NE(file, nullptr) << key;
    // Stored data may be at most 15 bytes larger than the file: a raw size of 100 allows a stored
    // size of up to 115.
    EXPECT_LT(file->size, file->raw_size + 16) << key;
    auto bytes = decompress(*file);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), read_all(entry.path())) << key;
  }
  // Each file on disk was found above, so equal counts mean the table holds no entry beyond them,
  // provided its paths are distinct.
  EXPECT_EQ(files, page_files.count);
  ASSERT_NE(find_file(page_files, "/index.html"), nullptr);
}

// Every table path under /assets/ must contain a '-', and there must be at least three such
// assets.
TEST(EmbeddedPage, AssetNamesCarryContentHashes) {
  size_t assets = 0;
  for (size_t i = 0; i < page_files.count; ++i) {
    std::string path = page_files.files[i].path;
    if (path.rfind("/assets/", 0) != 0) continue;
    ++assets;
    EXPECT_NE(path.find('-'), std::string::npos) << path;
  }
  EXPECT_GE(assets, 3u);
}

}  // namespace
}  // namespace corvane
