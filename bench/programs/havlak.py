# Havlak ("Are We Fast Yet?" suite): Havlak's loop recognition (a refinement of
# Tarjan's) on a control-flow graph of 5213 basic blocks made of nested diamonds and
# loops, after as many runs on a small graph as the inner-iteration count; 50 more runs
# on fresh loop graphs follow. The result is the number of loops found and of blocks
# (1500 gives 6102 and 5213; 1 gives 1605 and 5213). The quick size also leaves out the
# 50 further runs, which do not change the counts. The suite's Vector, Set, IdentitySet
# and IdentityDictionary are written here, as in the suite; block kinds are numbers as
# in the other twins.
import sys

UNVISITED = 2147483647  # marks a block the search has not reached
MAXNONBACKPREDS = 32 * 1024  # more stop the search as degenerate
BB_NONHEADER, BB_REDUCIBLE, BB_SELF, BB_IRREDUCIBLE, BB_DEAD = 1, 2, 3, 4, 5
EXPECTED = {15000: 46602, 1500: 6102, 150: 2052, 15: 1647, 1: 1605}


class Vector:
    def __init__(self):
        self.storage = []
        self.first_idx = 0
        self.last_idx = 0

    def at(self, idx):
        if idx >= len(self.storage):
            return None
        return self.storage[idx]

    def at_put(self, idx, value):
        while len(self.storage) <= idx:
            self.storage.append(None)
        self.storage[idx] = value
        if self.last_idx < idx + 1:
            self.last_idx = idx + 1

    def append(self, elem):
        self.storage.append(elem)
        self.last_idx += 1

    def is_empty(self):
        return self.last_idx == self.first_idx

    def size(self):
        return self.last_idx - self.first_idx

    def each(self, fn):
        storage = self.storage
        for i in range(self.first_idx, self.last_idx):
            fn(storage[i])

    def has_some(self, fn):
        storage = self.storage
        for i in range(self.first_idx, self.last_idx):
            if fn(storage[i]):
                return True
        return False

    def remove_first(self):
        if self.is_empty():
            return None
        self.first_idx += 1
        return self.storage[self.first_idx - 1]

    def remove_all(self):
        self.storage = []
        self.first_idx = 0
        self.last_idx = 0


class Set:
    """The suite's Set: a vector without repeats, by equality."""

    def __init__(self):
        self.items = Vector()

    def add(self, obj):
        if not self.contains(obj):
            self.items.append(obj)

    def contains(self, obj):
        return self.items.has_some(lambda it: it == obj)

    def each(self, fn):
        self.items.each(fn)

    def size(self):
        return self.items.size()


class IdentitySet(Set):
    def contains(self, obj):
        return self.items.has_some(lambda it: it is obj)


class Entry:
    def __init__(self, hash_value, key, value, next_entry):
        self.hash = hash_value
        self.key = key
        self.value = value
        self.next = next_entry

    def matches(self, hash_value, key):
        return self.hash == hash_value and self.key is key


class IdentityDictionary:
    def __init__(self):
        self.buckets = [None] * 16
        self.size = 0

    def hash(self, key):
        if key is None:
            return 0
        hash_value = key.custom_hash()
        return hash_value ^ (hash_value >> 16)

    def bucket_idx(self, hash_value):
        return (len(self.buckets) - 1) & hash_value

    def at(self, key):
        hash_value = self.hash(key)
        e = self.buckets[self.bucket_idx(hash_value)]
        while e is not None:
            if e.matches(hash_value, key):
                return e.value
            e = e.next
        return None

    def at_put(self, key, value):
        hash_value = self.hash(key)
        i = self.bucket_idx(hash_value)
        current = self.buckets[i]
        if current is None:
            self.buckets[i] = Entry(hash_value, key, value, None)
            self.size += 1
        else:
            self.insert_bucket_entry(key, value, hash_value, current)
        if self.size > len(self.buckets):
            self.resize()

    def insert_bucket_entry(self, key, value, hash_value, head):
        current = head
        while True:
            if current.matches(hash_value, key):
                current.value = value
                return
            if current.next is None:
                self.size += 1
                current.next = Entry(hash_value, key, value, None)
                return
            current = current.next

    def resize(self):
        old_storage = self.buckets
        self.buckets = [None] * (len(old_storage) * 2)
        self.transfer_entries(old_storage)

    def transfer_entries(self, old_storage):
        for i, current in enumerate(old_storage):
            if current is not None:
                old_storage[i] = None
                if current.next is None:
                    self.buckets[current.hash & (len(self.buckets) - 1)] = current
                else:
                    self.split_bucket(old_storage, i, current)

    def split_bucket(self, old_storage, i, head):
        lo_head = lo_tail = hi_head = hi_tail = None
        current = head
        while current is not None:
            if (current.hash & len(old_storage)) == 0:
                if lo_tail is None:
                    lo_head = current
                else:
                    lo_tail.next = current
                lo_tail = current
            else:
                if hi_tail is None:
                    hi_head = current
                else:
                    hi_tail.next = current
                hi_tail = current
            current = current.next
        if lo_tail is not None:
            lo_tail.next = None
            self.buckets[i] = lo_head
        if hi_tail is not None:
            hi_tail.next = None
            self.buckets[i + len(old_storage)] = hi_head

    def remove_all(self):
        self.buckets = [None] * len(self.buckets)
        self.size = 0


