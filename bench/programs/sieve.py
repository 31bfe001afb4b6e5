# Sieve ("Are We Fast Yet?" suite): the sieve of Eratosthenes over 5000 flags; the
# result is the number of primes found (669).
import sys


class Sieve:
    def benchmark(self):
        flags = [True] * 5000
        return self.sieve(flags, 5000)

    def sieve(self, flags, size):
        prime_count = 0
        for i in range(2, size + 1):
            if flags[i - 1]:
                prime_count += 1
                k = i + i
                while k <= size:
                    flags[k - 1] = False
                    k += i
        return prime_count

    def verify_result(self, result):
        return result == 669


def main():
    inner_iterations = 3000  # awfy-size quick=20
    bench = Sieve()
    for _ in range(inner_iterations):
        if not bench.verify_result(bench.benchmark()):
            sys.exit("Sieve: wrong result")
    print(f"Sieve: {inner_iterations} iterations verified")


main()
