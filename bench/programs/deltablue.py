# DeltaBlue ("Are We Fast Yet?" suite): the incremental constraint solver of Freeman-
# Benson, Maloney and Borning. A chain of n equality constraints and a projection of n
# scale constraints are planned and replanned; every step checks the values it expects
# (n is the inner-iteration count). The suite's Vector (with its own sort) is written
# here, as in the suite. As in the Vantorel program, strength symbols are the numbers
# 0 to 7 with a list of strengths indexed by them, and a direction is 0, 1 or 2;
# identity is Python's own.
import sys

NONE, FORWARD, BACKWARD = 0, 1, 2
REQUIRED, PREFERRED, STRONG_DEFAULT, DEFAULT = 1, 3, 4, 5


class Vector:
    def __init__(self):
        self.storage = []
        self.first_idx = 0
        self.last_idx = 0

    @staticmethod
    def with_element(elem):
        v = Vector()
        v.append(elem)
        return v

    def at(self, idx):
        return self.storage[idx]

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

    def remove_first(self):
        if self.is_empty():
            return None
        self.first_idx += 1
        return self.storage[self.first_idx - 1]

    def remove(self, obj):
        new_storage = []
        found = False
        storage = self.storage
        for i in range(self.first_idx, self.last_idx):
            it = storage[i]
            if it is obj:
                found = True
            else:
                new_storage.append(it)
        self.storage = new_storage
        self.first_idx = 0
        self.last_idx = len(new_storage)
        return found

    def sort(self, fn):
        if self.size() > 0:
            self.sort_range(self.first_idx, self.last_idx - 1, fn)

    def sort_range(self, i, j, fn):
        n = j + 1 - i
        if n <= 1:
            return
        storage = self.storage
        di = storage[i]
        dj = storage[j]
        if not fn(di, dj):
            storage[i] = dj
            storage[j] = di
            di, dj = dj, di
        if n > 2:
            ij = (i + j) // 2
            dij = storage[ij]
            if fn(di, dij):
                if not fn(dij, dj):
                    storage[j] = storage[ij]
                    storage[ij] = dj
                    dij = dj
            else:
                storage[i] = storage[ij]
                storage[ij] = di
                dij = di
            if n > 3:
                k = i
                l = j - 1
                while True:
                    while k <= l and fn(dij, storage[l]):
                        l -= 1
                    k += 1
                    while k <= l and fn(storage[k], dij):
                        k += 1
                    if k > l:
                        break
                    storage[k], storage[l] = storage[l], storage[k]
                self.sort_range(i, l, fn)
                self.sort_range(k, j, fn)


class Plan(Vector):
    def execute(self):
        self.each(lambda c: c.execute())


class Strength:
    def __init__(self, sym, value):
        self.symbolic_value = sym
        self.arithmetic_value = value

    def same_as(self, s):
        return self.arithmetic_value == s.arithmetic_value

    def stronger(self, s):
        return self.arithmetic_value < s.arithmetic_value

    def weaker(self, s):
        return self.arithmetic_value > s.arithmetic_value

    def strongest(self, s):
        if s.stronger(self):
            return s
        return self

    def weakest(self, s):
        if s.weaker(self):
            return s
        return self


# Symbols: absolute strongest 0, required 1, strong preferred 2, preferred 3,
# strong default 4, default 5, weak default 6, absolute weakest 7.
STRENGTHS = [Strength(sym, value) for sym, value in
             enumerate([-10000, -800, -600, -400, -200, 0, 500, 10000])]
ABSOLUTE_WEAKEST = STRENGTHS[7]
REQUIRED_STRENGTH = STRENGTHS[REQUIRED]


class AbstractConstraint:
    def __init__(self, sym):
        self.strength = STRENGTHS[sym]

    def is_input(self):
        return False

    def add_constraint(self, planner):
        self.add_to_graph()
        planner.incremental_add(self)

    def destroy_constraint(self, planner):
        if self.is_satisfied():
            planner.incremental_remove(self)
        self.remove_from_graph()

    def inputs_known(self, mark):
        return not self.inputs_has_one(
            lambda v: not (v.mark == mark or v.stay or v.determined_by is None))

    def satisfy(self, mark, planner):
        self.choose_method(mark)
        if self.is_satisfied():
            def mark_input(i):
                i.mark = mark
            self.inputs_do(mark_input)
            out = self.output()
            overridden = out.determined_by
            if overridden is not None:
                overridden.mark_unsatisfied()
            out.determined_by = self
            if not planner.add_propagate(self, mark):
                raise RuntimeError("Cycle encountered adding: Constraint removed")
            out.mark = mark
            return overridden
        if self.strength.same_as(REQUIRED_STRENGTH):
            raise RuntimeError("Failed to satisfy a required constraint")
        return None


