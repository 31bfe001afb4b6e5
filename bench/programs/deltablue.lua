-- DeltaBlue ("Are We Fast Yet?" suite): the incremental constraint solver of Freeman-
-- Benson, Maloney and Borning. A chain of n equality constraints and a projection of n
-- scale constraints are planned and replanned; every step checks the values it expects
-- (n is the inner-iteration count). The suite's Vector (with its own sort) is written
-- here, as in the suite. As in the Vantorel program, strength symbols are the numbers
-- 0 to 7 with a list of strengths indexed by them, and a direction is 0, 1 or 2;
-- identity is Lua's own. Vector positions count from 1.
local floor = math.floor

local function class(parent)
  local c = {}
  c.__index = c
  if parent then
    setmetatable(c, { __index = parent })
  end
  return c
end

local NONE, FORWARD, BACKWARD = 0, 1, 2
local REQUIRED, PREFERRED, STRONG_DEFAULT, DEFAULT = 1, 3, 4, 5

local Vector = class()

function Vector.new()
  return setmetatable({ storage = {}, first_idx = 1, last_idx = 1 }, Vector)
end

function Vector.with(elem)
  local v = Vector.new()
  v:append(elem)
  return v
end

function Vector:at(idx)
  return self.storage[idx]
end

function Vector:append(elem)
  self.storage[self.last_idx] = elem
  self.last_idx = self.last_idx + 1
end

function Vector:is_empty()
  return self.last_idx == self.first_idx
end

function Vector:size()
  return self.last_idx - self.first_idx
end

function Vector:each(fn)
  local storage = self.storage
  for i = self.first_idx, self.last_idx - 1 do
    fn(storage[i])
  end
end

function Vector:remove_first()
  if self:is_empty() then
    return nil
  end
  self.first_idx = self.first_idx + 1
  return self.storage[self.first_idx - 1]
end

function Vector:remove(obj)
  local new_storage = {}
  local new_last = 1
  local found = false
  local storage = self.storage
  for i = self.first_idx, self.last_idx - 1 do
    local it = storage[i]
    if it == obj then
      found = true
    else
      new_storage[new_last] = it
      new_last = new_last + 1
    end
  end
  self.storage = new_storage
  self.first_idx = 1
  self.last_idx = new_last
  return found
end

function Vector:sort(fn)
  if self:size() > 0 then
    self:sort_range(self.first_idx, self.last_idx - 1, fn)
  end
end

function Vector:sort_range(i, j, fn)
  local n = j + 1 - i
  if n <= 1 then
    return
  end
  local storage = self.storage
  local di, dj = storage[i], storage[j]
  if not fn(di, dj) then
    storage[i] = dj
    storage[j] = di
    di, dj = dj, di
  end
  if n > 2 then
    local ij = floor((i + j) / 2)
    local dij = storage[ij]
    if fn(di, dij) then
      if not fn(dij, dj) then
        storage[j] = storage[ij]
        storage[ij] = dj
        dij = dj
      end
    else
      storage[i] = storage[ij]
      storage[ij] = di
      dij = di
    end
    if n > 3 then
      local k, l = i, j - 1
      while true do
        while k <= l and fn(dij, storage[l]) do
          l = l - 1
        end
        k = k + 1
        while k <= l and fn(storage[k], dij) do
          k = k + 1
        end
        if k > l then
          break
        end
        storage[k], storage[l] = storage[l], storage[k]
      end
      self:sort_range(i, l, fn)
      self:sort_range(k, j, fn)
    end
  end
end

local Plan = class(Vector)

function Plan.new()
  return setmetatable(Vector.new(), Plan)
end

function Plan:execute()
  self:each(function(c) c:execute() end)
end

local Strength = class()

function Strength.new(sym, value)
  return setmetatable({ symbolic_value = sym, arithmetic_value = value }, Strength)
end

function Strength:same_as(s) return self.arithmetic_value == s.arithmetic_value end
function Strength:stronger(s) return self.arithmetic_value < s.arithmetic_value end
function Strength:weaker(s) return self.arithmetic_value > s.arithmetic_value end

function Strength:strongest(s)
  if s:stronger(self) then
    return s
  end
  return self
end

function Strength:weakest(s)
  if s:weaker(self) then
    return s
  end
  return self
end

-- Symbols: absolute strongest 0, required 1, strong preferred 2, preferred 3,
-- strong default 4, default 5, weak default 6, absolute weakest 7.
local STRENGTHS = {}
do
  local values = { -10000, -800, -600, -400, -200, 0, 500, 10000 }
  for sym = 0, 7 do
    STRENGTHS[sym] = Strength.new(sym, values[sym + 1])
  end
