# CD ("Are We Fast Yet?" suite): Titzer's and Vitek's collision detector for aircraft.
# Each of 200 frames moves the aircraft, keeps their last positions in a red-black tree,
# draws every motion onto a map of 2 x 2 voxels (a red-black tree too) and tests the
# motions that share a voxel for intersection; the result is the number of collisions,
# checked against the suite's counts for the number of aircraft (the inner-iteration
# count: 250 gives 10830, 10 gives 390). The voxel test divides only along an axis the
# aircraft moves on.
import math
import sys

MIN_X = 0.0
MIN_Y = 0.0
MAX_X = 1000.0
MAX_Y = 1000.0
MIN_Z = 0.0
MAX_Z = 10.0
PROXIMITY_RADIUS = 1.0
GOOD_VOXEL_SIZE = PROXIMITY_RADIUS * 2.0
EXPECTED = {1000: 14484, 500: 14484, 250: 10830, 100: 4305, 10: 390}


class Vector:
    def __init__(self):
        self.storage = []

    def append(self, elem):
        self.storage.append(elem)

    def size(self):
        return len(self.storage)

    def at(self, idx):
        return self.storage[idx]

    def each(self, fn):
        for elem in self.storage:
            fn(elem)


def compare_numbers(a, b):
    if a == b:
        return 0
    if a < b:
        return -1
    if a > b:
        return 1
    # NaN is smaller than any other number.
    if a == a:
        return 1
    return -1


def spans_frame(low, high):
    """Whether a motion's interval [low, high] meets the frame's [0, 1]."""
    return (low <= 1.0 <= high) or (low <= 0.0 <= high) or (0.0 <= low and high <= 1.0)


class Vector2D:
    def __init__(self, x, y):
        self.x = x
        self.y = y

    def plus(self, other):
        return Vector2D(self.x + other.x, self.y + other.y)

    def minus(self, other):
        return Vector2D(self.x - other.x, self.y - other.y)

    def compare_to(self, other):
        result = compare_numbers(self.x, other.x)
        if result != 0:
            return result
        return compare_numbers(self.y, other.y)


class Vector3D:
    def __init__(self, x, y, z):
        self.x = x
        self.y = y
        self.z = z

    def plus(self, other):
        return Vector3D(self.x + other.x, self.y + other.y, self.z + other.z)

    def minus(self, other):
        return Vector3D(self.x - other.x, self.y - other.y, self.z - other.z)

    def dot(self, other):
        return self.x * other.x + self.y * other.y + self.z * other.z

    def squared_magnitude(self):
        return self.dot(self)

    def magnitude(self):
        return math.sqrt(self.squared_magnitude())

    def times(self, amount):
        return Vector3D(self.x * amount, self.y * amount, self.z * amount)


def tree_minimum(x):
    current = x
    while current.left is not None:
        current = current.left
    return current


class Node:
    def __init__(self, key, value):
        self.key = key
        self.value = value
        self.left = None
        self.right = None
        self.parent = None
        self.color = "red"

    def successor(self):
        x = self
        if x.right is not None:
            return tree_minimum(x.right)
        y = x.parent
        while y is not None and x is y.right:
            x = y
            y = y.parent
        return y


class RbtEntry:
    def __init__(self, key, value):
        self.key = key
        self.value = value


class InsertResult:
    def __init__(self, is_new_entry, new_node, old_value):
        self.is_new_entry = is_new_entry
        self.new_node = new_node
        self.old_value = old_value


