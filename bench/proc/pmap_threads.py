# The same 64 times fib(24) as pmap.vrl, with concurrent.futures.ThreadPoolExecutor.
import concurrent.futures
import os


def fib(n):
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)


def job(i):
    return fib(24)


with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
    print(sum(pool.map(job, range(64))))
