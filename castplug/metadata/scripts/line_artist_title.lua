-- Now-playing lines "Artist - Title", one per line, as automation systems send them over TCP
-- or write them to a file. Each line becomes one document; a line without " - " is taken
-- as the title alone. Empty lines are ignored.
UseLineParser()

local function trim(s)
  return (s:gsub("^%s+", ""):gsub("%s+$", ""))
end

function OnLineReceived(line)
  line = trim(line)
  if line == "" then
    return
  end
  local artist, title = line:match("^(.-)%s+%-%s+(.+)$")
  if artist and artist ~= "" then
    meta:Set("artist", artist)
    meta:Set("title", title)
  else
    meta:Set("title", line)
  end
  SendMetaNow()
end
