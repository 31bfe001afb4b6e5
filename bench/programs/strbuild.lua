-- Builds a 10 MB text from 1,000,000 ten-digit pieces (a counter as text) with
-- table.concat; prints its length and its last piece.
local pieces = {}
local i = 0
while i < 1000000 do
  pieces[#pieces + 1] = tostring(1000000000 + i)
  i = i + 1
end
local text = table.concat(pieces)
local n = #text
print(n)
print(text:sub(n - 9, n))
