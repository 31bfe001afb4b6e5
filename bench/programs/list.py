# List ("Are We Fast Yet?" suite): builds linked lists of 15, 10 and 6 elements and runs
# the recursive tail function (Takeuchi's on lists) over them; the result is the length
# of the list it returns (10).
import sys


class Element:
    def __init__(self, val, next):
        self.val = val
        self.next = next

    def length(self):
        if self.next is None:
            return 1
        return 1 + self.next.length()


class List:
    def benchmark(self):
        result = self.tail(self.make_list(15), self.make_list(10), self.make_list(6))
        return result.length()

    def make_list(self, length):
        if length == 0:
            return None
        return Element(length, self.make_list(length - 1))

    def is_shorter_than(self, x, y):
        x_tail = x
        y_tail = y
        while y_tail is not None:
            if x_tail is None:
                return True
            x_tail = x_tail.next
            y_tail = y_tail.next
        return False

    def tail(self, x, y, z):
        if self.is_shorter_than(y, x):
            return self.tail(self.tail(x.next, y, z), self.tail(y.next, z, x),
                             self.tail(z.next, x, y))
        return z

    def verify_result(self, result):
        return result == 10


def main():
    inner_iterations = 1500  # awfy-size quick=20
    bench = List()
    for _ in range(inner_iterations):
        if not bench.verify_result(bench.benchmark()):
            sys.exit("List: wrong result")
    print(f"List: {inner_iterations} iterations verified")


main()
