-- CD ("Are We Fast Yet?" suite): Titzer's and Vitek's collision detector for aircraft.
-- Each of 200 frames moves the aircraft, keeps their last positions in a red-black tree,
-- draws every motion onto a map of 2 x 2 voxels (a red-black tree too) and tests the
-- motions that share a voxel for intersection; the result is the number of collisions,
-- checked against the suite's counts for the number of aircraft (the inner-iteration
-- count: 250 gives 10830, 10 gives 390). As in the Vantorel program, the voxel test
-- divides only along an axis the aircraft moves on. Vectors count from 1.
local sqrt, floor, sin, cos = math.sqrt, math.floor, math.sin, math.cos
local MIN_X, MIN_Y, MAX_X, MAX_Y, MIN_Z, MAX_Z = 0.0, 0.0, 1000.0, 1000.0, 0.0, 10.0
local PROXIMITY_RADIUS = 1.0
local GOOD_VOXEL_SIZE = PROXIMITY_RADIUS * 2.0

local function class()
  local c = {}
  c.__index = c
  return c
end

local Vector = class()

function Vector.new()
  return setmetatable({ storage = {}, count = 0 }, Vector)
end

function Vector:append(elem)
  self.count = self.count + 1
  self.storage[self.count] = elem
end

function Vector:size()
  return self.count
end

function Vector:at(idx)
  return self.storage[idx]
end

function Vector:each(fn)
  local storage = self.storage
  for i = 1, self.count do
    fn(storage[i])
  end
end

local function compare_numbers(a, b)
  if a == b then
    return 0
  elseif a < b then
    return -1
  elseif a > b then
    return 1
  elseif a == a then
    -- NaN is smaller than any other number.
    return 1
  end
  return -1
end

-- Whether a motion's interval [low, high] meets the frame's [0, 1].
local function spans_frame(low, high)
  return (low <= 1.0 and 1.0 <= high) or (low <= 0.0 and 0.0 <= high) or
         (0.0 <= low and high <= 1.0)
end

local Vector2D = class()

function Vector2D.new(x, y)
  return setmetatable({ x = x, y = y }, Vector2D)
end

function Vector2D:plus(other)
  return Vector2D.new(self.x + other.x, self.y + other.y)
end

function Vector2D:minus(other)
  return Vector2D.new(self.x - other.x, self.y - other.y)
end

function Vector2D:compare_to(other)
  local result = compare_numbers(self.x, other.x)
  if result ~= 0 then
    return result
  end
  return compare_numbers(self.y, other.y)
end

local Vector3D = class()

function Vector3D.new(x, y, z)
  return setmetatable({ x = x, y = y, z = z }, Vector3D)
end

function Vector3D:plus(other)
  return Vector3D.new(self.x + other.x, self.y + other.y, self.z + other.z)
end

function Vector3D:minus(other)
  return Vector3D.new(self.x - other.x, self.y - other.y, self.z - other.z)
end

function Vector3D:dot(other)
  return self.x * other.x + self.y * other.y + self.z * other.z
end

function Vector3D:squared_magnitude()
  return self:dot(self)
end

function Vector3D:magnitude()
  return sqrt(self:squared_magnitude())
end

function Vector3D:times(amount)
  return Vector3D.new(self.x * amount, self.y * amount, self.z * amount)
end

local function tree_minimum(x)
  local current = x
  while current.left ~= nil do
    current = current.left
  end
  return current
end

local Node = class()

function Node.new(key, value)
  return setmetatable({ key = key, value = value, left = nil, right = nil, parent = nil,
                        color = "red" }, Node)
end

function Node:successor()
  local x = self
  if x.right ~= nil then
    return tree_minimum(x.right)
  end
  local y = x.parent
  while y ~= nil and x == y.right do
    x = y
    y = y.parent
  end
  return y
end

local RbtEntry = class()

function RbtEntry.new(key, value)
  return setmetatable({ key = key, value = value }, RbtEntry)
end

local InsertResult = class()

function InsertResult.new(is_new_entry, new_node, old_value)
  return setmetatable({ is_new_entry = is_new_entry, new_node = new_node,
                        old_value = old_value }, InsertResult)
end

local RedBlackTree = class()

function RedBlackTree.new()
  return setmetatable({ root = nil }, RedBlackTree)
end

