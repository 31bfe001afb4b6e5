-- Bounce ("Are We Fast Yet?" suite): 100 balls with random positions and speeds bounce
-- in a 500 x 500 box for 50 steps; the result is the number of bounces (1331).
-- Runs under Lua 5.4 and LuaJIT alike: the suite's `& 65535` is written `% 65536`.
local Random = {}
Random.__index = Random

function Random.new()
  return setmetatable({ seed = 74755 }, Random)
end

function Random:next()
  self.seed = (self.seed * 1309 + 13849) % 65536
  return self.seed
end

local Ball = {}
Ball.__index = Ball

function Ball.new(random)
  return setmetatable({
    x = random:next() % 500,
    y = random:next() % 500,
    x_vel = (random:next() % 300) - 150,
    y_vel = (random:next() % 300) - 150,
  }, Ball)
end

function Ball:bounce()
  local x_limit, y_limit = 500, 500
  local bounced = false
  self.x = self.x + self.x_vel
  self.y = self.y + self.y_vel
  if self.x > x_limit then
    self.x = x_limit
    self.x_vel = 0 - math.abs(self.x_vel)
    bounced = true
  end
  if self.x < 0 then
    self.x = 0
    self.x_vel = math.abs(self.x_vel)
    bounced = true
  end
  if self.y > y_limit then
    self.y = y_limit
    self.y_vel = 0 - math.abs(self.y_vel)
    bounced = true
  end
  if self.y < 0 then
    self.y = 0
    self.y_vel = math.abs(self.y_vel)
    bounced = true
  end
  return bounced
end

local Bounce = {}
Bounce.__index = Bounce

function Bounce.new()
  return setmetatable({}, Bounce)
end

function Bounce:benchmark()
  local random = Random.new()
  local ball_count = 100
  local bounces = 0
  local balls = {}
  for i = 1, ball_count do
    balls[i] = Ball.new(random)
  end
  for _ = 1, 50 do
    for j = 1, ball_count do
      if balls[j]:bounce() then
        bounces = bounces + 1
      end
    end
  end
  return bounces
end

function Bounce:verify_result(result)
  return result == 1331
end

local inner_iterations = 1500 -- awfy-size quick=20
local bench = Bounce.new()
for _ = 1, inner_iterations do
  if not bench:verify_result(bench:benchmark()) then
    error("Bounce: wrong result")
  end
end
print(string.format("Bounce: %d iterations verified", inner_iterations))
