-- Queens ("Are We Fast Yet?" suite): places eight queens on a chess board by
-- backtracking, ten times a benchmark; the result is whether every search succeeded.
-- Positions count from 0 as in the other twins (Lua's tables from 1: hence the + 1).
local function filled(size, value)
  local list = {}
  for i = 1, size do
    list[i] = value
  end
  return list
end

local Queens = {}
Queens.__index = Queens

function Queens.new()
  return setmetatable({}, Queens)
end

function Queens:benchmark()
  local result = true
  for _ = 1, 10 do
    result = self:queens() and result
  end
  return result
end

function Queens:queens()
  self.free_rows = filled(8, true)
  self.free_maxs = filled(16, true)
  self.free_mins = filled(16, true)
  self.queen_rows = filled(8, -1)
  return self:place_queen(0)
end

function Queens:place_queen(c)
  for r = 0, 7 do
    if self:get_row_column(r, c) then
      self.queen_rows[r + 1] = c
      self:set_row_column(r, c, false)
      if c == 7 then
        return true
      end
      if self:place_queen(c + 1) then
        return true
      end
      self:set_row_column(r, c, true)
    end
  end
  return false
end

function Queens:get_row_column(r, c)
  return self.free_rows[r + 1] and self.free_maxs[c + r + 1] and self.free_mins[c - r + 8]
end

function Queens:set_row_column(r, c, v)
  self.free_rows[r + 1] = v
  self.free_maxs[c + r + 1] = v
  self.free_mins[c - r + 8] = v
end

function Queens:verify_result(result)
  return result
end

local inner_iterations = 1000 -- awfy-size quick=20
local bench = Queens.new()
for _ = 1, inner_iterations do
  if not bench:verify_result(bench:benchmark()) then
    error("Queens: wrong result")
  end
end
print(string.format("Queens: %d iterations verified", inner_iterations))
