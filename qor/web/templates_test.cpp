/*
 * Checks how product data becomes page data, how that data is rendered with escaping for HTML and
 * for script, and which status an answer gets. Site() unpacks the embedded fixture site and Data()
 * builds the data of a local or a web server; the rendering tests load a TemplateSet from the
 * first and render it with the second. The string and dict helpers are tested on their own. The
 * expected texts depend on the fixture site and on the values in FakeProduct, so a change there
 * must be matched here.
 */
#include "qor/web/templates.h"

#include <gtest/gtest.h>

#include "qor/web/test_fakes.h"
#include "tools/plog/log.h"

WEBSITEFS_EMBEDDED(websitefs_fixture_site_zip);

namespace qor {
namespace {

// Unpacked on the first call and shared by the tests that follow, hence const: a test that changes
// files works on a copy. A failed unpacking is reported only in the test that makes the first
// call.
const websitefs::FileSystem& Site() {
  static const websitefs::FileSystem fs = [] {
    websitefs::FileSystem f;
    EXPECT_TRUE(websitefs::Raw_Zip_to_fs(
        websitefs::EmbeddedBytes(websitefs_fixture_site_zip, websitefs_fixture_site_zip_end), f));
    return f;
  }();
  return fs;
}

// The inputs are chosen so that each conversion shows: a line break and markup characters in the
// title, unsorted names in mixed case, one plug-in with the prefix. The addresses are passed for
// both servers, so an empty list can only come from BuildDataProvider.
DataProvider Data(bool web) {
  testing::FakeProduct product;
  return BuildDataProvider(product, "KELMOR R7.ZQ - Corvane\nDesk <&>", "round_dark", web,
                           {"192.168.1.2", "fe80::1"},
                           {{"vextor.zq", "1.0"}, {"R7.zq", "2.0"}, {"Alpha", "0.1"}},
                           {{"KELMOR Wavetag.ZQ", "3"}, {"Tarvel.ZQ", "4"}});
}

TEST(Templates, DataProviderOfBothServers) {
  const DataProvider local = Data(false);
  // Title stays unescaped because rendering escapes it; TitleAbout is already HTML and keeps its
  // line break.
  EXPECT_EQ(local.Title, "KELMOR R7.ZQ - Corvane Desk <&>");
  EXPECT_EQ(local.TitleAbout, "KELMOR R7.ZQ<br>Corvane\nDesk &lt;&amp;&gt;");
  EXPECT_EQ(local.Product, "R7.ZQ");
  EXPECT_FALSE(local.IsWeb);
  EXPECT_EQ(local.IPAddr, (std::vector<std::string>{"192.168.1.2", "fe80::1"}));
  ASSERT_EQ(local.Processes.size(), 3u);
  EXPECT_EQ(local.Processes[0].Name, "ALPHA");
  EXPECT_EQ(local.Processes[1].Name, "R7.ZQ");
  EXPECT_EQ(local.Processes[2].Name, "VEXTOR.ZQ");
  ASSERT_EQ(local.Plugins.size(), 2u);
  // The prefix goes before the sort: "KELMOR Wavetag.ZQ" would come ahead of "Tarvel.ZQ", but
  // "Wavetag.ZQ" comes after it.
  EXPECT_EQ(local.Plugins[0].Name, "Tarvel.ZQ");
  EXPECT_EQ(local.Plugins[1].Name, "Wavetag.ZQ");
  const DataProvider remote = Data(true);
  EXPECT_TRUE(remote.IsWeb);
  EXPECT_TRUE(remote.IPAddr.empty());
}

TEST(Templates, RendersBlocksWithEscapingByContext) {
  auto set = TemplateSet::Load(Site());
  ASSERT_TRUE(set);
  auto page = set->Render("index.html", Data(false), false);
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_NE(page->find("<title>KELMOR R7.ZQ - Corvane Desk &lt;&amp;&gt;</title>"),
            std::string::npos);
  // Script values are JavaScript literals that can not close the script element.
  EXPECT_NE(
      page->find(
          R"(const JSONVars = "{\n\t\"processorname\": null,\n\t\"x\": \"\u003c/script\u003e\u003cb\u003e\"\n}";)"),
      std::string::npos)
      << *page;
  // FakeProduct puts this very text into its JSONVars, so one unescaped use anywhere in the page
  // would be found.
  EXPECT_EQ(page->find("</script><b>"), std::string::npos);
  EXPECT_NE(page->find(R"(const aIPAddr = ["192.168.1.2","fe80::1"];)"), std::string::npos);
  EXPECT_NE(page->find(R"(<p id="variant">window</p>)"), std::string::npos);
  EXPECT_NE(page->find("document.ErrorDevice = function () { <!----> };"), std::string::npos);
  EXPECT_NE(page->find("<li>R7.ZQ 2.0</li>"), std::string::npos);
  EXPECT_NE(page->find(R"(data-variable="vu.agc.vu.pk" data-title="Wide AGC" data-min="-30")"),
            std::string::npos);
  EXPECT_NE(page->find(R"(const INITIAL_THEME = "round_dark";)"), std::string::npos);

  auto web = set->Render("index.html", Data(true), true);
  ASSERT_TRUE(web);
  // The web page must lack the name altogether; an empty address list would not be enough.
  EXPECT_EQ(web->find("aIPAddr"), std::string::npos);
  EXPECT_EQ(web->find("ErrorDevice"), std::string::npos);
  EXPECT_NE(web->find(R"(<p id="variant">network</p>)"), std::string::npos);
  EXPECT_NE(web->find(R"(data-isweb="true" data-login-required="true")"), std::string::npos);
  EXPECT_FALSE(set->Render("missing.html", Data(true), false));
}

TEST(Templates, DoHtmlOptions) {
  auto set = TemplateSet::Load(Site());
  ASSERT_TRUE(set);
  const DataProvider data = Data(false);
  // `page` tells whether the body must hold the rendered title; a failed answer must not contain
  // it.
  struct Case {
    std::vector<HtmlOption> options;
    int status;
    bool page;
  } cases[] = {
      {{}, 200, true},
      {{404}, 404, true},
      {{201, std::string("index.html")}, 201, true},
      {{std::string("index.html")}, 200, true},
      {{std::string("missing.html")}, 500, false},
      {{200, 404}, 500, false},
      {{200, std::string("index.html"), 404}, 500, false},
  };
  for (const Case& c : cases) {
    // Only the number of options is traced, so the three cases with a single option look alike in
    // a failure message.
    SCOPED_TRACE(c.options.size());
    const HtmlAnswer a = doHTML(*set, "index.html", data, false, c.options);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body.find("<title>KELMOR R7.ZQ - Corvane Desk &lt;&amp;&gt;</title>") !=
                  std::string::npos,
              c.page);
  }
  plog::Init(2);
  ::testing::internal::CaptureStderr();
  (void)doHTML(*set, "index.html", data, false, {200, 404});
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "ERROR doHTML: http code must be first argument"),
            std::string::npos);