end
local ABSOLUTE_WEAKEST = STRENGTHS[7]
local REQUIRED_STRENGTH = STRENGTHS[REQUIRED]

local AbstractConstraint = class()

function AbstractConstraint:is_input()
  return false
end

function AbstractConstraint:add_constraint(planner)
  self:add_to_graph()
  planner:incremental_add(self)
end

function AbstractConstraint:destroy_constraint(planner)
  if self:is_satisfied() then
    planner:incremental_remove(self)
  end
  self:remove_from_graph()
end

function AbstractConstraint:inputs_known(mark)
  return not self:inputs_has_one(function(v)
    return not (v.mark == mark or v.stay or v.determined_by == nil)
  end)
end

function AbstractConstraint:satisfy(mark, planner)
  self:choose_method(mark)
  if self:is_satisfied() then
    self:inputs_do(function(i) i.mark = mark end)
    local out = self:output()
    local overridden = out.determined_by
    if overridden ~= nil then
      overridden:mark_unsatisfied()
    end
    out.determined_by = self
    if not planner:add_propagate(self, mark) then
      error("Cycle encountered adding: Constraint removed")
    end
    out.mark = mark
    return overridden
  end
  if self.strength:same_as(REQUIRED_STRENGTH) then
    error("Failed to satisfy a required constraint")
  end
  return nil
end

local BinaryConstraint = class(AbstractConstraint)

function BinaryConstraint:is_satisfied()
  return self.direction ~= NONE
end

function BinaryConstraint:add_to_graph()
  self.v1:add_constraint(self)
  self.v2:add_constraint(self)
  self.direction = NONE
end

function BinaryConstraint:remove_from_graph()
  if self.v1 ~= nil then
    self.v1:remove_constraint(self)
  end
  if self.v2 ~= nil then
    self.v2:remove_constraint(self)
  end
  self.direction = NONE
end

function BinaryConstraint:choose_method(mark)
  if self.v1.mark == mark then
    if self.v2.mark ~= mark and self.strength:stronger(self.v2.walk_strength) then
      self.direction = FORWARD
    else
      self.direction = NONE
    end
    return self.direction
  end
  if self.v2.mark == mark then
    if self.v1.mark ~= mark and self.strength:stronger(self.v1.walk_strength) then
      self.direction = BACKWARD
    else
      self.direction = NONE
    end
    return self.direction
  end
  -- Neither variable is marked: a choice.
  if self.v1.walk_strength:weaker(self.v2.walk_strength) then
    if self.strength:stronger(self.v1.walk_strength) then
      self.direction = BACKWARD
    else
      self.direction = NONE
    end
    return self.direction
  end
  if self.strength:stronger(self.v2.walk_strength) then
    self.direction = FORWARD
  else
    self.direction = NONE
  end
  return self.direction
end

function BinaryConstraint:inputs_do(fn)
  if self.direction == FORWARD then
    fn(self.v1)
  else
    fn(self.v2)
  end
end

function BinaryConstraint:inputs_has_one(fn)
  if self.direction == FORWARD then
    return fn(self.v1)
  end
  return fn(self.v2)
end

function BinaryConstraint:mark_unsatisfied()
  self.direction = NONE
end

function BinaryConstraint:output()
  if self.direction == FORWARD then
    return self.v2
  end
  return self.v1
end

function BinaryConstraint:recalculate()
  local ihn, out = self.v2, self.v1
  if self.direction == FORWARD then
    ihn, out = self.v1, self.v2
  end
  out.walk_strength = self.strength:weakest(ihn.walk_strength)
  out.stay = ihn.stay
  if out.stay then
    self:execute()
  end
end

local UnaryConstraint = class(AbstractConstraint)

function UnaryConstraint:is_satisfied()
  return self.satisfied
end

function UnaryConstraint:add_to_graph()
  self.output_v:add_constraint(self)
  self.satisfied = false
end

function UnaryConstraint:remove_from_graph()
  if self.output_v ~= nil then
    self.output_v:remove_constraint(self)
  end
  self.satisfied = false
end

function UnaryConstraint:choose_method(mark)
  self.satisfied = self.output_v.mark ~= mark and
                   self.strength:stronger(self.output_v.walk_strength)
  return nil
end

function UnaryConstraint:inputs_do(_)
end

function UnaryConstraint:inputs_has_one(_)
  return false
end

function UnaryConstraint:mark_unsatisfied()
  self.satisfied = false
end

function UnaryConstraint:output()
  return self.output_v
