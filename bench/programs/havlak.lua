-- Havlak ("Are We Fast Yet?" suite): Havlak's loop recognition (a refinement of
-- Tarjan's) on a control-flow graph of 5213 basic blocks made of nested diamonds and
-- loops, after as many runs on a small graph as the inner-iteration count; 50 more runs
-- on fresh loop graphs follow. The result is the number of loops found and of blocks
-- (1500 gives 6102 and 5213; 1 gives 1605 and 5213). The quick size also leaves out the
-- 50 further runs, which do not change the counts. The suite's Vector, Set, IdentitySet
-- and IdentityDictionary are written here, as in the suite. Block names, depth-first
-- numbers and vector positions count from 1; block kinds are numbers as in the other
-- twins; the dictionary's hash uses the native bit operations (Lua 5.4, LuaJIT).
local bxor, rshift
local has_bit, bit = pcall(require, "bit")
if has_bit then
  bxor, rshift = bit.bxor, bit.rshift
else
  bxor = load("return function(a, b) return a ~ b end")()
  rshift = load("return function(a, n) return a >> n end")()
end

local UNVISITED = 2147483647 -- marks a block the search has not reached
local MAXNONBACKPREDS = 32 * 1024 -- more stop the search as degenerate
local BB_NONHEADER, BB_REDUCIBLE, BB_SELF, BB_IRREDUCIBLE, BB_DEAD = 1, 2, 3, 4, 5

local function class()
  local c = {}
  c.__index = c
  return c
end

local Vector = class()

function Vector.new()
  return setmetatable({ storage = {}, first_idx = 1, last_idx = 1 }, Vector)
end

function Vector:at(idx)
  return self.storage[idx]
end

function Vector:at_put(idx, value)
  self.storage[idx] = value
  if self.last_idx < idx + 1 then
    self.last_idx = idx + 1
  end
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

function Vector:has_some(fn)
  local storage = self.storage
  for i = self.first_idx, self.last_idx - 1 do
    if fn(storage[i]) then
      return true
    end
  end
  return false
end

function Vector:remove_first()
  if self:is_empty() then
    return nil
  end
  self.first_idx = self.first_idx + 1
  return self.storage[self.first_idx - 1]
end

function Vector:remove_all()
  self.storage = {}
  self.first_idx = 1
  self.last_idx = 1
end

-- The suite's Set (equality) and IdentitySet (identity): vectors without repeats;
-- Lua's == is both.
local Set = class()

function Set.new()
  return setmetatable({ items = Vector.new() }, Set)
end

function Set:add(obj)
  if not self:contains(obj) then
    self.items:append(obj)
  end
end

function Set:contains(obj)
  return self.items:has_some(function(it) return it == obj end)
end

function Set:each(fn)
  self.items:each(fn)
end

function Set:size()
  return self.items:size()
end

local IdentitySet = Set

local Entry = class()

function Entry.new(hash, key, value, next)
  return setmetatable({ hash = hash, key = key, value = value, next = next }, Entry)
end

function Entry:matches(hash, key)
  return self.hash == hash and self.key == key
end

local IdentityDictionary = class()

function IdentityDictionary.new()
  local buckets = {}
  for i = 1, 16 do
    buckets[i] = false
  end
  return setmetatable({ buckets = buckets, capacity = 16, size = 0 }, IdentityDictionary)
end

function IdentityDictionary:hash(key)
  if key == nil then
    return 0
  end
  local hash = key:custom_hash()
  return bxor(hash, rshift(hash, 16))
end

function IdentityDictionary:bucket_idx(hash)
  return hash % self.capacity + 1
end

function IdentityDictionary:at(key)
  local hash = self:hash(key)
  local e = self.buckets[self:bucket_idx(hash)]
  while e do
    if e:matches(hash, key) then
      return e.value
    end
    e = e.next
  end
  return nil
end

function IdentityDictionary:at_put(key, value)
  local hash = self:hash(key)
  local i = self:bucket_idx(hash)
  local current = self.buckets[i]
  if not current then
    self.buckets[i] = Entry.new(hash, key, value, nil)
    self.size = self.size + 1
  else
    self:insert_bucket_entry(key, value, hash, current)
  end
  if self.size > self.capacity then
    self:resize()
  end