class RedBlackTree:
    def __init__(self):
        self.root = None

    def put(self, key, value):
        insertion_result = self.tree_insert(key, value)
        if not insertion_result.is_new_entry:
            return insertion_result.old_value
        x = insertion_result.new_node
        while x is not self.root and x.parent.color == "red":
            if x.parent is x.parent.parent.left:
                y = x.parent.parent.right
                if y is not None and y.color == "red":
                    # Case 1
                    x.parent.color = "black"
                    y.color = "black"
                    x.parent.parent.color = "red"
                    x = x.parent.parent
                else:
                    if x is x.parent.right:
                        # Case 2
                        x = x.parent
                        self.left_rotate(x)
                    # Case 3
                    x.parent.color = "black"
                    x.parent.parent.color = "red"
                    self.right_rotate(x.parent.parent)
            else:
                # The same with left and right exchanged.
                y = x.parent.parent.left
                if y is not None and y.color == "red":
                    x.parent.color = "black"
                    y.color = "black"
                    x.parent.parent.color = "red"
                    x = x.parent.parent
                else:
                    if x is x.parent.left:
                        x = x.parent
                        self.right_rotate(x)
                    x.parent.color = "black"
                    x.parent.parent.color = "red"
                    self.left_rotate(x.parent.parent)
        self.root.color = "black"
        return None

    def remove(self, key):
        z = self.find_node(key)
        if z is None:
            return None
        # y is the node to be unlinked from the tree.
        if z.left is None or z.right is None:
            y = z
        else:
            y = z.successor()
        # y is not None here; x, the child of y that may replace it, may be.
        x = y.left if y.left is not None else y.right
        if x is not None:
            x.parent = y.parent
            x_parent = x.parent
        else:
            x_parent = y.parent
        if y.parent is None:
            self.root = x
        elif y is y.parent.left:
            y.parent.left = x
        else:
            y.parent.right = x
        if y is not z:
            if y.color == "black":
                self.remove_fixup(x, x_parent)
            y.parent = z.parent
            y.color = z.color
            y.left = z.left
            y.right = z.right
            if z.left is not None:
                z.left.parent = y
            if z.right is not None:
                z.right.parent = y
            if z.parent is not None:
                if z.parent.left is z:
                    z.parent.left = y
                else:
                    z.parent.right = y
            else:
                self.root = y
        elif y.color == "black":
            self.remove_fixup(x, x_parent)
        return z.value

    def get(self, key):
        node = self.find_node(key)
        if node is not None:
            return node.value
        return None

    def for_each(self, fn):
        if self.root is None:
            return
        current = tree_minimum(self.root)
        while current is not None:
            fn(RbtEntry(current.key, current.value))
            current = current.successor()

    def find_node(self, key):
        current = self.root
        while current is not None:
            comparison_result = key.compare_to(current.key)
            if comparison_result == 0:
                return current
            if comparison_result < 0:
                current = current.left
            else:
                current = current.right
        return None

    def tree_insert(self, key, value):
        y = None
        x = self.root
        while x is not None:
            y = x
            comparison_result = key.compare_to(x.key)
            if comparison_result < 0:
                x = x.left
            elif comparison_result > 0:
                x = x.right
            else:
                old_value = x.value
                x.value = value
                return InsertResult(False, None, old_value)
        z = Node(key, value)
        z.parent = y
        if y is None:
            self.root = z
        elif key.compare_to(y.key) < 0:
            y.left = z
        else:
            y.right = z
        return InsertResult(True, z, None)

    def left_rotate(self, x):
        y = x.right
        # y's left subtree becomes x's right subtree.
        x.right = y.left
        if y.left is not None:
            y.left.parent = x
        # x's parent becomes y's.
        y.parent = x.parent
        if x.parent is None:
            self.root = y
        elif x is x.parent.left:
            x.parent.left = y
        else:
            x.parent.right = y
        # x goes on y's left.
        y.left = x
        x.parent = y
        return y

    def right_rotate(self, y):
        x = y.left
        # x's right subtree becomes y's left subtree.
        y.left = x.right
        if x.right is not None:
            x.right.parent = y
        # y's parent becomes x's.
        x.parent = y.parent
        if y.parent is None:
            self.root = x
        elif y is y.parent.left:
            y.parent.left = x
        else:
            y.parent.right = x
        x.right = y
        y.parent = x
        return x

    def remove_fixup(self, x, x_parent):
        while x is not self.root and (x is None or x.color == "black"):
            if x is x_parent.left:
                # w cannot be None here, by the properties of the tree.
                w = x_parent.right
                if w.color == "red":
                    # Case 1
                    w.color = "black"
                    x_parent.color = "red"
                    self.left_rotate(x_parent)
                    w = x_parent.right
                if ((w.left is None or w.left.color == "black")
                        and (w.right is None or w.right.color == "black")):
                    # Case 2
                    w.color = "red"
                    x = x_parent
                    x_parent = x.parent
                else:
                    if w.right is None or w.right.color == "black":
                        # Case 3
                        w.left.color = "black"
                        w.color = "red"
                        self.right_rotate(w)
                        w = x_parent.right
                    # Case 4
                    w.color = x_parent.color
                    x_parent.color = "black"
                    if w.right is not None:
                        w.right.color = "black"
                    self.left_rotate(x_parent)
                    x = self.root
                    x_parent = x.parent
            else:
                # The same with left and right exchanged.
                w = x_parent.left
                if w.color == "red":
                    w.color = "black"
                    x_parent.color = "red"
                    self.right_rotate(x_parent)
                    w = x_parent.left
                if ((w.right is None or w.right.color == "black")
                        and (w.left is None or w.left.color == "black")):
                    w.color = "red"
                    x = x_parent
                    x_parent = x.parent
                else:
                    if w.left is None or w.left.color == "black":
                        w.right.color = "black"
                        w.color = "red"
                        self.left_rotate(w)
                        w = x_parent.left
                    w.color = x_parent.color
                    x_parent.color = "black"
                    if w.left is not None:
                        w.left.color = "black"
                    self.right_rotate(x_parent)
                    x = self.root
                    x_parent = x.parent
        if x is not None:
            x.color = "black"


