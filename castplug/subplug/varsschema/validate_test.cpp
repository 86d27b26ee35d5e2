/*
 * Checks ValidateVarsXml against a table of descriptions and against oversized texts built in
 * place, and feeds CollectVarsXmlError with libxml2 errors made by hand. Cases() supplies two
 * tests: one compares verdicts and messages, the other writes each text to a temporary file and
 * has the xmllint program judge it by the schema at VARS_SCHEMA_FILE. A new row must therefore
 * hold for both validators. The oversized texts are sized from the kMaxVarsXml constants where
 * they count elements or bytes, but the expected messages spell the numbers out, so changing a
 * bound means changing both.
 */
#include "castplug/subplug/varsschema/validate.h"

#include <gtest/gtest.h>
#include <libxml/xmlerror.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "castplug/subplug/vars/test_golden.h"
#include "castplug/subplug/varsschema/base_vars.h"

namespace castplug {
namespace {

using vars::testing::ReadTestFile;

// A valid row expects an empty message, so error only matters when valid is false.
struct Case {
  const char* name;
  std::string text;
  bool valid;
  const char* error;  // null: not compared
};

// Built anew on each call, golden files included. An invalid row with a null error still demands a
// message, only its wording is left open.
std::vector<Case> Cases() {
  return {
      {"empty", "", false, "vars.xml is empty"},
      {"extension with defines",
       "<extension><defines><define id='A' value='1'/></defines></extension>", true, nullptr},
      {"base", std::string(BaseVarsXml()), true, nullptr},
      {"ipsos", ReadTestFile("subplug_ipsos.xml"), true, nullptr},
      {"merged six", ReadTestFile("merged_six.golden.xml"), true, nullptr},
      {"unknown attribute", ReadTestFile("subplug_kantar.xml"), false,
       "Invalid attribute note for element var (/process/objects/object/vu/var)"},
      {"older root", "<Process title='x'><process/><options><a b='c'/></options></Process>", true,
       nullptr},
      {"bad scale mode",
       "<process title='x'><scales><scale id='s' mode='complex'/></scales></process>", false,
       "Element scale failed to validate content (/process/scales/scale)"},
      {"bad workspace id",
       "<process title='x'><objects><object id='o'><workspace id='main'/></object></objects>"
       "</process>",
       false,
       "Element workspace failed to validate attributes (/process/objects/object/workspace)"},
      {"bad identifier",
       "<process title='x'><defines><define id='a-b' value='1'/></defines></process>", false,
       "Element define failed to validate attributes (/process/defines/define)"},
      {"preset reference without title",
       "<process title='x'><preset><object id='o' object='o'/></preset></process>", false, nullptr},
      {"bad pos",
       "<process title='x'><settings><object id='o' object='o' pos='middle'/></settings></process>",
       false, nullptr},
      {"missing title", "<process/>", false, nullptr},
      {"not xml", "this is not xml", false, "vars.xml is not well-formed"},
      {"unclosed", "<process title='x'>", false, "vars.xml is not well-formed"},
  };
}

TEST(ValidateVarsXml, GoodAndBadDescriptions) {
  for (const Case& c : Cases()) {
    std::string error;
    EXPECT_EQ(ValidateVarsXml(c.text, error), c.valid) << c.name << ": " << error;
    if (c.valid) {
      EXPECT_EQ(error, "") << c.name;
    } else {
      EXPECT_FALSE(error.empty()) << c.name;
      // libxml2 ends its messages with a newline, so this holds only if ValidateVarsXml removes
      // it.
      EXPECT_EQ(error.find('\n'), std::string::npos) << c.name;
      if (c.error) {
        EXPECT_EQ(error, c.error) << c.name;
      }
    }
  }
}

// The schema as xmllint reads it gives the same verdicts.
TEST(ValidateVarsXml, AgreesWithXmllint) {
  if (std::system("command -v xmllint >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "xmllint is not installed (Debian libxml2-utils): cross-check skipped";
  }
  const std::string dir = ::testing::TempDir();
  for (const Case& c : Cases()) {
    // Leaves no document for xmllint to judge; the first test alone covers this row.
    if (c.text.empty()) continue;
    const std::string file = dir + "/vars_case.xml";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before xmllint opens it.
    std::ofstream(file, std::ios::binary) << c.text;
    const std::string cmd =
        "xmllint --noout --relaxng '" VARS_SCHEMA_FILE "' '" + file + "' >/dev/null 2>&1";
    // xmllint exits with zero only for a text that is well-formed and fits the schema, so both
    // kinds of bad row compare as false.
    EXPECT_EQ(std::system(cmd.c_str()) == 0, c.valid) << c.name;
    std::remove(file.c_str());
  }
}

TEST(ValidateVarsXml, RefusesDescriptionsOverTheBounds) {
  std::string error;
  std::string deep = "<process title='x'><options>";
  // With process and options around them the 70 elements reach depth 72, past the limit of 64.
  for (int i = 0; i < 70; ++i) deep += "<a>";
  for (int i = 0; i < 70; ++i) deep += "</a>";
  deep += "</options></process>";
  EXPECT_FALSE(ValidateVarsXml(deep, error));
  EXPECT_EQ(error, "vars.xml is refused: elements nested deeper than 64 levels");

  std::string wide = "<process title='x'><options>";
  // The <= adds one element more than the bound: 5001 here, 5003 with the two outer ones.
  for (size_t i = 0; i <= kMaxVarsXmlElements; ++i) wide += "<a/>";
  wide += "</options></process>";
  EXPECT_FALSE(ValidateVarsXml(wide, error));
  EXPECT_EQ(error, "vars.xml is refused: more than 5000 elements to validate");

  // Blanks alone are no XML either, so the expected message also shows that the size is judged
  // first.
  const std::string big(kMaxVarsXmlBytes + 1, ' ');
  EXPECT_FALSE(ValidateVarsXml(big, error));
  EXPECT_EQ(error, "vars.xml is refused: 524289 bytes, more than 524288 to validate");

  // Just under the element bound the validation runs (and ends).
  std::string many = "<process title='x'><statusbar>";
  // Gives 4990 led elements, 4992 with the two outer ones, against a bound of 5000.
  for (size_t i = 0; i + 10 < kMaxVarsXmlElements; ++i) many += "<led var='a'/>";
  many += "</statusbar></process>";
  EXPECT_TRUE(ValidateVarsXml(many, error)) << error;
}

TEST(CollectVarsXmlError, FirstErrorNamingANodeWins) {
  xmlNode* node = xmlNewNode(nullptr, reinterpret_cast<const xmlChar*>("scale"));
  xmlDoc* doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
  // The document now owns the node, so the one xmlFreeDoc at the end frees both.
  xmlDocSetRootElement(doc, node);
  char general[] = "general\n", first[] = "first node\n", second[] = "second node\n";
  xmlError without{};
  without.message = general;
  xmlError with{};
  with.message = first;
  with.node = node;
  xmlError later{};
  later.message = second;
  later.node = node;

  VarsXmlCollector c;
  // A null error must leave the collector as it was.
  CollectVarsXmlError(&c, nullptr);
  EXPECT_EQ(c.message, "");
  // A message without a node is kept for now, and gives way to the first one that names a node.
  CollectVarsXmlError(&c, &without);
  EXPECT_EQ(c.message, "general\n");
  EXPECT_FALSE(c.names_node);
  CollectVarsXmlError(&c, &without);
  CollectVarsXmlError(&c, &with);
  EXPECT_EQ(c.message, "first node\n");
  EXPECT_EQ(c.node_path, "/scale");
  EXPECT_TRUE(c.names_node);
  // Once a node is named, neither another node's error nor a general one may replace it.
  CollectVarsXmlError(&c, &later);
  CollectVarsXmlError(&c, &without);
  EXPECT_EQ(c.message, "first node\n");
  xmlFreeDoc(doc);
}

}  // namespace
}  // namespace castplug
