-- Reads the same 1 MB text file again and again (a plain read, no checks).
local function read(path)
  local f = assert(io.open(path, "rb"))
  local text = f:read("a")
  f:close()
  return text
end

local first = read("airlock_1mb.txt")
local same = 0
local i = 0
while i < 200 do
  local text = read("airlock_1mb.txt")
  if text == first then same = same + 1 end
  i = i + 1
end
print(same)