  // This style starts the test program anew for each death test instead of continuing in a forked
  // copy, which matters once other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Without a status the name belongs at index 0; the second name is found at index 1.
  EXPECT_EXIT(doHTML(*set, "index.html", data, false,
                     {std::string("index.html"), std::string("index.html")}),
              ::testing::ExitedWithCode(1), "n=1 wait=0");
  // After a status the name belongs at index 1; the second name is found at index 2.
  EXPECT_EXIT(doHTML(*set, "index.html", data, false,
                     {200, std::string("index.html"), std::string("index.html")}),
              ::testing::ExitedWithCode(1), "n=2 wait=1");
}

TEST(Templates, ProductBlocksCanBeRedefined) {
  // A copy, so that the files put in below do not reach the other tests through Site().
  websitefs::FileSystem fs = Site();
  // The file name without ".html" must equal one of the names in kProcBlocks to replace that
  // block.
  fs.Put("templates/process/procasioreset.html", {"alert('reset');", 0777});
  auto set = TemplateSet::Load(fs);
  ASSERT_TRUE(set);
  auto page = set->Render("index.html", Data(false), false);
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("document.AsioReset = function () { alert('reset'); };"), std::string::npos);

  // Nothing renders this template: Load alone must fail, since it parses every file.
  fs.Put("templates/broken.html", {"{{#open}} never closed", 0777});
  EXPECT_FALSE(TemplateSet::Load(fs));
}

TEST(Templates, JsStringTable) {
  // `out` includes the surrounding quotes, because JsString returns a complete literal.
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"</script>", R"("\u003c/script\u003e")"},
      {"it's & more", R"("it\u0027s \u0026 more")"},
      {"line\nbreak\x01", R"("line\nbreak\u0001")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
  };
  for (const Case& c : cases) EXPECT_EQ(JsString(c.in), c.out) << c.in;
  // The quotes of the JSON stay as they are, and the escapes inside its strings decode to the same
  // value.
  EXPECT_EQ(ScriptSafeJson(R"({"a":"</x>"})"), R"({"a":"\u003c/x\u003e"})");
}

TEST(Templates, Dict) {
  auto three = dict({std::string("a"), int64_t{1}, std::string("b")});
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().Message(), "invalid dict call");
  auto number_key = dict({int64_t{1}, std::string("x")});
  ASSERT_FALSE(number_key);
  EXPECT_EQ(number_key.error().Message(), "dict keys must be strings");
  // A repeated key is no error: the later value wins, so 1 is replaced by true and one entry
  // remains.
  auto ok = dict({std::string("a"), int64_t{1}, std::string("a"), true});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 1u);
  EXPECT_EQ(std::get<bool>(ok->at("a")), true);
}

}  // namespace
}  // namespace qor
