-- Permute ("Are We Fast Yet?" suite): visits every permutation of six elements by
-- recursive swapping, counting the calls (8660).
local Permute = {}
Permute.__index = Permute

function Permute.new()
  return setmetatable({ count = 0, v = nil }, Permute)
end

function Permute:benchmark()
  self.count = 0
  self.v = { 0, 0, 0, 0, 0, 0 }
  self:permute(6)
  return self.count
end

function Permute:permute(n)
  self.count = self.count + 1
  if n ~= 0 then
    local n1 = n - 1
    self:permute(n1)
    for i = n1, 0, -1 do
      self:swap(n1, i)
      self:permute(n1)
      self:swap(n1, i)
    end
  end
end

-- Positions count from 0 as in the other twins; Lua's tables count from 1.
function Permute:swap(i, j)
  local v = self.v
  local tmp = v[i + 1]
  v[i + 1] = v[j + 1]
  v[j + 1] = tmp
end

function Permute:verify_result(result)
  return result == 8660
end

local inner_iterations = 1000 -- awfy-size quick=20
local bench = Permute.new()
for _ = 1, inner_iterations do
  if not bench:verify_result(bench:benchmark()) then
    error("Permute: wrong result")
  end
end
print(string.format("Permute: %d iterations verified", inner_iterations))
