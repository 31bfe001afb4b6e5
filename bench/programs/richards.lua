-- Richards ("Are We Fast Yet?" suite): Martin Richards' simulation of an operating
-- system's task dispatcher: an idle task, a worker, two handlers and two devices pass
-- packets through queues; the result is checked by the counts of queued packets (23246)
-- and of holds (9297). Task functions are closures, as in the suite. Task identities
-- are table positions from 1 (the other twins count from 0); the idle task's `xor` is the
-- native one (the `~` operator of Lua 5.4, LuaJIT's bit library).
local bxor
local has_bit, bit = pcall(require, "bit")
if has_bit then
  bxor = bit.bxor
else
  bxor = load("return function(a, b) return a ~ b end")()
end

local IDLER, WORKER, HANDLER_A, HANDLER_B, DEVICE_A, DEVICE_B = 1, 2, 3, 4, 5, 6
local DEVICE_PACKET_KIND, WORK_PACKET_KIND = 0, 1
local DATA_SIZE = 4

local function class(parent)
  local c = {}
  c.__index = c
  if parent then
    setmetatable(c, { __index = parent })
  end
  return c
end

local RBObject = class()

function RBObject:append(packet, queue_head)
  packet.link = nil
  if queue_head == nil then
    return packet
  end
  local mouse = queue_head
  local link = mouse.link
  while link ~= nil do
    mouse = link
    link = mouse.link
  end
  mouse.link = packet
  return queue_head
end

local DeviceTaskDataRecord = class(RBObject)

function DeviceTaskDataRecord.new()
  return setmetatable({ pending = nil }, DeviceTaskDataRecord)
end

local HandlerTaskDataRecord = class(RBObject)

function HandlerTaskDataRecord.new()
  return setmetatable({ work_in = nil, device_in = nil }, HandlerTaskDataRecord)
end

function HandlerTaskDataRecord:device_in_add(packet)
  self.device_in = self:append(packet, self.device_in)
end

function HandlerTaskDataRecord:work_in_add(packet)
  self.work_in = self:append(packet, self.work_in)
end

local IdleTaskDataRecord = class(RBObject)

function IdleTaskDataRecord.new()
  return setmetatable({ control = 1, count = 10000 }, IdleTaskDataRecord)
end

local WorkerTaskDataRecord = class(RBObject)

function WorkerTaskDataRecord.new()
  return setmetatable({ destination = HANDLER_A, count = 0 }, WorkerTaskDataRecord)
end

local Packet = class(RBObject)

function Packet.new(link, identity, kind)
  return setmetatable({ link = link, identity = identity, kind = kind, datum = 1,
                        data = { 0, 0, 0, 0 } }, Packet)
end

local TaskState = class(RBObject)

function TaskState.new()
  return setmetatable({ packet_pending = false, task_waiting = false, task_holding = false },
                      TaskState)
end

function TaskState:is_packet_pending() return self.packet_pending end
function TaskState:is_task_waiting() return self.task_waiting end
function TaskState:is_task_holding() return self.task_holding end

function TaskState:set_packet_pending()
  self.packet_pending = true
  self.task_waiting = false
  self.task_holding = false
  return self
end

function TaskState:set_running()
  self.packet_pending = false
  self.task_waiting = false
  self.task_holding = false
  return self
end

function TaskState:set_waiting()
  self.packet_pending = false
  self.task_holding = false
  self.task_waiting = true
  return self
end

function TaskState:set_waiting_with_packet()
  self.task_holding = false
  self.task_waiting = true
  self.packet_pending = true
  return self
end

function TaskState:is_task_holding_or_waiting()
  return self.task_holding or (not self.packet_pending and self.task_waiting)
end

function TaskState:is_waiting_with_packet()
  return self.packet_pending and self.task_waiting and not self.task_holding
end

local TaskControlBlock = class(TaskState)

function TaskControlBlock.new(link, identity, priority, input, state, handle, task_fn)
  return setmetatable({
    link = link, identity = identity, priority = priority, input = input,
    packet_pending = state:is_packet_pending(), task_waiting = state:is_task_waiting(),
    task_holding = state:is_task_holding(), handle = handle, task_fn = task_fn,
  }, TaskControlBlock)
end

function TaskControlBlock:add_input_and_check_priority(packet, old_task)
  if self.input == nil then
    self.input = packet
    self.packet_pending = true
    if self.priority > old_task.priority then
      return self
    end
  else
    self.input = self:append(packet, self.input)
  end
  return old_task
end

function TaskControlBlock:run_task()
  local message = nil
  if self:is_waiting_with_packet() then
    message = self.input
    self.input = message.link
    if self.input == nil then
      self:set_running()
    else
      self:set_packet_pending()
    end
  end
  return self.task_fn(message, self.handle)
end

local Scheduler = class(RBObject)

function Scheduler.new()
  return setmetatable({
    task_list = nil, current_task = nil, current_task_identity = 0,
    task_table = { false, false, false, false, false, false },
    queue_count = 0, hold_count = 0,
  }, Scheduler)
end

function Scheduler:create_device(identity, priority, work, state)
  self:create_task(identity, priority, work, state, DeviceTaskDataRecord.new(),
    function(packet, data)
      if packet == nil then
        packet = data.pending
        if packet == nil then
          return self:wait()
        end
        data.pending = nil
        return self:queue_packet(packet)
      end
      data.pending = packet
      return self:hold_self()
    end)
end

function Scheduler:create_handler(identity, priority, work, state)
  self:create_task(identity, priority, work, state, HandlerTaskDataRecord.new(),
    function(packet, data)
      if packet ~= nil then
        if packet.kind == WORK_PACKET_KIND then
          data:work_in_add(packet)
        else
          data:device_in_add(packet)
        end
      end
      local work_packet = data.work_in
      if work_packet == nil then
        return self:wait()
      end
      local count = work_packet.datum
      if count > DATA_SIZE then
        data.work_in = work_packet.link
        return self:queue_packet(work_packet)
      end
      local device_packet = data.device_in
      if device_packet == nil then
        return self:wait()
      end
      data.device_in = device_packet.link
      device_packet.datum = work_packet.data[count]
      work_packet.datum = count + 1
      return self:queue_packet(device_packet)
    end)
end

function Scheduler:create_idler(identity, priority, work, state)
  self:create_task(identity, priority, work, state, IdleTaskDataRecord.new(),
    function(_, data)
      data.count = data.count - 1
      if data.count == 0 then
        return self:hold_self()
      end
      if data.control % 2 == 0 then
        data.control = data.control / 2
        return self:release(DEVICE_A)
      end
      data.control = bxor((data.control - 1) / 2, 53256)
      return self:release(DEVICE_B)
    end)
end

function Scheduler:create_worker(identity, priority, work, state)
  self:create_task(identity, priority, work, state, WorkerTaskDataRecord.new(),
    function(packet, data)
      if packet == nil then
        return self:wait()
      end
      if data.destination == HANDLER_A then
        data.destination = HANDLER_B
      else
        data.destination = HANDLER_A
      end
      packet.identity = data.destination
      packet.datum = 1
      for i = 1, DATA_SIZE do
        data.count = data.count + 1
        if data.count > 26 then
          data.count = 1
        end
        packet.data[i] = 65 + data.count - 1
      end
      return self:queue_packet(packet)
    end)
end

function Scheduler:create_task(identity, priority, work, state, data, task_fn)
  local tcb = TaskControlBlock.new(self.task_list, identity, priority, work, state, data,
                                   task_fn)
  self.task_list = tcb
  self.task_table[identity] = tcb
end

function Scheduler:start()
  self:create_idler(IDLER, 0, nil, TaskState.new():set_running())
  local queue = Packet.new(nil, WORKER, WORK_PACKET_KIND)
  queue = Packet.new(queue, WORKER, WORK_PACKET_KIND)
  self:create_worker(WORKER, 1000, queue, TaskState.new():set_waiting_with_packet())
  queue = Packet.new(nil, DEVICE_A, DEVICE_PACKET_KIND)
  queue = Packet.new(queue, DEVICE_A, DEVICE_PACKET_KIND)
  queue = Packet.new(queue, DEVICE_A, DEVICE_PACKET_KIND)
  self:create_handler(HANDLER_A, 2000, queue, TaskState.new():set_waiting_with_packet())
  queue = Packet.new(nil, DEVICE_B, DEVICE_PACKET_KIND)
  queue = Packet.new(queue, DEVICE_B, DEVICE_PACKET_KIND)
  queue = Packet.new(queue, DEVICE_B, DEVICE_PACKET_KIND)
  self:create_handler(HANDLER_B, 3000, queue, TaskState.new():set_waiting_with_packet())
  self:create_device(DEVICE_A, 4000, nil, TaskState.new():set_waiting())
  self:create_device(DEVICE_B, 5000, nil, TaskState.new():set_waiting())
  self:schedule()
  return self.queue_count == 23246 and self.hold_count == 9297
end

function Scheduler:find_task(identity)
  local t = self.task_table[identity]
  if not t then
    error("find_task failed")
  end
  return t
end

function Scheduler:hold_self()
  self.hold_count = self.hold_count + 1
  local current = self.current_task
  current.task_holding = true
  return current.link
end

function Scheduler:queue_packet(packet)
  local task = self:find_task(packet.identity)
  self.queue_count = self.queue_count + 1
  packet.link = nil
  packet.identity = self.current_task_identity
  return task:add_input_and_check_priority(packet, self.current_task)
end

function Scheduler:release(identity)
  local task = self:find_task(identity)
  task.task_holding = false
  if task.priority > self.current_task.priority then
    return task
  end
  return self.current_task
end

function Scheduler:wait()
  local current = self.current_task
  current.task_waiting = true
  return current
end

function Scheduler:schedule()
  self.current_task = self.task_list
  while self.current_task ~= nil do
    if self.current_task:is_task_holding_or_waiting() then
      self.current_task = self.current_task.link
    else
      self.current_task_identity = self.current_task.identity
      self.current_task = self.current_task:run_task()
    end
  end
end

local Richards = class()

function Richards:benchmark()
  return Scheduler.new():start()
end

function Richards:verify_result(result)
  return result
end

local inner_iterations = 100 -- awfy-size quick=2
local bench = setmetatable({}, Richards)
for _ = 1, inner_iterations do
  if not bench:verify_result(bench:benchmark()) then
    error("Richards: wrong result")
  end
end
print(string.format("Richards: %d iterations verified", inner_iterations))
