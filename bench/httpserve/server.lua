-- The httpserve responder in Lua with LuaSocket: per connection the request head, the
-- fixed response, close. usage: server.lua PORT
local socket = require("socket")

local response = "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nConnection: close\r\n\r\n" ..
  "Hello, world!"
local listener = assert(socket.bind("0.0.0.0", tonumber(arg[1]), 128))
while true do
  local conn = listener:accept()
  -- LuaSocket reads either lines or an exact count: read the head line by line.
  repeat
    local line = conn:receive("*l")
  until line == nil or line == ""
  conn:send(response)
  conn:close()
end
