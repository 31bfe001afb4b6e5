-- Creates 20000 coroutines that each yield one reply; the main program sums the replies.
local n = 20000
local workers = {}
for i = 0, n - 1 do
  workers[#workers + 1] = coroutine.create(function(x) coroutine.yield(x) end)
end
local sum = 0
for i = 0, n - 1 do
  local _, r = coroutine.resume(workers[i + 1], i)
  sum = sum + r
end
print(sum)