end

function UnaryConstraint:recalculate()
  self.output_v.walk_strength = self.strength
  self.output_v.stay = not self:is_input()
  if self.output_v.stay then
    self:execute()
  end
end

local EditConstraint = class(UnaryConstraint)

function EditConstraint.new(v, sym, planner)
  local c = setmetatable({ strength = STRENGTHS[sym], output_v = v, satisfied = false },
                         EditConstraint)
  c:add_constraint(planner)
  return c
end

function EditConstraint:is_input()
  return true
end

function EditConstraint:execute()
end

local StayConstraint = class(UnaryConstraint)

function StayConstraint.new(v, sym, planner)
  local c = setmetatable({ strength = STRENGTHS[sym], output_v = v, satisfied = false },
                         StayConstraint)
  c:add_constraint(planner)
  return c
end

function StayConstraint:execute()
end

local EqualityConstraint = class(BinaryConstraint)

function EqualityConstraint.new(v1, v2, sym, planner)
  local c = setmetatable({ strength = STRENGTHS[sym], v1 = v1, v2 = v2, direction = NONE },
                         EqualityConstraint)
  c:add_constraint(planner)
  return c
end

function EqualityConstraint:execute()
  if self.direction == FORWARD then
    self.v2.value = self.v1.value
  else
    self.v1.value = self.v2.value
  end
end

local ScaleConstraint = class(BinaryConstraint)

function ScaleConstraint.new(src, scale, offset, dest, sym, planner)
  local c = setmetatable({ strength = STRENGTHS[sym], v1 = src, v2 = dest, direction = NONE,
                           scale = scale, offset = offset }, ScaleConstraint)
  c:add_constraint(planner)
  return c
end

function ScaleConstraint:add_to_graph()
  self.v1:add_constraint(self)
  self.v2:add_constraint(self)
  self.scale:add_constraint(self)
  self.offset:add_constraint(self)
  self.direction = NONE
end

function ScaleConstraint:remove_from_graph()
  if self.v1 ~= nil then
    self.v1:remove_constraint(self)
  end
  if self.v2 ~= nil then
    self.v2:remove_constraint(self)
  end
  if self.scale ~= nil then
    self.scale:remove_constraint(self)
  end
  if self.offset ~= nil then
    self.offset:remove_constraint(self)
  end
  self.direction = NONE
end

function ScaleConstraint:execute()
  if self.direction == FORWARD then
    self.v2.value = self.v1.value * self.scale.value + self.offset.value
  else
    self.v1.value = (self.v2.value - self.offset.value) / self.scale.value
  end
end

function ScaleConstraint:inputs_do(fn)
  if self.direction == FORWARD then
    fn(self.v1)
  else
    fn(self.v2)
  end
  fn(self.scale)
  fn(self.offset)
end

function ScaleConstraint:recalculate()
  local ihn, out = self.v2, self.v1
  if self.direction == FORWARD then
    ihn, out = self.v1, self.v2
  end
  out.walk_strength = self.strength:weakest(ihn.walk_strength)
  out.stay = ihn.stay and self.scale.stay and self.offset.stay
  if out.stay then
    self:execute()
  end
end

local Variable = class()

function Variable.new(value)
  return setmetatable({ value = value, constraints = Vector.new(), determined_by = nil,
                        walk_strength = ABSOLUTE_WEAKEST, stay = true, mark = 0 }, Variable)
end

function Variable:add_constraint(c)
  self.constraints:append(c)
end

function Variable:remove_constraint(c)
  self.constraints:remove(c)
  if self.determined_by == c then
    self.determined_by = nil
  end
end

local Planner = class()

function Planner.new()
  return setmetatable({ current_mark = 1 }, Planner)
end

function Planner:incremental_add(c)
  local mark = self:new_mark()
  local overridden = c:satisfy(mark, self)
  while overridden ~= nil do
    overridden = overridden:satisfy(mark, self)
  end
end

function Planner:incremental_remove(c)
  local out = c:output()
  c:mark_unsatisfied()
  c:remove_from_graph()
  local unsatisfied = self:remove_propagate_from(out)
  unsatisfied:each(function(u) self:incremental_add(u) end)
end

function Planner:extract_plan_from_constraints(constraints)
  local sources = Vector.new()
  constraints:each(function(c)
    if c:is_input() and c:is_satisfied() then
      sources:append(c)
    end
  end)
  return self:make_plan(sources)
end