end

function IdentityDictionary:insert_bucket_entry(key, value, hash, head)
  local current = head
  while true do
    if current:matches(hash, key) then
      current.value = value
      return
    end
    if current.next == nil then
      self.size = self.size + 1
      current.next = Entry.new(hash, key, value, nil)
      return
    end
    current = current.next
  end
end

function IdentityDictionary:resize()
  local old_storage, old_capacity = self.buckets, self.capacity
  self.capacity = old_capacity * 2
  self.buckets = {}
  for i = 1, self.capacity do
    self.buckets[i] = false
  end
  self:transfer_entries(old_storage, old_capacity)
end

function IdentityDictionary:transfer_entries(old_storage, old_capacity)
  for i = 1, old_capacity do
    local current = old_storage[i]
    if current then
      old_storage[i] = false
      if current.next == nil then
        self.buckets[current.hash % self.capacity + 1] = current
      else
        self:split_bucket(old_capacity, i, current)
      end
    end
  end
end

function IdentityDictionary:split_bucket(old_capacity, i, head)
  local lo_head, lo_tail, hi_head, hi_tail = nil, nil, nil, nil
  local current = head
  while current do
    if math.floor(current.hash / old_capacity) % 2 == 0 then
      if lo_tail == nil then
        lo_head = current
      else
        lo_tail.next = current
      end
      lo_tail = current
    else
      if hi_tail == nil then
        hi_head = current
      else
        hi_tail.next = current
      end
      hi_tail = current
    end
    current = current.next
  end
  if lo_tail then
    lo_tail.next = nil
    self.buckets[i] = lo_head
  end
  if hi_tail then
    hi_tail.next = nil
    self.buckets[i + old_capacity] = hi_head
  end
end

function IdentityDictionary:remove_all()
  for i = 1, self.capacity do
    self.buckets[i] = false
  end
  self.size = 0
end

local BasicBlock = class()

function BasicBlock.new(name)
  return setmetatable({ name = name, in_edges = Vector.new(), out_edges = Vector.new() },
                      BasicBlock)
end

function BasicBlock:num_pred() return self.in_edges:size() end
function BasicBlock:add_out_edge(to) self.out_edges:append(to) end
function BasicBlock:add_in_edge(from) self.in_edges:append(from) end
function BasicBlock:custom_hash() return self.name end

local ControlFlowGraph = class()

function ControlFlowGraph.new()
  return setmetatable({ start_node = nil, basic_block_map = Vector.new(),
                        edge_list = Vector.new() }, ControlFlowGraph)
end

function ControlFlowGraph:create_node(name)
  local node = self.basic_block_map:at(name)
  if node == nil then
    node = BasicBlock.new(name)
    self.basic_block_map:at_put(name, node)
  end
  if self:num_nodes() == 1 then
    self.start_node = node
  end
  return node
end

function ControlFlowGraph:add_edge(edge) self.edge_list:append(edge) end
function ControlFlowGraph:num_nodes() return self.basic_block_map:size() end
function ControlFlowGraph:get_start_basic_block() return self.start_node end
function ControlFlowGraph:get_basic_blocks() return self.basic_block_map end

local BasicBlockEdge = class()

function BasicBlockEdge.new(cfg, from_name, to_name)
  local from = cfg:create_node(from_name)
  local to = cfg:create_node(to_name)
  from:add_out_edge(to)
  to:add_in_edge(from)
  local edge = setmetatable({ from = from, to = to }, BasicBlockEdge)
  cfg:add_edge(edge)
  return edge
end

local SimpleLoop = class()

function SimpleLoop.new(bb, is_reducible)
  local loop = setmetatable({
    header = bb, is_reducible = is_reducible, parent = nil, is_root = false,
    nesting_level = 0, depth_level = 0, counter = 0,
    basic_blocks = IdentitySet.new(), children = IdentitySet.new(),
  }, SimpleLoop)
  if bb ~= nil then
    loop.basic_blocks:add(bb)
  end
  return loop
end

