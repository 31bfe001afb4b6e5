-- Storage ("Are We Fast Yet?" suite): builds a tree of arrays seven levels deep, four
-- children a node and leaves of 1 to 10 empty slots drawn at random; the result is the
-- number of arrays made (5461). A Lua table cannot hold nil, so an empty slot is false;
-- the suite's `& 65535` is written `% 65536` (Lua 5.4 and LuaJIT alike).
local Random = {}
Random.__index = Random

function Random.new()
  return setmetatable({ seed = 74755 }, Random)
end

function Random:next()
  self.seed = (self.seed * 1309 + 13849) % 65536
  return self.seed
end

local function new_array(size)
  local array = {}
  for i = 1, size do
    array[i] = false
  end
  return array
end

local Storage = {}
Storage.__index = Storage

function Storage.new()
  return setmetatable({ count = 0 }, Storage)
end

function Storage:benchmark()
  local random = Random.new()
  self.count = 0
  self:build_tree_depth(7, random)
  return self.count
end

function Storage:build_tree_depth(depth, random)
  self.count = self.count + 1
  if depth == 1 then
    return new_array(random:next() % 10 + 1)
  end
  local array = new_array(4)
  for i = 1, 4 do
    array[i] = self:build_tree_depth(depth - 1, random)
  end
  return array
end

function Storage:verify_result(result)
  return result == 5461
end

local inner_iterations = 1000 -- awfy-size quick=20
local bench = Storage.new()
for _ = 1, inner_iterations do
  if not bench:verify_result(bench:benchmark()) then
    error("Storage: wrong result")
  end
end
print(string.format("Storage: %d iterations verified", inner_iterations))