function Planner:make_plan(sources)
  local mark = self:new_mark()
  local plan = Plan.new()
  local todo = sources
  while not todo:is_empty() do
    local c = todo:remove_first()
    if c:output().mark ~= mark and c:inputs_known(mark) then
      plan:append(c)
      c:output().mark = mark
      self:add_constraints_consuming_to(c:output(), todo)
    end
  end
  return plan
end

function Planner:add_constraints_consuming_to(v, coll)
  local determining = v.determined_by
  v.constraints:each(function(c)
    if c ~= determining and c:is_satisfied() then
      coll:append(c)
    end
  end)
end

function Planner:add_propagate(c, mark)
  local todo = Vector.with(c)
  while not todo:is_empty() do
    local d = todo:remove_first()
    if d:output().mark == mark then
      self:incremental_remove(c)
      return false
    end
    d:recalculate()
    self:add_constraints_consuming_to(d:output(), todo)
  end
  return true
end

function Planner:change_var(variable, value)
  local edit = EditConstraint.new(variable, PREFERRED, self)
  local plan = self:extract_plan_from_constraints(Vector.with(edit))
  for _ = 1, 10 do
    variable.value = value
    plan:execute()
  end
  edit:destroy_constraint(self)
end

function Planner:constraints_consuming(v, fn)
  local determining = v.determined_by
  v.constraints:each(function(c)
    if c ~= determining and c:is_satisfied() then
      fn(c)
    end
  end)
end

function Planner:new_mark()
  local mark = self.current_mark
  self.current_mark = mark + 1
  return mark
end

function Planner:remove_propagate_from(out)
  local unsatisfied = Vector.new()
  out.determined_by = nil
  out.walk_strength = ABSOLUTE_WEAKEST
  out.stay = true
  local todo = Vector.with(out)
  while not todo:is_empty() do
    local v = todo:remove_first()
    v.constraints:each(function(c)
      if not c:is_satisfied() then
        unsatisfied:append(c)
      end
    end)
    self:constraints_consuming(v, function(c)
      c:recalculate()
      todo:append(c:output())
    end)
  end
  unsatisfied:sort(function(c1, c2) return c1.strength:stronger(c2.strength) end)
  return unsatisfied
end

local DeltaBlue = class()

-- A long chain of equality constraints with a stay constraint at one end and an edit
-- constraint at the other, whose values must reach the far end.
function DeltaBlue:chain_test(n)
  local planner = Planner.new()
  local vars = {}
  for i = 0, n do
    vars[i] = Variable.new(0)
  end
  for i = 0, n - 1 do
    EqualityConstraint.new(vars[i], vars[i + 1], REQUIRED, planner)
  end
  StayConstraint.new(vars[n], STRONG_DEFAULT, planner)
  local edit = EditConstraint.new(vars[0], PREFERRED, planner)
  local plan = planner:extract_plan_from_constraints(Vector.with(edit))
  for i = 0, 99 do
    vars[0].value = i
    plan:execute()
    if vars[n].value ~= i then
      error("Chain test failed!")
    end
  end
  edit:destroy_constraint(planner)
end

-- Two sets of variables related by a scale and an offset; each side and the factors
-- change in turn.
function DeltaBlue:projection_test(n)
  local planner = Planner.new()
  local dests = Vector.new()
  local scale = Variable.new(10)
  local offset = Variable.new(1000)
  local src, dst = nil, nil
  for i = 0, n - 1 do
    src = Variable.new(i)
    dst = Variable.new(i)
    dests:append(dst)
    StayConstraint.new(src, DEFAULT, planner)
    ScaleConstraint.new(src, scale, offset, dst, REQUIRED, planner)
  end
  planner:change_var(src, 17)
  if dst.value ~= 1170 then
    error("Projection 1 failed")
  end
  planner:change_var(dst, 1050)
  if src.value ~= 5 then
    error("Projection 2 failed")
  end
  planner:change_var(scale, 5)
  for i = 0, n - 2 do
    if dests:at(i + 1).value ~= i * 5 + 1000 then
      error("Projection 3 failed")
    end
  end
  planner:change_var(offset, 2000)
  for i = 0, n - 2 do
    if dests:at(i + 1).value ~= i * 5 + 2000 then
      error("Projection 4 failed")
    end
  end
end

function DeltaBlue:inner_benchmark_loop(inner_iterations)
  self:chain_test(inner_iterations)
  self:projection_test(inner_iterations)
  return true
end

local inner_iterations = 12000 -- awfy-size quick=100
if not setmetatable({}, DeltaBlue):inner_benchmark_loop(inner_iterations) then
  error("DeltaBlue: wrong result")
end
print(string.format("DeltaBlue: %d iterations verified", inner_iterations))
