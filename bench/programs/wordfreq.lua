-- Counts the words of a 20 MB text (a plain read, no checks) in a table, then prints the
-- ten most frequent as "word count", ties in word order.
local f = assert(io.open("wordfreq_20mb.txt", "rb"))
local text = f:read("a")
f:close()

local counts = {}
for w in text:gmatch("%S+") do
  counts[w] = (counts[w] or 0) + 1
end

-- table.sort is not stable, so the tie-break on the word is part of the order itself.
local words = {}
for w in pairs(counts) do words[#words + 1] = w end
table.sort(words, function(a, b)
  local ca, cb = counts[a], counts[b]
  if ca ~= cb then return ca > cb end
  return a < b
end)
for k = 1, 10 do
  print(words[k] .. " " .. counts[words[k]])
end
