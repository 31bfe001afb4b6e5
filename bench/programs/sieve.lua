-- Sieve ("Are We Fast Yet?" suite): the sieve of Eratosthenes over 5000 flags; the
-- result is the number of primes found (669).
local Sieve = {}
Sieve.__index = Sieve

function Sieve.new()
  return setmetatable({}, Sieve)
end

function Sieve:benchmark()
  local flags = {}
  for i = 1, 5000 do
    flags[i] = true
  end
  return self:sieve(flags, 5000)
end

function Sieve:sieve(flags, size)
  local prime_count = 0
  for i = 2, size do
    if flags[i] then
      prime_count = prime_count + 1
      local k = i + i
      while k <= size do
        flags[k] = false
        k = k + i
      end
    end
  end
  return prime_count
end

function Sieve:verify_result(result)
  return result == 669
end

local inner_iterations = 3000 -- awfy-size quick=20
local bench = Sieve.new()
for _ = 1, inner_iterations do
  if not bench:verify_result(bench:benchmark()) then
    error("Sieve: wrong result")
  end
end
print(string.format("Sieve: %d iterations verified", inner_iterations))
