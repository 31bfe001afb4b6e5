-- Two coroutines pass a counter back and forth 200000 times (Lua has no threads:
-- coroutines are its closest analogue of actors with mailboxes).
local n = 200000
local ponger = coroutine.create(function(v)
  for _ = 1, n do
    v = coroutine.yield(v + 1)
  end
end)
local v = 0
for _ = 1, n do
  local _, r = coroutine.resume(ponger, v)
  v = r
end
print(v)
