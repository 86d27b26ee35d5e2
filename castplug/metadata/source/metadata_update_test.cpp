// The outgoing metadata document built from the values, the advertising-break flag of the
// stages' metadata update and the status filling.
#include <gtest/gtest.h>

#include "castplug/metadata/source/metadata_source.h"
#include "castplug/metadata/source/source_test_support.h"
#include "castplug/subplug/subplug_test_support.h"

namespace castplug::metadata {
namespace {

using testing::TestOwner;

struct DocumentCase {
  const char* name;
  MetadataChanges changes;
  std::string document;  // the outgoing document, empty for none
};

TEST(OutgoingDocumentTest, BuiltFromTheDocumentKeys) {
  // The compact_song element is made from the artist and title keys: "Band" and "Song" give "Band
  // - Song", and either one alone gives just itself. An empty title gives none, and so does a
  // title found only in the parsed text, as in the broken xml case. A key set beside xml_metadata
  // replaces the element of the same name, so title B takes the place of A while album L stays.
  const std::vector<DocumentCase> cases = {
      {"title and artist",
       {{"title", "Song"}, {"artist", "Band"}},
       "<metadata><title>Song</title><artist>Band</artist><compact_song>Band - "
       "Song</compact_song></metadata>"},
      {"title only",
       {{"title", "Song"}},
       "<metadata><title>Song</title><compact_song>Song</compact_song></metadata>"},
      {"artist only",
       {{"artist", "Band"}},
       "<metadata><artist>Band</artist><compact_song>Band</compact_song></metadata>"},
      {"empty title", {{"title", ""}}, "<metadata><title></title></metadata>"},
      {"compact song wins",
       {{"title", "T"}, {"artist", "A"}, {"compact_song", "X"}},
       "<metadata><title>T</title><artist>A</artist><compact_song>X</compact_song></metadata>"},
      {"empty compact song",
       {{"compact_song", ""}},
       "<metadata><compact_song></compact_song></metadata>"},
      {"xml title replaced",
       {{"xml_metadata", "<metadata><title>A</title><album>L</album></metadata>"}, {"title", "B"}},
       "<metadata><title>B</title><album>L</album><compact_song>B</compact_song></metadata>"},
      {"xml alone keeps its elements",
       {{"xml_metadata",
         "<?xml version=\"1.0\"?><!-- c --><metadata><compact_song>C</compact_song>"
         "<x a=\"1\">  </x></metadata>"}},
       "<?xml version=\"1.0\"?><metadata><compact_song>C</compact_song><x "
       "a=\"1\"/></metadata>"},
      {"xml without metadata element",
       {{"xml_metadata", "<song>s</song>"}},
       "<song>s</song><metadata/>"},
      {"broken xml keeps what was read",
       {{"xml_metadata", "<metadata><title>A</title><artist>"}},
       "<metadata><title>A</title><artist/></metadata>"},
  };
  for (const DocumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestOwner owner;
    MetadataSource source(&owner, &owner.settings, &owner.status);
    owner.values.SetMany(c.changes);
    EXPECT_TRUE(source.UpdateMetadata(owner.values));
    EXPECT_EQ(DocumentToText(source.document()), c.document);
    // Empty because the update looked up each key of the case, which marks its entry taken; a key
    // it passed over would still be listed as pending.
    EXPECT_TRUE(owner.values.ListVariableNames().empty());
  }
}

TEST(OutgoingDocumentTest, ParseErrorIsLoggedAndTheDocumentPublished) {
  castplug::testing::StartLogCapture();
  TestOwner owner;
  MetadataSource source(&owner, &owner.settings, &owner.status);
  // The metadata element is never closed. What was read up to the end is kept, so the update still
  // returns true and publishes the title, and the error goes to the log once.
  owner.values.Set("xml_metadata", "<metadata><title>A</title>");
  EXPECT_TRUE(source.UpdateMetadata(owner.values));
  EXPECT_EQ(castplug::testing::LogCount("3 Metadata xml_metadata parse error: "), 1u);
  EXPECT_EQ(DocumentToText(source.document()), "<metadata><title>A</title></metadata>");
}

TEST(OutgoingDocumentTest, NoDocumentKeyLeavesEverythingAsItWas) {
  castplug::testing::StartLogCapture();
  TestOwner owner;
  MetadataSource source(&owner, &owner.settings, &owner.status);
  EXPECT_FALSE(source.UpdateMetadata(owner.values));
  EXPECT_EQ(castplug::testing::LogCount("3 Metadata update with no data"), 1u);

  // The update does not look up album, so the entry stays pending, the update counts as having
  // nothing to build from, and the document stays null.
  owner.values.Set("album", "L");
  EXPECT_FALSE(source.UpdateMetadata(owner.values));
  EXPECT_EQ(source.document(), nullptr);
  EXPECT_EQ(owner.values.ListVariableNames(), std::vector<std::string>{"album"});
}

TEST(OutgoingDocumentTest, RemovingTheOnlyKeyPublishesNone) {
  TestOwner owner;
  MetadataSource source(&owner, &owner.settings, &owner.status);
  owner.values.Set("title", "Song");
  ASSERT_TRUE(source.UpdateMetadata(owner.values));
  const MetadataDocument first = source.document();
  ASSERT_NE(first, nullptr);
  // The removal leaves a pending deleted entry, so the next update has a change to act on. Its
  // lookup erases the entry and no text is left to build from. Publishing none is still a result,
  // so the update returns true, unlike an update without any document key.
  owner.values.Remove("title");
  EXPECT_TRUE(source.UpdateMetadata(owner.values));
  EXPECT_EQ(source.document(), nullptr);
  // A holder of the earlier document still reads it.
  EXPECT_EQ(DocumentToText(first),
            "<metadata><title>Song</title><compact_song>Song</compact_song></metadata>");
}

TEST(OutgoingDocumentTest, SameValueTwiceRepublishes) {
  TestOwner owner;
  MetadataSource source(&owner, &owner.settings, &owner.status);
  owner.values.Set("title", "Song");
  ASSERT_TRUE(source.UpdateMetadata(owner.values));
  const MetadataDocument first = source.document();
  // Setting an equal text makes the taken entry pending again, as values are not compared. The
  // update therefore builds a second document, a different pointer with the same text.
  owner.values.Set("title", "Song");
  ASSERT_TRUE(source.UpdateMetadata(owner.values));
  EXPECT_NE(source.document(), first);
  EXPECT_EQ(DocumentToText(source.document()), DocumentToText(first));
}

// One step of a running sequence. The steps share an owner and a source, so each starts from the
// entries and the flag the earlier ones left, and their order matters.
struct AdBreakStep {
  MetadataChanges changes;
  bool handed;  // a document (or none) was handed to the outputs
  bool adbreak;
};

TEST(AdBreakTest, FlagFollowsTheKeyAndTheDocument) {
  TestOwner owner;
  MetadataSource source(&owner, &owner.settings, &owner.status);
  // Here "true" and "1" turn the flag on, while "TRUE", "no", "off" and an empty element turn it
  // off. A step with only the adbreak key changes the flag without handing over a document.
  const std::vector<AdBreakStep> steps = {
      {{{"adbreak", "true"}}, false, true},
      {{{"adbreak", "TRUE"}}, false, false},  // case-sensitive
      {{{"adbreak", "1"}}, false, true},
      {{{"adbreak", std::nullopt}}, false, true},  // a removal leaves it
      {{{"adbreak", "no"}, {"title", "Song"}}, true, false},
      {{{"xml_metadata", "<metadata><adbreak>1</adbreak></metadata>"}}, true, true},
      {{{"xml_metadata", "<metadata><adbreak>off</adbreak></metadata>"}}, true, false},
      {{{"xml_metadata", "<metadata><adbreak></adbreak></metadata>"}}, true, false},
      {{{"adbreak", "true"}, {"title", "Other"}}, true, true},  // the document's flag is
                                                                // read only with xml_metadata
      {{{"album", "x"}}, true, true},  // no document key: none published, the old one handed
  };
  // Carried from step to step, since an update with nothing to say about the break leaves the
  // optional empty and the earlier answer must stand: after "1", the removal step keeps it true.
  bool adbreak = false;
  int index = 0;
  for (const AdBreakStep& step : steps) {
    SCOPED_TRACE(index++);
    owner.values.SetMany(step.changes);
    std::optional<bool> flag;
    const auto handed = RunStagesMetadataUpdate(owner.values, source, flag);
    if (flag) adbreak = *flag;
    EXPECT_EQ(handed.has_value(), step.handed);
    EXPECT_EQ(adbreak, step.adbreak);
    owner.values.Find("album");
  }
  EXPECT_EQ(source.IsAdBreak(), AdBreakAnswer{});  // the last document's element is empty
}

TEST(MetadataStatusTest, ShowFlagsByModeAndErrorPrecedence) {
  TestOwner owner;
  MetadataSource source(&owner, &owner.settings, &owner.status);
  struct ModeCase {
    int32_t metamode;
    bool path, port, poll, user;
  };
  // Each mode shows its own input fields: 0 the port, 1 the path and the user, 2 the path, the
  // poll field and the user.
  for (const ModeCase& c :
       {ModeCase{0, false, true, false, false}, ModeCase{1, true, false, false, true},
        ModeCase{2, true, false, true, true}}) {
    MetadataSettings settings;
    settings.metamode = c.metamode;
    source.FillStatus(settings);
    EXPECT_TRUE(owner.status.show);
    EXPECT_TRUE(owner.status.show_title);
    EXPECT_EQ(owner.status.show_path, c.path);
    EXPECT_EQ(owner.status.show_port, c.port);
    EXPECT_EQ(owner.status.show_poll, c.poll);
    EXPECT_EQ(owner.status.show_user, c.user);
    EXPECT_FALSE(owner.status.error);
  }

  // On with a script that does not compile: the first run marks the engine in error.
  owner.options.Set("Metadata_no_auto_path", "yes");
  source.Start(std::make_shared<testing::ManualIo>());
  owner.settings.on = true;
  owner.settings.metamode = 99;  // no input: the test makes the events
  owner.settings.script = "this is not lua";
  MetadataSettings applied;
  // Configuring does not run the script, so its compile failure is not known yet and the status
  // carries "not configured" from the source.
  source.ConfigureSource(applied, true);
  source.FillStatus(owner.settings);
  EXPECT_EQ(owner.status.source_error, "not configured");
  EXPECT_EQ(owner.status.error_string, "not configured");
  source.OnInput(InputEvent::Start, "run");
  source.FillStatus(owner.settings);
  EXPECT_EQ(owner.status.status, kMetadataError);
  EXPECT_TRUE(owner.status.error);
  EXPECT_FALSE(owner.status.script_error.empty());
  EXPECT_EQ(owner.status.error_string, owner.status.script_error);

  source.OnInputError("Bad listening port");  // the source's error comes first
  source.FillStatus(owner.settings);
  EXPECT_EQ(owner.status.error_string, "Bad listening port");

  // A title is shown only without an error.
  owner.values.Set("title", "Song");
  // The title entry is present, but the listening port error still stands, so the status holds the
  // title back.
  source.UpdateMetadata(owner.values);
  source.FillStatus(owner.settings);
  EXPECT_FALSE(owner.status.has_title);

  // Switched off: Off, no error, the title shown no more.
  source.ConfigureSource(applied, false);
  // The test leaves owner.settings.on true; the false given to ConfigureSource is what switches
  // the source off. Errors of source and script are then no longer reported, and the title stays
  // hidden though its entry was never removed.
  source.FillStatus(owner.settings);
  EXPECT_EQ(owner.status.status, kMetadataOff);
  EXPECT_FALSE(owner.status.error);
  EXPECT_EQ(owner.status.script_error, "");
  EXPECT_FALSE(owner.status.has_title);
  source.Stop();
}

TEST(MetadataStatusTest, NoUiShowsHostMetadataAsAutomatic) {
  TestOwner owner;
  owner.options.Set("Metadata_no_ui", "yes");
  auto io = std::make_shared<testing::ManualIo>();
  MetadataSource source(&owner, &owner.settings, &owner.status);
  source.Start(io);
  source.FillStatus(owner.settings);
  EXPECT_FALSE(owner.status.show);
  EXPECT_FALSE(owner.status.show_title);
  EXPECT_EQ(owner.status.status, kMetadataOff);

  owner.values.Set("title", "Song");
  owner.values.Set("artist", "Band");
  // Values from the host, with no source configured, are enough to turn the status to automatic
  // and make the title visible. The text shown is the compact form, "Band - Song", not the title
  // key alone.
  source.UpdateMetadata(owner.values);
  source.FillStatus(owner.settings);
  EXPECT_TRUE(source.host_metadata());
  EXPECT_EQ(owner.status.status, kMetadataAutomatic);
  EXPECT_TRUE(owner.status.show_title);
  EXPECT_TRUE(owner.status.has_title);
  EXPECT_EQ(owner.status.title, "Band - Song");

  // With no UI, configuration never starts an input.
  owner.settings.on = true;
  owner.settings.script = "UseLineParser()";
  MetadataSettings applied;
  // Settings that are on and carry a script are passed over here: no timer is made and the engine
  // keeps the NoScript status.
  source.ConfigureSource(applied, true);
  EXPECT_EQ(io->TimersMade(), 0u);
  EXPECT_EQ(source.engine().status(), ScriptStatus::NoScript);
  source.Stop();
}

}  // namespace
}  // namespace castplug::metadata
