-- A thousand coroutines and the main loop in a ring pass a token 500 times around
-- (Lua has no threads: coroutines are its closest analogue of actors with mailboxes).
local n, rounds = 1000, 500
local nodes = {}
for k = 1, n do
  nodes[k] = coroutine.create(function(v)
    for _ = 1, rounds do
      v = coroutine.yield(v + 1)
    end
  end)
end
local v = 0
for _ = 1, rounds do
  for k = 1, n do
    local _, r = coroutine.resume(nodes[k], v)
    v = r
  end
end
print(v)
