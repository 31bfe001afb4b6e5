# The same 64 times fib(24) as pmap.vrl, with multiprocessing.Pool.map (one process per core).
import multiprocessing


def fib(n):
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)


def job(i):
    return fib(24)


if __name__ == "__main__":
    with multiprocessing.Pool() as pool:
        print(sum(pool.map(job, range(64))))
