-- Appends 10 million numbers to a table one at a time, then sums them by index: the
-- table's growth and its indexed reads.
local t = {}
local i = 0
while i < 10000000 do
  t[#t + 1] = i
  i = i + 1
end
local total = 0
local n = #t
i = 1
while i <= n do
  total = total + t[i]
  i = i + 1
end
print(total)