class BinaryConstraint(AbstractConstraint):
    def __init__(self, v1, v2, sym):
        super().__init__(sym)
        self.v1 = v1
        self.v2 = v2
        self.direction = NONE

    def is_satisfied(self):
        return self.direction != NONE

    def add_to_graph(self):
        self.v1.add_constraint(self)
        self.v2.add_constraint(self)
        self.direction = NONE

    def remove_from_graph(self):
        if self.v1 is not None:
            self.v1.remove_constraint(self)
        if self.v2 is not None:
            self.v2.remove_constraint(self)
        self.direction = NONE

    def choose_method(self, mark):
        if self.v1.mark == mark:
            if self.v2.mark != mark and self.strength.stronger(self.v2.walk_strength):
                self.direction = FORWARD
            else:
                self.direction = NONE
            return self.direction
        if self.v2.mark == mark:
            if self.v1.mark != mark and self.strength.stronger(self.v1.walk_strength):
                self.direction = BACKWARD
            else:
                self.direction = NONE
            return self.direction
        # Neither variable is marked: a choice.
        if self.v1.walk_strength.weaker(self.v2.walk_strength):
            if self.strength.stronger(self.v1.walk_strength):
                self.direction = BACKWARD
            else:
                self.direction = NONE
            return self.direction
        if self.strength.stronger(self.v2.walk_strength):
            self.direction = FORWARD
        else:
            self.direction = NONE
        return self.direction

    def inputs_do(self, fn):
        if self.direction == FORWARD:
            fn(self.v1)
        else:
            fn(self.v2)

    def inputs_has_one(self, fn):
        if self.direction == FORWARD:
            return fn(self.v1)
        return fn(self.v2)

    def mark_unsatisfied(self):
        self.direction = NONE

    def output(self):
        if self.direction == FORWARD:
            return self.v2
        return self.v1

    def recalculate(self):
        ihn, out = self.v2, self.v1
        if self.direction == FORWARD:
            ihn, out = self.v1, self.v2
        out.walk_strength = self.strength.weakest(ihn.walk_strength)
        out.stay = ihn.stay
        if out.stay:
            self.execute()


class UnaryConstraint(AbstractConstraint):
    def __init__(self, v, sym, planner):
        super().__init__(sym)
        self.output_v = v
        self.satisfied = False
        self.add_constraint(planner)

    def is_satisfied(self):
        return self.satisfied

    def add_to_graph(self):
        self.output_v.add_constraint(self)
        self.satisfied = False

    def remove_from_graph(self):
        if self.output_v is not None:
            self.output_v.remove_constraint(self)
        self.satisfied = False

    def choose_method(self, mark):
        self.satisfied = (self.output_v.mark != mark
                          and self.strength.stronger(self.output_v.walk_strength))
        return None

    def inputs_do(self, fn):
        pass

    def inputs_has_one(self, fn):
        return False

    def mark_unsatisfied(self):
        self.satisfied = False

    def output(self):
        return self.output_v

    def recalculate(self):
        self.output_v.walk_strength = self.strength
        self.output_v.stay = not self.is_input()
        if self.output_v.stay:
            self.execute()


class EditConstraint(UnaryConstraint):
    def is_input(self):
        return True

    def execute(self):
        pass


class StayConstraint(UnaryConstraint):
    def execute(self):
        pass


class EqualityConstraint(BinaryConstraint):
    def __init__(self, v1, v2, sym, planner):
        super().__init__(v1, v2, sym)
        self.add_constraint(planner)

    def execute(self):
        if self.direction == FORWARD:
            self.v2.value = self.v1.value
        else:
            self.v1.value = self.v2.value


class ScaleConstraint(BinaryConstraint):
    def __init__(self, src, scale, offset, dest, sym, planner):
        super().__init__(src, dest, sym)
        self.scale = scale
        self.offset = offset
        self.add_constraint(planner)

    def add_to_graph(self):
        self.v1.add_constraint(self)
        self.v2.add_constraint(self)
        self.scale.add_constraint(self)
        self.offset.add_constraint(self)
        self.direction = NONE

    def remove_from_graph(self):
        if self.v1 is not None:
            self.v1.remove_constraint(self)
        if self.v2 is not None:
            self.v2.remove_constraint(self)
        if self.scale is not None:
            self.scale.remove_constraint(self)
        if self.offset is not None:
            self.offset.remove_constraint(self)
        self.direction = NONE

    def execute(self):
        if self.direction == FORWARD:
            self.v2.value = self.v1.value * self.scale.value + self.offset.value
        else:
            self.v1.value = (self.v2.value - self.offset.value) / self.scale.value

    def inputs_do(self, fn):
        if self.direction == FORWARD:
            fn(self.v1)
        else:
            fn(self.v2)
        fn(self.scale)
        fn(self.offset)

    def recalculate(self):
        ihn, out = self.v2, self.v1
        if self.direction == FORWARD:
            ihn, out = self.v1, self.v2
        out.walk_strength = self.strength.weakest(ihn.walk_strength)
        out.stay = ihn.stay and self.scale.stay and self.offset.stay
        if out.stay:
            self.execute()


class Variable:
    def __init__(self, value):
        self.value = value
        self.constraints = Vector()
        self.determined_by = None
        self.walk_strength = ABSOLUTE_WEAKEST
        self.stay = True
        self.mark = 0

    def add_constraint(self, c):
        self.constraints.append(c)

    def remove_constraint(self, c):
        self.constraints.remove(c)
        if self.determined_by is c:
            self.determined_by = None