class BasicBlock:
    def __init__(self, name):
        self.name = name
        self.in_edges = Vector()
        self.out_edges = Vector()

    def num_pred(self):
        return self.in_edges.size()

    def add_out_edge(self, to):
        self.out_edges.append(to)

    def add_in_edge(self, from_block):
        self.in_edges.append(from_block)

    def custom_hash(self):
        return self.name


class BasicBlockEdge:
    def __init__(self, cfg, from_name, to_name):
        self.from_block = cfg.create_node(from_name)
        self.to_block = cfg.create_node(to_name)
        self.from_block.add_out_edge(self.to_block)
        self.to_block.add_in_edge(self.from_block)
        cfg.add_edge(self)


class ControlFlowGraph:
    def __init__(self):
        self.start_node = None
        self.basic_block_map = Vector()
        self.edge_list = Vector()

    def create_node(self, name):
        node = self.basic_block_map.at(name)
        if node is None:
            node = BasicBlock(name)
            self.basic_block_map.at_put(name, node)
        if self.num_nodes() == 1:
            self.start_node = node
        return node

    def add_edge(self, edge):
        self.edge_list.append(edge)

    def num_nodes(self):
        return self.basic_block_map.size()

    def get_start_basic_block(self):
        return self.start_node

    def get_basic_blocks(self):
        return self.basic_block_map


class SimpleLoop:
    def __init__(self, bb, is_reducible):
        self.header = bb
        self.is_reducible = is_reducible
        self.parent = None
        self.is_root = False
        self.nesting_level = 0
        self.depth_level = 0
        self.counter = 0
        self.basic_blocks = IdentitySet()
        self.children = IdentitySet()
        if bb is not None:
            self.basic_blocks.add(bb)

    def add_node(self, bb):
        self.basic_blocks.add(bb)

    def add_child_loop(self, loop):
        self.children.add(loop)

    def set_parent(self, parent):
        self.parent = parent
        self.parent.add_child_loop(self)

    def set_is_root(self):
        self.is_root = True

    def set_nesting_level(self, level):
        self.nesting_level = level
        if level == 0:
            self.set_is_root()


class LoopStructureGraph:
    def __init__(self):
        self.root = SimpleLoop(None, True)
        self.loops = Vector()
        self.loop_counter = 0
        self.root.set_nesting_level(0)
        self.root.counter = self.loop_counter
        self.loop_counter += 1
        self.loops.append(self.root)

    def create_new_loop(self, bb, is_reducible):
        loop = SimpleLoop(bb, is_reducible)
        loop.counter = self.loop_counter
        self.loop_counter += 1
        self.loops.append(loop)
        return loop

    def calculate_nesting_level(self):
        # Every first-level loop hangs under the artificial root.
        def link(it):
            if not it.is_root and it.parent is None:
                it.set_parent(self.root)
        self.loops.each(link)
        self.calculate_nesting_level_rec(self.root, 0)

    def calculate_nesting_level_rec(self, loop, depth):
        loop.depth_level = depth

        def nest(it):
            self.calculate_nesting_level_rec(it, depth + 1)
            loop.set_nesting_level(max(loop.nesting_level, 1 + it.nesting_level))
        loop.children.each(nest)

    def num_loops(self):
        return self.loops.size()


class UnionFindNode:
    def __init__(self):
        self.dfs_number = 0
        self.parent = None
        self.bb = None
        self.loop = None

    def init_node(self, bb, dfs_number):
        self.parent = self
        self.bb = bb
        self.dfs_number = dfs_number
        self.loop = None

    def find_set(self):
        """The set's representative; every node passed on the way is linked to it
        directly (path compression)."""
        node_list = Vector()
        node = self
        while node is not node.parent:
            if node.parent is not node.parent.parent:
                node_list.append(node)
            node = node.parent
        parent = self.parent
        node_list.each(lambda it: it.union(parent))
        return node

    def union(self, basic_block):
        self.parent = basic_block