class CallSign:
    def __init__(self, value):
        self.value = value

    def compare_to(self, other):
        if self.value == other.value:
            return 0
        if self.value < other.value:
            return -1
        return 1


class Collision:
    def __init__(self, aircraft_a, aircraft_b, position):
        self.aircraft_a = aircraft_a
        self.aircraft_b = aircraft_b
        self.position = position


class Motion:
    def __init__(self, callsign, pos_one, pos_two):
        self.callsign = callsign
        self.pos_one = pos_one
        self.pos_two = pos_two

    def delta(self):
        return self.pos_two.minus(self.pos_one)

    def find_intersection(self, other):
        init1 = self.pos_one
        init2 = other.pos_one
        vec1 = self.delta()
        vec2 = other.delta()
        radius = PROXIMITY_RADIUS
        # Both aircraft move at constant speed over the frame: find the times at which
        # they are within the radius of each other, from
        # |(I1 + t V1) - (I2 + t V2)|^2 = r^2, a quadratic a t^2 + b t + c = 0.
        a = vec2.minus(vec1).squared_magnitude()
        if a != 0.0:
            b = 2.0 * init1.minus(init2).dot(vec1.minus(vec2))
            c = -radius * radius + init2.minus(init1).squared_magnitude()
            discr = b * b - 4.0 * a * c
            if discr < 0.0:
                return None
            v1 = (-b - math.sqrt(discr)) / (2.0 * a)
            v2 = (-b + math.sqrt(discr)) / (2.0 * a)
            if v1 <= v2 and spans_frame(v1, v2):
                # Report the collision at the start of the frame when it began before.
                v = 0.0 if v1 <= 0.0 else v1
                result1 = init1.plus(vec1.times(v))
                result2 = init2.plus(vec2.times(v))
                result = result1.plus(result2).times(0.5)
                if (MIN_X <= result.x <= MAX_X and MIN_Y <= result.y <= MAX_Y
                        and MIN_Z <= result.z <= MAX_Z):
                    return result
            return None
        # Same speeds in parallel (or standing still): the distance never changes.
        dist = init2.minus(init1).magnitude()
        if dist <= radius:
            return init1.plus(init2).times(0.5)
        return None


HORIZONTAL = Vector2D(GOOD_VOXEL_SIZE, 0.0)
VERTICAL = Vector2D(0.0, GOOD_VOXEL_SIZE)