function SimpleLoop:add_node(bb) self.basic_blocks:add(bb) end
function SimpleLoop:add_child_loop(loop) self.children:add(loop) end

function SimpleLoop:set_parent(parent)
  self.parent = parent
  self.parent:add_child_loop(self)
end

function SimpleLoop:set_is_root() self.is_root = true end

function SimpleLoop:set_nesting_level(level)
  self.nesting_level = level
  if level == 0 then
    self:set_is_root()
  end
end

local LoopStructureGraph = class()

function LoopStructureGraph.new()
  local root = SimpleLoop.new(nil, true)
  local lsg = setmetatable({ root = root, loops = Vector.new(), loop_counter = 0 },
                           LoopStructureGraph)
  root:set_nesting_level(0)
  root.counter = lsg.loop_counter
  lsg.loop_counter = lsg.loop_counter + 1
  lsg.loops:append(root)
  return lsg
end

function LoopStructureGraph:create_new_loop(bb, is_reducible)
  local loop = SimpleLoop.new(bb, is_reducible)
  loop.counter = self.loop_counter
  self.loop_counter = self.loop_counter + 1
  self.loops:append(loop)
  return loop
end

function LoopStructureGraph:calculate_nesting_level()
  -- Every first-level loop hangs under the artificial root.
  self.loops:each(function(it)
    if not it.is_root and it.parent == nil then
      it:set_parent(self.root)
    end
  end)
  self:calculate_nesting_level_rec(self.root, 0)
end

function LoopStructureGraph:calculate_nesting_level_rec(loop, depth)
  loop.depth_level = depth
  loop.children:each(function(it)
    self:calculate_nesting_level_rec(it, depth + 1)
    loop:set_nesting_level(math.max(loop.nesting_level, 1 + it.nesting_level))
  end)
end

function LoopStructureGraph:num_loops()
  return self.loops:size()
end

local UnionFindNode = class()

function UnionFindNode.new()
  return setmetatable({ dfs_number = 0, parent = nil, bb = nil, loop = nil }, UnionFindNode)
end

function UnionFindNode:init_node(bb, dfs_number)
  self.parent = self
  self.bb = bb
  self.dfs_number = dfs_number
  self.loop = nil
end

-- The set's representative; every node passed on the way is linked to it directly
-- (path compression).
function UnionFindNode:find_set()
  local node_list = Vector.new()
  local node = self
  while node ~= node.parent do
    if node.parent ~= node.parent.parent then
      node_list:append(node)
    end
    node = node.parent
  end
  local parent = self.parent
  node_list:each(function(it) it:union(parent) end)
  return node
end

function UnionFindNode:union(basic_block)
  self.parent = basic_block
end

local HavlakLoopFinder = class()

function HavlakLoopFinder.new(cfg, lsg)
  return setmetatable({ cfg = cfg, lsg = lsg, non_back_preds = Vector.new(),
                        back_preds = Vector.new(), number = IdentityDictionary.new(),
                        max_size = 0, header = nil, type = nil, last = nil, nodes = nil },
                      HavlakLoopFinder)
end

-- Whether w is an ancestor of v in the depth-first spanning tree, by the pre-order
-- numbering.
function HavlakLoopFinder:is_ancestor(w, v)
  return w <= v and v <= self.last[w]
end

function HavlakLoopFinder:do_dfs(current_node, current)
  self.nodes[current]:init_node(current_node, current)
  self.number:at_put(current_node, current)
  local last_id = current
  local outer_blocks = current_node.out_edges
  for i = outer_blocks.first_idx, outer_blocks.last_idx - 1 do
    local target = outer_blocks:at(i)
    if self.number:at(target) == UNVISITED then
      last_id = self:do_dfs(target, last_id + 1)
    end
  end
  self.last[current] = last_id
  return last_id
end

function HavlakLoopFinder:init_all_nodes()
  -- Every block starts unvisited; the search numbers the reachable ones.
  self.cfg:get_basic_blocks():each(function(bb) self.number:at_put(bb, UNVISITED) end)
  self:do_dfs(self.cfg:get_start_basic_block(), 1)
end