class HavlakLoopFinder:
    def __init__(self, cfg, lsg):
        self.cfg = cfg
        self.lsg = lsg
        self.non_back_preds = Vector()
        self.back_preds = Vector()
        self.number = IdentityDictionary()
        self.max_size = 0
        self.header = None
        self.type = None
        self.last = None
        self.nodes = None

    def is_ancestor(self, w, v):
        """Whether w is an ancestor of v in the depth-first spanning tree, by the
        pre-order numbering."""
        return w <= v <= self.last[w]

    def do_dfs(self, current_node, current):
        self.nodes[current].init_node(current_node, current)
        self.number.at_put(current_node, current)
        last_id = current
        outer_blocks = current_node.out_edges
        for i in range(outer_blocks.size()):
            target = outer_blocks.at(i)
            if self.number.at(target) == UNVISITED:
                last_id = self.do_dfs(target, last_id + 1)
        self.last[current] = last_id
        return last_id

    def init_all_nodes(self):
        # Every block starts unvisited; the search numbers the reachable ones.
        self.cfg.get_basic_blocks().each(lambda bb: self.number.at_put(bb, UNVISITED))
        self.do_dfs(self.cfg.get_start_basic_block(), 0)

    def identify_edges(self, size):
        # A back edge comes from a descendant in the spanning tree, any other edge from
        # a non-descendant.
        for w in range(size):
            self.header[w] = 0
            self.type[w] = BB_NONHEADER
            node_w = self.nodes[w].bb
            if node_w is None:
                self.type[w] = BB_DEAD
            else:
                self.process_edges(node_w, w)

    def process_edges(self, node_w, w):
        number = self.number
        if node_w.num_pred() > 0:
            def classify(node_v):
                v = number.at(node_v)
                if v != UNVISITED:
                    if self.is_ancestor(w, v):
                        self.back_preds.at(w).append(v)
                    else:
                        self.non_back_preds.at(w).add(v)
            node_w.in_edges.each(classify)

    def find_loops(self):
        if self.cfg.get_start_basic_block() is None:
            return
        size = self.cfg.num_nodes()
        self.non_back_preds.remove_all()
        self.back_preds.remove_all()
        self.number.remove_all()
        if size > self.max_size:
            self.header = [0] * size
            self.type = [0] * size
            self.last = [0] * size
            self.nodes = [None] * size
            self.max_size = size
        for i in range(size):
            self.non_back_preds.append(Set())
            self.back_preds.append(Vector())
            self.nodes[i] = UnionFindNode()
        self.init_all_nodes()
        self.identify_edges(size)
        # The start node is the root of all other loops.
        self.header[0] = 0
        # Headers of back edges, in reverse pre-order so that inner loops come before
        # the loops around them: chase backwards from the back edges' sources,
        # collecting the loop's body in node_pool.
        for w in range(size - 1, -1, -1):
            node_pool = Vector()
            node_w = self.nodes[w].bb
            if node_w is not None:
                self.step_d(w, node_pool)
                work_list = Vector()
                node_pool.each(work_list.append)
                if node_pool.size() != 0:
                    self.type[w] = BB_REDUCIBLE
                while not work_list.is_empty():
                    x = work_list.remove_first()
                    # A predecessor outside w's subtree makes w the header of an
                    # irreducible loop; a degenerate graph ends the search.
                    non_back_size = self.non_back_preds.at(x.dfs_number).size()
                    if non_back_size > MAXNONBACKPREDS:
                        return
                    self.step_e_process_non_back_preds(w, node_pool, work_list, x)
                # Every strongly connected component found becomes a loop.
                if node_pool.size() > 0 or self.type[w] == BB_SELF:
                    loop = self.lsg.create_new_loop(node_w, self.type[w] != BB_IRREDUCIBLE)
                    self.set_loop_attributes(w, node_pool, loop)

    def step_e_process_non_back_preds(self, w, node_pool, work_list, x):
        def process(it):
            y = self.nodes[it]
            ydash = y.find_set()
            if not self.is_ancestor(w, ydash.dfs_number):
                self.type[w] = BB_IRREDUCIBLE
                self.non_back_preds.at(w).add(ydash.dfs_number)
            elif ydash.dfs_number != w:
                work_list.append(ydash)
                node_pool.append(ydash)
        self.non_back_preds.at(x.dfs_number).each(process)

    def set_loop_attributes(self, w, node_pool, loop):
        self.nodes[w].loop = loop

        def attach(node):
            self.header[node.dfs_number] = w
            node.union(self.nodes[w])
            # Nested loops are linked, not added.
            if node.loop is not None:
                node.loop.set_parent(loop)
            else:
                loop.add_node(node.bb)
        node_pool.each(attach)

    def step_d(self, w, node_pool):
        def collect(v):
            if v != w:
                node_pool.append(self.nodes[v].find_set())
            else:
                self.type[w] = BB_SELF
        self.back_preds.at(w).each(collect)


