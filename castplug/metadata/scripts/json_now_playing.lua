-- A JSON now-playing feed, one object per update:
--   {"now": {"artist": "...", "title": "...", "album": "...", "duration": 225},
--    "next": {"artist": "...", "title": "..."}, "ad": false}
-- An update with "ad": true sends nothing. Titles are also given in plain ASCII for
-- receivers that show no other characters.
UseJsonParser()

local function text(v)
  if type(v) == "string" then return v end
  if type(v) == "number" then return tostring(v) end
  return nil
end

function OnJSONParsed(update)
  if type(update) ~= "table" or update.ad == true then
    DoNotSendMeta()
    return
  end
  local now = update.now
  if type(now) ~= "table" then
    LogWarning("JSON update without \"now\" ignored")
    DoNotSendMeta()
    return
  end
  for _, key in ipairs({ "artist", "title", "album", "duration" }) do
    local value = text(now[key])
    if value then meta:Set(key, value) end
  end
  if text(now.title) then
    meta:Set("title_ascii", ToAscii(text(now.title)))
  end
  local nxt = update.next
  if type(nxt) == "table" and (text(nxt.artist) or text(nxt.title)) then
    local n = meta:Set("next_song")
    if text(nxt.artist) then n:Set("artist", text(nxt.artist)) end
    if text(nxt.title) then n:Set("title", text(nxt.title)) end
  end
  SendMetaNow()
end
