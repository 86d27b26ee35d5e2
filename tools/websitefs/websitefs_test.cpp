/*
 * Runs the archive reader, the route setup and the path helpers against a small zip file linked
 * into the test. Fixture wraps the linked bytes, Raw_Zip_to_fs unpacks them into a FileSystem, and
 * Recorder stands in for the web server by noting the routes that SetupFiles registers. The
 * expected names, contents and counts mirror the fixture archive, so a change to the archive has
 * to be matched here.
 */
#include "tools/websitefs/websitefs.h"

#include <gtest/gtest.h>

#include <map>

// Declares the start and end symbols with C linkage, so it must stand at namespace scope, and the
// build has to link in both.
WEBSITEFS_EMBEDDED(websitefs_fixture_site_zip);

namespace websitefs {
namespace {

std::span<const uint8_t> Fixture() {
  return EmbeddedBytes(websitefs_fixture_site_zip, websitefs_fixture_site_zip_end);
}

struct Recorder : Router {
  // Keyed by path, so a route registered twice would count once in the size check below.
  std::map<std::string, std::pair<std::string, std::string>> routes;  // path -> data, type
  void StaticFile(std::string url_path, const File& file, std::string content_type) override {
    routes[url_path] = {file.data, content_type};
  }
};

TEST(WebsiteFs, ReadsEveryEntryOfTheEmbeddedArchive) {
  FileSystem fs;
  ASSERT_TRUE(Raw_Zip_to_fs(Fixture(), fs));
  const File* js = fs.Find("static/js/base.js");
  ASSERT_NE(js, nullptr);
  EXPECT_EQ(js->data, "// fixture script\nfunction base() { return 42; }\n");
  // Raw_Zip_to_fs takes over no permissions from the archive; this is the default from File.
  EXPECT_EQ(js->mode, 0777u);
  ASSERT_NE(fs.Find("static/img/range.bin"), nullptr);
  EXPECT_EQ(fs.Find("static/img/range.bin")->data, "0123456789abcdefghij");
  EXPECT_NE(fs.Find("templates/index.html"), nullptr);
  EXPECT_EQ(fs.Find("static"), nullptr);
  EXPECT_TRUE(fs.IsDir("static"));
  EXPECT_TRUE(fs.IsDir("static/js/"));
  EXPECT_FALSE(fs.IsDir("stat"));
  EXPECT_EQ(fs.Glob("templates", ".html"),
            (std::vector<std::string>{"templates/base.html", "templates/device.html",
                                      "templates/index.html", "templates/style.html"}));
}

TEST(WebsiteFs, UnreadableArchiveFails) {
  const std::string junk = "this is not a zip archive";
  FileSystem fs;
  auto st = Raw_Zip_to_fs({reinterpret_cast<const uint8_t*>(junk.data()), junk.size()}, fs);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("zip: "));
  EXPECT_EQ(fs.Size(), 0u);
}

TEST(WebsiteFs, SetupFilesRoutesStaticFilesWithoutHtml) {
  FileSystem fs;
  ASSERT_TRUE(Raw_Zip_to_fs(Fixture(), fs));
  // SetupFiles drops one trailing slash, so both spellings must give the same routes.
  for (std::string_view dir : {"static", "static/"}) {
    Recorder r;
    ASSERT_TRUE(SetupFiles(r, fs, dir, FilterRemoveHTML));
    // The three are base.js, base.css and range.bin; hidden.html would be the fourth and appears
    // only when the filter is off.
    EXPECT_EQ(r.routes.size(), 3u) << dir;
    ASSERT_TRUE(r.routes.contains("/js/base.js"));
    EXPECT_EQ(r.routes["/js/base.js"].second, "text/javascript; charset=utf-8");
    EXPECT_EQ(r.routes["/css/base.css"].second, "text/css; charset=utf-8");
    EXPECT_EQ(r.routes["/img/range.bin"].second, "application/octet-stream");
    EXPECT_FALSE(r.routes.contains("/hidden.html"));
  }
  Recorder all;
  ASSERT_TRUE(SetupFiles(all, fs, "static", 0));
  EXPECT_TRUE(all.routes.contains("/hidden.html"));
  Recorder none;
  // A directory that no stored path lies under is an error, not an empty set of routes.
  EXPECT_FALSE(SetupFiles(none, fs, "missing", 0));
}

TEST(WebsiteFs, ExtensionsTypesAndCleanPaths) {
  struct Case {
    std::string_view in, ext;
  } cases[] = {{"a/b.js", ".js"}, {"a.b/c", ""}, {"x.tar.gz", ".gz"}, {"noext", ""}};
  for (const Case& c : cases) EXPECT_EQ(Extension(c.in), c.ext) << c.in;
  // The upper-case name shows that the extension is lowered before the table is searched.
  EXPECT_EQ(ContentType("x/FONT.WOFF2"), "font/woff2");
  EXPECT_EQ(ContentType("credits.xsl"), "text/xml; charset=utf-8");
  struct PathCase {
    std::string_view in, out;
  } paths[] = {{"/a//b", "/a/b"}, {"/a/./b/../c", "/a/c"}, {"/../x", "/x"}, {"", "/"}};
  for (const PathCase& c : paths) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace websitefs