function RedBlackTree:put(key, value)
  local insertion_result = self:tree_insert(key, value)
  if not insertion_result.is_new_entry then
    return insertion_result.old_value
  end
  local x = insertion_result.new_node
  while x ~= self.root and x.parent.color == "red" do
    if x.parent == x.parent.parent.left then
      local y = x.parent.parent.right
      if y ~= nil and y.color == "red" then
        -- Case 1
        x.parent.color = "black"
        y.color = "black"
        x.parent.parent.color = "red"
        x = x.parent.parent
      else
        if x == x.parent.right then
          -- Case 2
          x = x.parent
          self:left_rotate(x)
        end
        -- Case 3
        x.parent.color = "black"
        x.parent.parent.color = "red"
        self:right_rotate(x.parent.parent)
      end
    else
      -- The same with left and right exchanged.
      local y = x.parent.parent.left
      if y ~= nil and y.color == "red" then
        x.parent.color = "black"
        y.color = "black"
        x.parent.parent.color = "red"
        x = x.parent.parent
      else
        if x == x.parent.left then
          x = x.parent
          self:right_rotate(x)
        end
        x.parent.color = "black"
        x.parent.parent.color = "red"
        self:left_rotate(x.parent.parent)
      end
    end
  end
  self.root.color = "black"
  return nil
end

function RedBlackTree:remove(key)
  local z = self:find_node(key)
  if z == nil then
    return nil
  end
  -- y is the node to be unlinked from the tree.
  local y
  if z.left == nil or z.right == nil then
    y = z
  else
    y = z:successor()
  end
  -- y is not nil here; x, the child of y that may replace it, may be.
  local x
  if y.left ~= nil then
    x = y.left
  else
    x = y.right
  end
  local x_parent
  if x ~= nil then
    x.parent = y.parent
    x_parent = x.parent
  else
    x_parent = y.parent
  end
  if y.parent == nil then
    self.root = x
  elseif y == y.parent.left then
    y.parent.left = x
  else
    y.parent.right = x
  end
  if y ~= z then
    if y.color == "black" then
      self:remove_fixup(x, x_parent)
    end
    y.parent = z.parent
    y.color = z.color
    y.left = z.left
    y.right = z.right
    if z.left ~= nil then
      z.left.parent = y
    end
    if z.right ~= nil then
      z.right.parent = y
    end
    if z.parent ~= nil then
      if z.parent.left == z then
        z.parent.left = y
      else
        z.parent.right = y
      end
    else
      self.root = y
    end
  elseif y.color == "black" then
    self:remove_fixup(x, x_parent)
  end
  return z.value
end

function RedBlackTree:get(key)
  local node = self:find_node(key)
  if node ~= nil then
    return node.value
  end
  return nil
end

function RedBlackTree:for_each(fn)
  if self.root == nil then
    return
  end
  local current = tree_minimum(self.root)
  while current ~= nil do
    fn(RbtEntry.new(current.key, current.value))
    current = current:successor()
  end
end

function RedBlackTree:find_node(key)
  local current = self.root
  while current ~= nil do
    local comparison_result = key:compare_to(current.key)
    if comparison_result == 0 then
      return current
    elseif comparison_result < 0 then
      current = current.left
    else
      current = current.right
    end
  end
  return nil
end

function RedBlackTree:tree_insert(key, value)
  local y = nil
  local x = self.root
  while x ~= nil do
    y = x
    local comparison_result = key:compare_to(x.key)
    if comparison_result < 0 then
      x = x.left
    elseif comparison_result > 0 then
      x = x.right
    else
      local old_value = x.value
      x.value = value
      return InsertResult.new(false, nil, old_value)
    end
  end
  local z = Node.new(key, value)
  z.parent = y
  if y == nil then
    self.root = z
  elseif key:compare_to(y.key) < 0 then
    y.left = z
  else
    y.right = z
  end
  return InsertResult.new(true, z, nil)
end

function RedBlackTree:left_rotate(x)
  local y = x.right
  -- y's left subtree becomes x's right subtree.
  x.right = y.left
  if y.left ~= nil then
    y.left.parent = x
  end
  -- x's parent becomes y's.
  y.parent = x.parent
  if x.parent == nil then
    self.root = y
  elseif x == x.parent.left then
    x.parent.left = y
  else
    x.parent.right = y
  end
  -- x goes on y's left.
  y.left = x
  x.parent = y
  return y
