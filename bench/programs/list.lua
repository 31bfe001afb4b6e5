-- List ("Are We Fast Yet?" suite): builds linked lists of 15, 10 and 6 elements and runs
-- the recursive tail function (Takeuchi's on lists) over them; the result is the length
-- of the list it returns (10).
local Element = {}
Element.__index = Element

function Element.new(v, next)
  return setmetatable({ val = v, next = next }, Element)
end

function Element:length()
  if self.next == nil then
    return 1
  end
  return 1 + self.next:length()
end

local List = {}
List.__index = List

function List.new()
  return setmetatable({}, List)
end

function List:benchmark()
  local result = self:tail(self:make_list(15), self:make_list(10), self:make_list(6))
  return result:length()
end

function List:make_list(length)
  if length == 0 then
    return nil
  end
  return Element.new(length, self:make_list(length - 1))
end

function List:is_shorter_than(x, y)
  local x_tail, y_tail = x, y
  while y_tail ~= nil do
    if x_tail == nil then
      return true
    end
    x_tail = x_tail.next
    y_tail = y_tail.next
  end
  return false
end

function List:tail(x, y, z)
  if self:is_shorter_than(y, x) then
    return self:tail(self:tail(x.next, y, z), self:tail(y.next, z, x), self:tail(z.next, x, y))
  end
  return z
end

function List:verify_result(result)
  return result == 10
end

local inner_iterations = 1500 -- awfy-size quick=20
local bench = List.new()
for _ = 1, inner_iterations do
  if not bench:verify_result(bench:benchmark()) then
    error("List: wrong result")
  end
end
print(string.format("List: %d iterations verified", inner_iterations))