class Planner:
    def __init__(self):
        self.current_mark = 1

    def incremental_add(self, c):
        mark = self.new_mark()
        overridden = c.satisfy(mark, self)
        while overridden is not None:
            overridden = overridden.satisfy(mark, self)

    def incremental_remove(self, c):
        out = c.output()
        c.mark_unsatisfied()
        c.remove_from_graph()
        unsatisfied = self.remove_propagate_from(out)
        unsatisfied.each(self.incremental_add)

    def extract_plan_from_constraints(self, constraints):
        sources = Vector()

        def add_source(c):
            if c.is_input() and c.is_satisfied():
                sources.append(c)
        constraints.each(add_source)
        return self.make_plan(sources)

    def make_plan(self, sources):
        mark = self.new_mark()
        plan = Plan()
        todo = sources
        while not todo.is_empty():
            c = todo.remove_first()
            if c.output().mark != mark and c.inputs_known(mark):
                plan.append(c)
                c.output().mark = mark
                self.add_constraints_consuming_to(c.output(), todo)
        return plan

    def add_constraints_consuming_to(self, v, coll):
        determining = v.determined_by

        def consume(c):
            if c is not determining and c.is_satisfied():
                coll.append(c)
        v.constraints.each(consume)

    def add_propagate(self, c, mark):
        todo = Vector.with_element(c)
        while not todo.is_empty():
            d = todo.remove_first()
            if d.output().mark == mark:
                self.incremental_remove(c)
                return False
            d.recalculate()
            self.add_constraints_consuming_to(d.output(), todo)
        return True

    def change_var(self, variable, value):
        edit = EditConstraint(variable, PREFERRED, self)
        plan = self.extract_plan_from_constraints(Vector.with_element(edit))
        for _ in range(10):
            variable.value = value
            plan.execute()
        edit.destroy_constraint(self)

    def constraints_consuming(self, v, fn):
        determining = v.determined_by

        def consume(c):
            if c is not determining and c.is_satisfied():
                fn(c)
        v.constraints.each(consume)

    def new_mark(self):
        mark = self.current_mark
        self.current_mark = mark + 1
        return mark

    def remove_propagate_from(self, out):
        unsatisfied = Vector()
        out.determined_by = None
        out.walk_strength = ABSOLUTE_WEAKEST
        out.stay = True
        todo = Vector.with_element(out)
        while not todo.is_empty():
            v = todo.remove_first()

            def collect(c):
                if not c.is_satisfied():
                    unsatisfied.append(c)
            v.constraints.each(collect)

            def propagate(c):
                c.recalculate()
                todo.append(c.output())
            self.constraints_consuming(v, propagate)
        unsatisfied.sort(lambda c1, c2: c1.strength.stronger(c2.strength))
        return unsatisfied


class DeltaBlue:
    def chain_test(self, n):
        """A long chain of equality constraints with a stay constraint at one end and an
        edit constraint at the other, whose values must reach the far end."""
        planner = Planner()
        variables = [Variable(0) for _ in range(n + 1)]
        for i in range(n):
            EqualityConstraint(variables[i], variables[i + 1], REQUIRED, planner)
        StayConstraint(variables[n], STRONG_DEFAULT, planner)
        edit = EditConstraint(variables[0], PREFERRED, planner)
        plan = planner.extract_plan_from_constraints(Vector.with_element(edit))
        for i in range(100):
            variables[0].value = i
            plan.execute()
            if variables[n].value != i:
                raise RuntimeError("Chain test failed!")
        edit.destroy_constraint(planner)

    def projection_test(self, n):
        """Two sets of variables related by a scale and an offset; each side and the
        factors change in turn."""
        planner = Planner()
        dests = Vector()
        scale = Variable(10)
        offset = Variable(1000)
        src = dst = None
        for i in range(n):
            src = Variable(i)
            dst = Variable(i)
            dests.append(dst)
            StayConstraint(src, DEFAULT, planner)
            ScaleConstraint(src, scale, offset, dst, REQUIRED, planner)
        planner.change_var(src, 17)
        if dst.value != 1170:
            raise RuntimeError("Projection 1 failed")
        planner.change_var(dst, 1050)
        if src.value != 5:
            raise RuntimeError("Projection 2 failed")
        planner.change_var(scale, 5)
        for i in range(n - 1):
            if dests.at(i).value != i * 5 + 1000:
                raise RuntimeError("Projection 3 failed")
        planner.change_var(offset, 2000)
        for i in range(n - 1):
            if dests.at(i).value != i * 5 + 2000:
                raise RuntimeError("Projection 4 failed")

    def inner_benchmark_loop(self, inner_iterations):
        self.chain_test(inner_iterations)
        self.projection_test(inner_iterations)
        return True


def main():
    inner_iterations = 12000  # awfy-size quick=100
    if not DeltaBlue().inner_benchmark_loop(inner_iterations):
        sys.exit("DeltaBlue: wrong result")
    print(f"DeltaBlue: {inner_iterations} iterations verified")


main()