class CollisionDetector:
    def __init__(self):
        self.state = RedBlackTree()

    def handle_new_frame(self, frame):
        motions = Vector()
        seen = RedBlackTree()

        def track(aircraft):
            old_position = self.state.put(aircraft.callsign, aircraft.position)
            new_position = aircraft.position
            seen.put(aircraft.callsign, True)
            if old_position is None:
                # A new aircraft counts as standing still.
                old_position = new_position
            motions.append(Motion(aircraft.callsign, old_position, new_position))
        frame.each(track)

        # Forget the aircraft that are gone.
        to_remove = Vector()

        def gone(e):
            if seen.get(e.key) is None:
                to_remove.append(e.key)
        self.state.for_each(gone)
        to_remove.each(self.state.remove)

        all_reduced = self.reduce_collision_set(motions)
        collisions = Vector()

        def check(reduced):
            n = reduced.size()
            for i in range(n):
                motion1 = reduced.at(i)
                for j in range(i + 1, n):
                    motion2 = reduced.at(j)
                    collision = motion1.find_intersection(motion2)
                    if collision is not None:
                        collisions.append(Collision(motion1.callsign, motion2.callsign,
                                                    collision))
        all_reduced.each(check)
        return collisions

    def is_in_voxel(self, voxel, motion):
        if voxel.x > MAX_X or voxel.x < MIN_X or voxel.y > MAX_Y or voxel.y < MIN_Y:
            return False
        init = motion.pos_one
        fin = motion.pos_two
        v_s = GOOD_VOXEL_SIZE
        r = PROXIMITY_RADIUS / 2.0
        v_x = voxel.x
        x0 = init.x
        xv = fin.x - init.x
        v_y = voxel.y
        y0 = init.y
        yv = fin.y - init.y
        low_x = high_x = 0
        if xv != 0.0:
            low_x = (v_x - r - x0) / xv
            high_x = (v_x + v_s + r - x0) / xv
        if xv < 0.0:
            low_x, high_x = high_x, low_x
        low_y = high_y = 0
        if yv != 0.0:
            low_y = (v_y - r - y0) / yv
            high_y = (v_y + v_s + r - y0) / yv
        if yv < 0.0:
            low_y, high_y = high_y, low_y
        return (((xv == 0.0 and v_x <= x0 + r and x0 - r <= v_x + v_s)
                 or (xv != 0.0 and spans_frame(low_x, high_x)))
                and ((yv == 0.0 and v_y <= y0 + r and y0 - r <= v_y + v_s)
                     or (yv != 0.0 and spans_frame(low_y, high_y)))
                and (xv == 0.0 or yv == 0.0
                     or (low_y <= high_x and high_x <= high_y)
                     or (low_y <= low_x and low_x <= high_y)
                     or (low_x <= low_y and high_y <= high_x)))

    def put_into_map(self, voxel_map, voxel, motion):
        array = voxel_map.get(voxel)
        if array is None:
            array = Vector()
            voxel_map.put(voxel, array)
        array.append(motion)

    def recurse(self, voxel_map, seen, next_voxel, motion):
        if not self.is_in_voxel(next_voxel, motion):
            return
        if seen.put(next_voxel, True) is not None:
            return
        self.put_into_map(voxel_map, next_voxel, motion)
        self.recurse(voxel_map, seen, next_voxel.minus(HORIZONTAL), motion)
        self.recurse(voxel_map, seen, next_voxel.plus(HORIZONTAL), motion)
        self.recurse(voxel_map, seen, next_voxel.minus(VERTICAL), motion)
        self.recurse(voxel_map, seen, next_voxel.plus(VERTICAL), motion)
        self.recurse(voxel_map, seen, next_voxel.minus(HORIZONTAL).minus(VERTICAL), motion)
        self.recurse(voxel_map, seen, next_voxel.minus(HORIZONTAL).plus(VERTICAL), motion)
        self.recurse(voxel_map, seen, next_voxel.plus(HORIZONTAL).minus(VERTICAL), motion)
        self.recurse(voxel_map, seen, next_voxel.plus(HORIZONTAL).plus(VERTICAL), motion)

    def reduce_collision_set(self, motions):
        voxel_map = RedBlackTree()
        motions.each(lambda motion: self.draw_motion_on_voxel_map(voxel_map, motion))
        result = Vector()

        def crowded(e):
            if e.value.size() > 1:
                result.append(e.value)
        voxel_map.for_each(crowded)
        return result

    def voxel_hash(self, position):
        x_div = math.floor(position.x / GOOD_VOXEL_SIZE)
        y_div = math.floor(position.y / GOOD_VOXEL_SIZE)
        x = GOOD_VOXEL_SIZE * x_div
        y = GOOD_VOXEL_SIZE * y_div
        if position.x < 0:
            x -= GOOD_VOXEL_SIZE
        if position.y < 0:
            y -= GOOD_VOXEL_SIZE
        return Vector2D(x, y)

    def draw_motion_on_voxel_map(self, voxel_map, motion):
        seen = RedBlackTree()
        return self.recurse(voxel_map, seen, self.voxel_hash(motion.pos_one), motion)


class Aircraft:
    def __init__(self, callsign, position):
        self.callsign = callsign
        self.position = position


class Simulator:
    def __init__(self, num_aircrafts):
        self.aircraft = Vector()
        for i in range(num_aircrafts):
            self.aircraft.append(CallSign(i))

    def simulate(self, time):
        frame = Vector()
        for i in range(0, self.aircraft.size() - 1, 2):
            frame.append(Aircraft(self.aircraft.at(i),
                                  Vector3D(time, math.cos(time) * 2 + i * 3, 10.0)))
            frame.append(Aircraft(self.aircraft.at(i + 1),
                                  Vector3D(time, math.sin(time) * 2 + i * 3, 10.0)))
        return frame


class CD:
    def benchmark(self, num_aircrafts):
        num_frames = 200
        simulator = Simulator(num_aircrafts)
        detector = CollisionDetector()
        actual_collisions = 0
        for i in range(num_frames):
            time = i / 10.0
            collisions = detector.handle_new_frame(simulator.simulate(time))
            actual_collisions += collisions.size()
        return actual_collisions

    def inner_benchmark_loop(self, inner_iterations):
        return self.verify_result(self.benchmark(inner_iterations), inner_iterations)

    def verify_result(self, actual_collisions, num_aircrafts):
        if num_aircrafts not in EXPECTED:
            sys.exit(f"CD: no expected result for {num_aircrafts} aircraft "
                     f"(result {actual_collisions})")
        return actual_collisions == EXPECTED[num_aircrafts]


def main():
    inner_iterations = 250  # awfy-size quick=10
    if not CD().inner_benchmark_loop(inner_iterations):
        sys.exit("CD: wrong result")
    print(f"CD: {inner_iterations} iterations verified")


main()