function HavlakLoopFinder:identify_edges(size)
  -- A back edge comes from a descendant in the spanning tree, any other edge from a
  -- non-descendant.
  for w = 1, size do
    self.header[w] = 1
    self.type[w] = BB_NONHEADER
    local node_w = self.nodes[w].bb
    if node_w == nil then
      self.type[w] = BB_DEAD
    else
      self:process_edges(node_w, w)
    end
  end
end

function HavlakLoopFinder:process_edges(node_w, w)
  local number = self.number
  if node_w:num_pred() > 0 then
    node_w.in_edges:each(function(node_v)
      local v = number:at(node_v)
      if v ~= UNVISITED then
        if self:is_ancestor(w, v) then
          self.back_preds:at(w):append(v)
        else
          self.non_back_preds:at(w):add(v)
        end
      end
    end)
  end
end

function HavlakLoopFinder:find_loops()
  if self.cfg:get_start_basic_block() == nil then
    return
  end
  local size = self.cfg:num_nodes()
  self.non_back_preds:remove_all()
  self.back_preds:remove_all()
  self.number:remove_all()
  if size > self.max_size then
    self.header, self.type, self.last, self.nodes = {}, {}, {}, {}
    self.max_size = size
  end
  for i = 1, size do
    self.non_back_preds:append(Set.new())
    self.back_preds:append(Vector.new())
    self.nodes[i] = UnionFindNode.new()
  end
  self:init_all_nodes()
  self:identify_edges(size)
  -- The start node is the root of all other loops.
  self.header[1] = 1
  -- Headers of back edges, in reverse pre-order so that inner loops come before the
  -- loops around them: chase backwards from the back edges' sources, collecting the
  -- loop's body in node_pool.
  for w = size, 1, -1 do
    local node_pool = Vector.new()
    local node_w = self.nodes[w].bb
    if node_w ~= nil then
      self:step_d(w, node_pool)
      local work_list = Vector.new()
      node_pool:each(function(it) work_list:append(it) end)
      if node_pool:size() ~= 0 then
        self.type[w] = BB_REDUCIBLE
      end
      while not work_list:is_empty() do
        local x = work_list:remove_first()
        -- A predecessor outside w's subtree makes w the header of an irreducible loop;
        -- a degenerate graph ends the search.
        local non_back_size = self.non_back_preds:at(x.dfs_number):size()
        if non_back_size > MAXNONBACKPREDS then
          return
        end
        self:step_e_process_non_back_preds(w, node_pool, work_list, x)
      end
      -- Every strongly connected component found becomes a loop.
      if node_pool:size() > 0 or self.type[w] == BB_SELF then
        local loop = self.lsg:create_new_loop(node_w, self.type[w] ~= BB_IRREDUCIBLE)
        self:set_loop_attributes(w, node_pool, loop)
      end
    end
  end
end

function HavlakLoopFinder:step_e_process_non_back_preds(w, node_pool, work_list, x)
  self.non_back_preds:at(x.dfs_number):each(function(it)
    local y = self.nodes[it]
    local ydash = y:find_set()
    if not self:is_ancestor(w, ydash.dfs_number) then
      self.type[w] = BB_IRREDUCIBLE
      self.non_back_preds:at(w):add(ydash.dfs_number)
    elseif ydash.dfs_number ~= w then
      work_list:append(ydash)
      node_pool:append(ydash)
    end
  end)
end

function HavlakLoopFinder:set_loop_attributes(w, node_pool, loop)
  self.nodes[w].loop = loop
  node_pool:each(function(node)
    self.header[node.dfs_number] = w
    node:union(self.nodes[w])
    -- Nested loops are linked, not added.
    if node.loop ~= nil then
      node.loop:set_parent(loop)
    else
      loop:add_node(node.bb)
    end
  end)
end

function HavlakLoopFinder:step_d(w, node_pool)
  self.back_preds:at(w):each(function(v)
    if v ~= w then
      node_pool:append(self.nodes[v]:find_set())
    else
      self.type[w] = BB_SELF
    end
  end)
end

local LoopTesterApp = class()

function LoopTesterApp.new()
  local app = setmetatable({ cfg = ControlFlowGraph.new(), lsg = LoopStructureGraph.new() },
                           LoopTesterApp)
  app.cfg:create_node(1)
  return app
