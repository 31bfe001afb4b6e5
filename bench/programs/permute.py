# Permute ("Are We Fast Yet?" suite): visits every permutation of six elements by
# recursive swapping, counting the calls (8660).
import sys


class Permute:
    def __init__(self):
        self.count = 0
        self.v = None

    def benchmark(self):
        self.count = 0
        self.v = [0] * 6
        self.permute(6)
        return self.count

    def permute(self, n):
        self.count += 1
        if n != 0:
            n1 = n - 1
            self.permute(n1)
            for i in range(n1, -1, -1):
                self.swap(n1, i)
                self.permute(n1)
                self.swap(n1, i)

    def swap(self, i, j):
        v = self.v
        tmp = v[i]
        v[i] = v[j]
        v[j] = tmp

    def verify_result(self, result):
        return result == 8660


def main():
    inner_iterations = 1000  # awfy-size quick=20
    bench = Permute()
    for _ in range(inner_iterations):
        if not bench.verify_result(bench.benchmark()):
            sys.exit("Permute: wrong result")
    print(f"Permute: {inner_iterations} iterations verified")


main()
