-- Makes a closure every round (capturing the round's counter) and calls it once.
local total = 0
local i = 0
while i < 10000000 do
  local add = function(x) return x + i end
  total = total + add(1)
  i = i + 1
end
print(total)
