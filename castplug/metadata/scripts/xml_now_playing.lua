-- A now-playing XML feed:
--   <NowPlaying station="...">
--     <Event type="song|commercial|jingle">
--       <Artist/><Title/><Album/><Duration/>
--     </Event>
--     <Next><Artist/><Title/></Next>
--   </NowPlaying>
-- Songs are sent with their album and duration and the next song; commercials and jingles
-- send nothing, so the stream keeps the last song.
UseXmlParser()

local fields = { Artist = "artist", Title = "title", Album = "album", Duration = "duration" }
local current, next_song, event_type, in_next, field

function OnConnect(name)
  LogInfo("now-playing feed from ", name)
end

function OnElementStart(name, attributes)
  if name == "NowPlaying" then
    current, next_song, event_type, in_next = {}, {}, nil, false
  elseif name == "Event" then
    event_type = attributes.type or "song"
  elseif name == "Next" then
    in_next = true
  end
  field = fields[name]
end

function OnText(text)
  if field then
    local target = in_next and next_song or current
    target[field] = (target[field] or "") .. text
  end
end

function OnElementEnd(name)
  if name == "Next" then
    in_next = false
  end
  field = nil
end

function OnXMLParsed()
  if event_type ~= "song" then
    DoNotSendMeta()
    return
  end
  local station = XPath("/NowPlaying/@station")
  if station ~= "" then
    meta:Set("station", station)
  end
  for _, key in ipairs({ "artist", "title", "album", "duration" }) do
    if current[key] then
      meta:Set(key, current[key])
    end
  end
  if next_song.artist or next_song.title then
    local n = meta:Set("next_song")
    if next_song.artist then n:Set("artist", next_song.artist) end
    if next_song.title then n:Set("title", next_song.title) end
  end
  SendMetaNow()
end