end

function RedBlackTree:right_rotate(y)
  local x = y.left
  -- x's right subtree becomes y's left subtree.
  y.left = x.right
  if x.right ~= nil then
    x.right.parent = y
  end
  -- y's parent becomes x's.
  x.parent = y.parent
  if y.parent == nil then
    self.root = x
  elseif y == y.parent.left then
    y.parent.left = x
  else
    y.parent.right = x
  end
  x.right = y
  y.parent = x
  return x
end

function RedBlackTree:remove_fixup(x, x_parent)
  while x ~= self.root and (x == nil or x.color == "black") do
    if x == x_parent.left then
      -- w cannot be nil here, by the properties of the tree.
      local w = x_parent.right
      if w.color == "red" then
        -- Case 1
        w.color = "black"
        x_parent.color = "red"
        self:left_rotate(x_parent)
        w = x_parent.right
      end
      if (w.left == nil or w.left.color == "black") and
         (w.right == nil or w.right.color == "black") then
        -- Case 2
        w.color = "red"
        x = x_parent
        x_parent = x.parent
      else
        if w.right == nil or w.right.color == "black" then
          -- Case 3
          w.left.color = "black"
          w.color = "red"
          self:right_rotate(w)
          w = x_parent.right
        end
        -- Case 4
        w.color = x_parent.color
        x_parent.color = "black"
        if w.right ~= nil then
          w.right.color = "black"
        end
        self:left_rotate(x_parent)
        x = self.root
        x_parent = x.parent
      end
    else
      -- The same with left and right exchanged.
      local w = x_parent.left
      if w.color == "red" then
        w.color = "black"
        x_parent.color = "red"
        self:right_rotate(x_parent)
        w = x_parent.left
      end
      if (w.right == nil or w.right.color == "black") and
         (w.left == nil or w.left.color == "black") then
        w.color = "red"
        x = x_parent
        x_parent = x.parent
      else
        if w.left == nil or w.left.color == "black" then
          w.right.color = "black"
          w.color = "red"
          self:left_rotate(w)
          w = x_parent.left
        end
        w.color = x_parent.color
        x_parent.color = "black"
        if w.left ~= nil then
          w.left.color = "black"
        end
        self:right_rotate(x_parent)
        x = self.root
        x_parent = x.parent
      end
    end
  end
  if x ~= nil then
    x.color = "black"
  end
end

local CallSign = class()

function CallSign.new(value)
  return setmetatable({ value = value }, CallSign)
end

function CallSign:compare_to(other)
  if self.value == other.value then
    return 0
  elseif self.value < other.value then
    return -1
  end
  return 1
end

local Collision = class()

function Collision.new(aircraft_a, aircraft_b, position)
  return setmetatable({ aircraft_a = aircraft_a, aircraft_b = aircraft_b,
                        position = position }, Collision)
end

local Motion = class()

function Motion.new(callsign, pos_one, pos_two)
  return setmetatable({ callsign = callsign, pos_one = pos_one, pos_two = pos_two }, Motion)
end

function Motion:delta()
  return self.pos_two:minus(self.pos_one)
end

function Motion:find_intersection(other)
  local init1 = self.pos_one
  local init2 = other.pos_one
  local vec1 = self:delta()
  local vec2 = other:delta()
  local radius = PROXIMITY_RADIUS
  -- Both aircraft move at constant speed over the frame: find the times at which they
  -- are within the radius of each other, from |(I1 + t V1) - (I2 + t V2)|^2 = r^2, a
  -- quadratic a t^2 + b t + c = 0.
  local a = vec2:minus(vec1):squared_magnitude()
  if a ~= 0.0 then
    local b = 2.0 * init1:minus(init2):dot(vec1:minus(vec2))
    local c = -radius * radius + init2:minus(init1):squared_magnitude()
    local discr = b * b - 4.0 * a * c
    if discr < 0.0 then
      return nil
    end
    local v1 = (-b - sqrt(discr)) / (2.0 * a)
    local v2 = (-b + sqrt(discr)) / (2.0 * a)
    if v1 <= v2 and spans_frame(v1, v2) then
      -- Report the collision at the start of the frame when it began before.
      local v = v1
      if v1 <= 0.0 then
        v = 0.0
      end
      local result1 = init1:plus(vec1:times(v))
      local result2 = init2:plus(vec2:times(v))
      local result = result1:plus(result2):times(0.5)
      if result.x >= MIN_X and result.x <= MAX_X and result.y >= MIN_Y and
         result.y <= MAX_Y and result.z >= MIN_Z and result.z <= MAX_Z then
        return result
      end
    end
    return nil
  end
  -- Same speeds in parallel (or standing still): the distance never changes.
  local dist = init2:minus(init1):magnitude()
  if dist <= radius then
    return init1:plus(init2):times(0.5)
  end
  return nil
