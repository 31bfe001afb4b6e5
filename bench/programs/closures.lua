local k = 3
local scale = function(x) return x * k + 1 end
local total = 0
local i = 0
while i < 30000000 do
  total = total + scale(i)
  i = i + 1
end
print(math.floor(total))
