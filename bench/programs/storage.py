# Storage ("Are We Fast Yet?" suite): builds a tree of arrays seven levels deep, four
# children a node and leaves of 1 to 10 empty slots drawn at random; the result is the
# number of arrays made (5461).
import sys


class Random:
    def __init__(self):
        self.seed = 74755

    def next(self):
        self.seed = ((self.seed * 1309) + 13849) & 65535
        return self.seed


class Storage:
    def __init__(self):
        self.count = 0

    def benchmark(self):
        random = Random()
        self.count = 0
        self.build_tree_depth(7, random)
        return self.count

    def build_tree_depth(self, depth, random):
        self.count += 1
        if depth == 1:
            return [None] * (random.next() % 10 + 1)
        array = [None] * 4
        for i in range(4):
            array[i] = self.build_tree_depth(depth - 1, random)
        return array

    def verify_result(self, result):
        return result == 5461


def main():
    inner_iterations = 1000  # awfy-size quick=20
    bench = Storage()
    for _ in range(inner_iterations):
        if not bench.verify_result(bench.benchmark()):
            sys.exit("Storage: wrong result")
    print(f"Storage: {inner_iterations} iterations verified")


main()