end

function LoopTesterApp:main(num_dummy_loops, find_loop_iterations, par_loops, ppar_loops,
                            pppar_loops)
  self:construct_simple_cfg()
  self:add_dummy_loops(num_dummy_loops)
  self:construct_cfg(par_loops, ppar_loops, pppar_loops)
  self:find_loops(self.lsg)
  for _ = 1, find_loop_iterations do
    self:find_loops(LoopStructureGraph.new())
  end
  self.lsg:calculate_nesting_level()
  return { self.lsg:num_loops(), self.cfg:num_nodes() }
end

-- An if/then/else: four blocks in a diamond.
function LoopTesterApp:build_diamond(start)
  local bb0 = start
  BasicBlockEdge.new(self.cfg, bb0, bb0 + 1)
  BasicBlockEdge.new(self.cfg, bb0, bb0 + 2)
  BasicBlockEdge.new(self.cfg, bb0 + 1, bb0 + 3)
  BasicBlockEdge.new(self.cfg, bb0 + 2, bb0 + 3)
  return bb0 + 3
end

function LoopTesterApp:build_connect(start, finish)
  BasicBlockEdge.new(self.cfg, start, finish)
end

function LoopTesterApp:build_straight(start, n)
  for i = 0, n - 1 do
    self:build_connect(start + i, start + i + 1)
  end
  return start + n
end

-- A loop with two diamonds in it.
function LoopTesterApp:build_base_loop(from)
  local header = self:build_straight(from, 1)
  local diamond1 = self:build_diamond(header)
  local d11 = self:build_straight(diamond1, 1)
  local diamond2 = self:build_diamond(d11)
  local footer = self:build_straight(diamond2, 1)
  self:build_connect(diamond2, d11)
  self:build_connect(diamond1, header)
  self:build_connect(footer, from)
  return self:build_straight(footer, 1)
end

function LoopTesterApp:construct_cfg(par_loops, ppar_loops, pppar_loops)
  local n = 3
  for _ = 1, par_loops do
    self.cfg:create_node(n + 1)
    self:build_connect(3, n + 1)
    n = n + 1
    for _ = 1, ppar_loops do
      local top = n
      n = self:build_straight(n, 1)
      for _ = 1, pppar_loops do
        n = self:build_base_loop(n)
      end
      local bottom = self:build_straight(n, 1)
      self:build_connect(n, top)
      n = bottom
    end
    self:build_connect(n, 1)
  end
end

function LoopTesterApp:add_dummy_loops(num_dummy_loops)
  for _ = 1, num_dummy_loops do
    self:find_loops(self.lsg)
  end
end

function LoopTesterApp:find_loops(loop_structure)
  HavlakLoopFinder.new(self.cfg, loop_structure):find_loops()
end

function LoopTesterApp:construct_simple_cfg()
  self.cfg:create_node(1)
  self:build_base_loop(1)
  self.cfg:create_node(2)
  BasicBlockEdge.new(self.cfg, 1, 3)
end

local EXPECTED = { [15000] = 46602, [1500] = 6102, [150] = 2052, [15] = 1647, [1] = 1605 }

local Havlak = class()

function Havlak:inner_benchmark_loop(inner_iterations, find_loop_iterations)
  local result = LoopTesterApp.new():main(inner_iterations, find_loop_iterations, 10, 10, 5)
  return self:verify_result(result, inner_iterations)
end

function Havlak:verify_result(result, inner_iterations)
  if EXPECTED[inner_iterations] == nil then
    error(string.format("Havlak: no expected result for %d iterations (result %d, %d)",
                        inner_iterations, result[1], result[2]))
  end
  return result[1] == EXPECTED[inner_iterations] and result[2] == 5213
end

local inner_iterations = 1500 -- awfy-size quick=1
local find_loop_iterations = 50 -- awfy-size quick=0
if not setmetatable({}, Havlak):inner_benchmark_loop(inner_iterations, find_loop_iterations) then
  error("Havlak: wrong result")
end
print(string.format("Havlak: %d iterations verified", inner_iterations))
