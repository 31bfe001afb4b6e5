-- Formats 1,000,000 timestamps as ISO-8601 text (os.date in UTC) and parses each back
-- (a pattern and the civil-date arithmetic: Lua has no UTC parser); prints the sum of the
-- parsed timestamps and the last text.
-- math.floor rather than //, so that LuaJIT runs it too.
local floor = math.floor

local function days_from_civil(y, m, d)
  if m <= 2 then y = y - 1 end
  local era = floor(y / 400)
  local yoe = y - era * 400
  local mp = m > 2 and m - 3 or m + 9
  local doy = floor((153 * mp + 2) / 5) + d - 1
  local doe = 365 * yoe + floor(yoe / 4) - floor(yoe / 100) + doy
  return era * 146097 + doe - 719468
end

local total = 0
local text = ""
for i = 0, 999999 do
  text = os.date("!%Y-%m-%dT%H:%M:%S", 1000000000 + i * 7919)
  local y, mo, d, h, mi, s = text:match("^(%d+)-(%d+)-(%d+)T(%d+):(%d+):(%d+)$")
  total = total + days_from_civil(tonumber(y), tonumber(mo), tonumber(d)) * 86400 +
    tonumber(h) * 3600 + tonumber(mi) * 60 + tonumber(s)
end
print(string.format("%d", total))
print(text)
