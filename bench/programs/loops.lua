-- While loops, as the Vantorel program has only `orbit` (a while loop).
local total = 0.0
local i = 0
while i < 60000 do
  local j = 0
  while j < 1000 do
    total = total + i * 0.5 + j / 4
    j = j + 1
  end
  i = i + 1
end
print(math.floor(total))