class LoopTesterApp:
    def __init__(self):
        self.cfg = ControlFlowGraph()
        self.lsg = LoopStructureGraph()
        self.cfg.create_node(0)

    def main(self, num_dummy_loops, find_loop_iterations, par_loops, ppar_loops,
             pppar_loops):
        self.construct_simple_cfg()
        self.add_dummy_loops(num_dummy_loops)
        self.construct_cfg(par_loops, ppar_loops, pppar_loops)
        self.find_loops(self.lsg)
        for _ in range(find_loop_iterations):
            self.find_loops(LoopStructureGraph())
        self.lsg.calculate_nesting_level()
        return [self.lsg.num_loops(), self.cfg.num_nodes()]

    def build_diamond(self, start):
        """An if/then/else: four blocks in a diamond."""
        bb0 = start
        BasicBlockEdge(self.cfg, bb0, bb0 + 1)
        BasicBlockEdge(self.cfg, bb0, bb0 + 2)
        BasicBlockEdge(self.cfg, bb0 + 1, bb0 + 3)
        BasicBlockEdge(self.cfg, bb0 + 2, bb0 + 3)
        return bb0 + 3

    def build_connect(self, start, end):
        BasicBlockEdge(self.cfg, start, end)

    def build_straight(self, start, n):
        for i in range(n):
            self.build_connect(start + i, start + i + 1)
        return start + n

    def build_base_loop(self, from_name):
        """A loop with two diamonds in it."""
        header = self.build_straight(from_name, 1)
        diamond1 = self.build_diamond(header)
        d11 = self.build_straight(diamond1, 1)
        diamond2 = self.build_diamond(d11)
        footer = self.build_straight(diamond2, 1)
        self.build_connect(diamond2, d11)
        self.build_connect(diamond1, header)
        self.build_connect(footer, from_name)
        return self.build_straight(footer, 1)

    def construct_cfg(self, par_loops, ppar_loops, pppar_loops):
        n = 2
        for _ in range(par_loops):
            self.cfg.create_node(n + 1)
            self.build_connect(2, n + 1)
            n = n + 1
            for _ in range(ppar_loops):
                top = n
                n = self.build_straight(n, 1)
                for _ in range(pppar_loops):
                    n = self.build_base_loop(n)
                bottom = self.build_straight(n, 1)
                self.build_connect(n, top)
                n = bottom
            self.build_connect(n, 0)

    def add_dummy_loops(self, num_dummy_loops):
        for _ in range(num_dummy_loops):
            self.find_loops(self.lsg)

    def find_loops(self, loop_structure):
        HavlakLoopFinder(self.cfg, loop_structure).find_loops()

    def construct_simple_cfg(self):
        self.cfg.create_node(0)
        self.build_base_loop(0)
        self.cfg.create_node(1)
        BasicBlockEdge(self.cfg, 0, 2)


class Havlak:
    def inner_benchmark_loop(self, inner_iterations, find_loop_iterations):
        result = LoopTesterApp().main(inner_iterations, find_loop_iterations, 10, 10, 5)
        return self.verify_result(result, inner_iterations)

    def verify_result(self, result, inner_iterations):
        if inner_iterations not in EXPECTED:
            sys.exit(f"Havlak: no expected result for {inner_iterations} iterations "
                     f"(result {result[0]}, {result[1]})")
        return result[0] == EXPECTED[inner_iterations] and result[1] == 5213


def main():
    inner_iterations = 1500  # awfy-size quick=1
    find_loop_iterations = 50  # awfy-size quick=0
    if not Havlak().inner_benchmark_loop(inner_iterations, find_loop_iterations):
        sys.exit("Havlak: wrong result")
    print(f"Havlak: {inner_iterations} iterations verified")


main()
