// luameta serving TCP clients on loopback: documents split over several sends, and a broken
// one, with the script that ships for now-playing XML feeds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "castplug/metadata/script/luameta_process.h"

namespace {

using castplug::testing::ConnectLoopback;
using castplug::testing::LuametaProcess;
using castplug::testing::SendAll;

TEST(Luameta, ServesTcpClientsOnLoopback) {
  // Port 0 lets the system choose a free port, which the first output line reports. After two
  // connections the program must exit by itself, since Wait blocks until it does.
  LuametaProcess luameta(
      LUAMETA, {EXAMPLE_SCRIPTS "/xml_now_playing.lua", "--port", "0", "--connections", "2"});
  const std::string listening = luameta.ReadLine();
  const std::string prefix = "listening on 127.0.0.1:";
  // Stops the test here, because std::stoi throws on text without a number.
  ASSERT_TRUE(listening.starts_with(prefix)) << listening;
  const int port = std::stoi(listening.substr(prefix.size()));

  int client = ConnectLoopback(port);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // The script logs the client's own port, which can be asked for only while the socket is open.
  getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
  // The cuts fall inside the words Band and Song; TCP may still join the sends.
  SendAll(client, "<NowPlaying><Event type=\"song\"><Artist>Ba");
  SendAll(client, "nd</Artist><Title>So");
  SendAll(client, "ng</Title></Event></NowPlaying>\r\n");
  close(client);
  client = ConnectLoopback(port);
  SendAll(client, "<NowPlaying><Event>");  // never completed
  close(client);

  const std::vector<std::string> lines = luameta.ReadRest();
  EXPECT_EQ(luameta.Wait(), 0);
  // The feed has no compact_song: SendMetadata adds it from artist and title.
  const std::vector<std::string> expected = {
      "log INFO: now-playing feed from 127.0.0.1:" + std::to_string(ntohs(local.sin_port)),
      "log VERB5: LUA: Send metadata now",
      "document: <?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata><artist>Band</artist>"
      "<title>Song</title><compact_song>Band - Song</compact_song></metadata>",
  };
  // Guards the iterator range and indexes below; the exact count comes last.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), expected);
  EXPECT_TRUE(lines[3].starts_with("log INFO: now-playing feed from 127.0.0.1:")) << lines[3];
  EXPECT_TRUE(lines[4].starts_with("log ERROR: Metadata parser: XML parsing failed: ")) << lines[4];
  EXPECT_EQ(lines.size(), 5u);
}

}  // namespace