end

local HORIZONTAL = Vector2D.new(GOOD_VOXEL_SIZE, 0.0)
local VERTICAL = Vector2D.new(0.0, GOOD_VOXEL_SIZE)

local CollisionDetector = class()

function CollisionDetector.new()
  return setmetatable({ state = RedBlackTree.new() }, CollisionDetector)
end

function CollisionDetector:handle_new_frame(frame)
  local motions = Vector.new()
  local seen = RedBlackTree.new()
  frame:each(function(aircraft)
    local old_position = self.state:put(aircraft.callsign, aircraft.position)
    local new_position = aircraft.position
    seen:put(aircraft.callsign, true)
    if old_position == nil then
      -- A new aircraft counts as standing still.
      old_position = new_position
    end
    motions:append(Motion.new(aircraft.callsign, old_position, new_position))
  end)
  -- Forget the aircraft that are gone.
  local to_remove = Vector.new()
  self.state:for_each(function(e)
    if seen:get(e.key) == nil then
      to_remove:append(e.key)
    end
  end)
  to_remove:each(function(e) self.state:remove(e) end)
  local all_reduced = self:reduce_collision_set(motions)
  local collisions = Vector.new()
  all_reduced:each(function(reduced)
    local n = reduced:size()
    for i = 1, n do
      local motion1 = reduced:at(i)
      for j = i + 1, n do
        local motion2 = reduced:at(j)
        local collision = motion1:find_intersection(motion2)
        if collision ~= nil then
          collisions:append(Collision.new(motion1.callsign, motion2.callsign, collision))
        end
      end
    end
  end)
  return collisions
end

function CollisionDetector:is_in_voxel(voxel, motion)
  if voxel.x > MAX_X or voxel.x < MIN_X or voxel.y > MAX_Y or voxel.y < MIN_Y then
    return false
  end
  local init = motion.pos_one
  local fin = motion.pos_two
  local v_s = GOOD_VOXEL_SIZE
  local r = PROXIMITY_RADIUS / 2.0
  local v_x = voxel.x
  local x0 = init.x
  local xv = fin.x - init.x
  local v_y = voxel.y
  local y0 = init.y
  local yv = fin.y - init.y
  local low_x, high_x = 0, 0
  if xv ~= 0.0 then
    low_x = (v_x - r - x0) / xv
    high_x = (v_x + v_s + r - x0) / xv
  end
  if xv < 0.0 then
    low_x, high_x = high_x, low_x
  end
  local low_y, high_y = 0, 0
  if yv ~= 0.0 then
    low_y = (v_y - r - y0) / yv
    high_y = (v_y + v_s + r - y0) / yv
  end
  if yv < 0.0 then
    low_y, high_y = high_y, low_y
  end
  return ((xv == 0.0 and v_x <= x0 + r and x0 - r <= v_x + v_s) or
          (xv ~= 0.0 and spans_frame(low_x, high_x))) and
         ((yv == 0.0 and v_y <= y0 + r and y0 - r <= v_y + v_s) or
          (yv ~= 0.0 and spans_frame(low_y, high_y))) and
         (xv == 0.0 or yv == 0.0 or
          (low_y <= high_x and high_x <= high_y) or
          (low_y <= low_x and low_x <= high_y) or
          (low_x <= low_y and high_y <= high_x))
end

function CollisionDetector:put_into_map(voxel_map, voxel, motion)
  local array = voxel_map:get(voxel)
  if array == nil then
    array = Vector.new()
    voxel_map:put(voxel, array)
  end
  array:append(motion)
end

