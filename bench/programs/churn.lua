-- Allocation churn: a small table standing for the capsule and a three-element list
-- holding it each round; neither outlives the round.
local total = 0
local i = 0
while i < 5000000 do
  local p = { x = i, y = 1 }
  local pair = { p, i, 2 }
  total = total + pair[2] + pair[1].y
  i = i + 1
end
print(math.floor(total))
