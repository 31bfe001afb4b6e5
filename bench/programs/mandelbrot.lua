-- Mandelbrot ("Are We Fast Yet?" suite): the Mandelbrot set on a size x size grid,
-- 50 iterations a point, folded into one byte checksum. The size is the inner-iteration
-- count. Runs under Lua 5.4 and LuaJIT: the exclusive or is the native one of each
-- (the `~` operator, or LuaJIT's bit library), the shifts are multiplications.
local bxor
local has_bit, bit = pcall(require, "bit")
if has_bit then
  bxor = bit.bxor
else
  bxor = load("return function(a, b) return a ~ b end")()
end

local Mandelbrot = {}
Mandelbrot.__index = Mandelbrot

function Mandelbrot.new()
  return setmetatable({}, Mandelbrot)
end

function Mandelbrot:mandelbrot(size)
  local sum, byte_acc, bit_num = 0, 0, 0
  local y = 0
  while y < size do
    local ci = (2.0 * y / size) - 1.0
    local x = 0
    while x < size do
      local zrzr, zi, zizi = 0.0, 0.0, 0.0
      local cr = (2.0 * x / size) - 1.5
      local z = 0
      local not_done = true
      local escape = 0
      while not_done and z < 50 do
        local zr = zrzr - zizi + cr
        zi = 2.0 * zr * zi + ci
        zrzr = zr * zr
        zizi = zi * zi
        if zrzr + zizi > 4.0 then
          not_done = false
          escape = 1
        end
        z = z + 1
      end
      byte_acc = byte_acc * 2 + escape
      bit_num = bit_num + 1
      if bit_num == 8 then
        sum = bxor(sum, byte_acc)
        byte_acc = 0
        bit_num = 0
      elseif x == size - 1 then
        byte_acc = byte_acc * 2 ^ (8 - bit_num)
        sum = bxor(sum, byte_acc)
        byte_acc = 0
        bit_num = 0
      end
      x = x + 1
    end
    y = y + 1
  end
  return sum
end

local expected = { [500] = 191, [750] = 50, [100] = 239, [1] = 128 }

function Mandelbrot:verify_result(result, size)
  if expected[size] == nil then
    error(string.format("Mandelbrot: no expected result for size %d", size))
  end
  return result == expected[size]
end

local inner_iterations = 500 -- awfy-size quick=100
local bench = Mandelbrot.new()
if not bench:verify_result(bench:mandelbrot(inner_iterations), inner_iterations) then
  error("Mandelbrot: wrong result")
end
print(string.format("Mandelbrot: %d iterations verified", inner_iterations))