function CollisionDetector:recurse(voxel_map, seen, next_voxel, motion)
  if not self:is_in_voxel(next_voxel, motion) then
    return
  end
  if seen:put(next_voxel, true) ~= nil then
    return
  end
  self:put_into_map(voxel_map, next_voxel, motion)
  self:recurse(voxel_map, seen, next_voxel:minus(HORIZONTAL), motion)
  self:recurse(voxel_map, seen, next_voxel:plus(HORIZONTAL), motion)
  self:recurse(voxel_map, seen, next_voxel:minus(VERTICAL), motion)
  self:recurse(voxel_map, seen, next_voxel:plus(VERTICAL), motion)
  self:recurse(voxel_map, seen, next_voxel:minus(HORIZONTAL):minus(VERTICAL), motion)
  self:recurse(voxel_map, seen, next_voxel:minus(HORIZONTAL):plus(VERTICAL), motion)
  self:recurse(voxel_map, seen, next_voxel:plus(HORIZONTAL):minus(VERTICAL), motion)
  self:recurse(voxel_map, seen, next_voxel:plus(HORIZONTAL):plus(VERTICAL), motion)
end

function CollisionDetector:reduce_collision_set(motions)
  local voxel_map = RedBlackTree.new()
  motions:each(function(motion) self:draw_motion_on_voxel_map(voxel_map, motion) end)
  local result = Vector.new()
  voxel_map:for_each(function(e)
    if e.value:size() > 1 then
      result:append(e.value)
    end
  end)
  return result
end

function CollisionDetector:voxel_hash(position)
  local x_div = floor(position.x / GOOD_VOXEL_SIZE)
  local y_div = floor(position.y / GOOD_VOXEL_SIZE)
  local x = GOOD_VOXEL_SIZE * x_div
  local y = GOOD_VOXEL_SIZE * y_div
  if position.x < 0 then
    x = x - GOOD_VOXEL_SIZE
  end
  if position.y < 0 then
    y = y - GOOD_VOXEL_SIZE
  end
  return Vector2D.new(x, y)
end

function CollisionDetector:draw_motion_on_voxel_map(voxel_map, motion)
  local seen = RedBlackTree.new()
  return self:recurse(voxel_map, seen, self:voxel_hash(motion.pos_one), motion)
end

local Aircraft = class()

function Aircraft.new(callsign, position)
  return setmetatable({ callsign = callsign, position = position }, Aircraft)
end

local Simulator = class()

function Simulator.new(num_aircrafts)
  local aircraft = Vector.new()
  for i = 0, num_aircrafts - 1 do
    aircraft:append(CallSign.new(i))
  end
  return setmetatable({ aircraft = aircraft }, Simulator)
end

function Simulator:simulate(time)
  local frame = Vector.new()
  local n = self.aircraft:size()
  for i = 0, n - 2, 2 do
    frame:append(Aircraft.new(self.aircraft:at(i + 1),
                              Vector3D.new(time, cos(time) * 2 + i * 3, 10.0)))
    frame:append(Aircraft.new(self.aircraft:at(i + 2),
                              Vector3D.new(time, sin(time) * 2 + i * 3, 10.0)))
  end
  return frame
end

local EXPECTED = { [1000] = 14484, [500] = 14484, [250] = 10830, [100] = 4305, [10] = 390 }

local CD = class()

function CD:benchmark(num_aircrafts)
  local num_frames = 200
  local simulator = Simulator.new(num_aircrafts)
  local detector = CollisionDetector.new()
  local actual_collisions = 0
  for i = 0, num_frames - 1 do
    local time = i / 10.0
    local collisions = detector:handle_new_frame(simulator:simulate(time))
    actual_collisions = actual_collisions + collisions:size()
  end
  return actual_collisions
end

function CD:inner_benchmark_loop(inner_iterations)
  return self:verify_result(self:benchmark(inner_iterations), inner_iterations)
end

function CD:verify_result(actual_collisions, num_aircrafts)
  if EXPECTED[num_aircrafts] == nil then
    error(string.format("CD: no expected result for %d aircraft (result %d)", num_aircrafts,
                        actual_collisions))
  end
  return actual_collisions == EXPECTED[num_aircrafts]
end

local inner_iterations = 250 -- awfy-size quick=10
if not setmetatable({}, CD):inner_benchmark_loop(inner_iterations) then
  error("CD: wrong result")
end
print(string.format("CD: %d iterations verified", inner_iterations))
