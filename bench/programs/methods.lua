local Counter = {}
Counter.__index = Counter

function Counter.new()
  return setmetatable({ count = 0, step = 1 }, Counter)
end

function Counter:add(n)
  self.count = self.count + n * self.step
  return self.count
end

local c = Counter.new()
local i = 0
while i < 16000000 do
  c:add(i)
  i = i + 1
end
print(math.floor(c.count))
