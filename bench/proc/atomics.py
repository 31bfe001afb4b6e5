# The peer of atomics.vrl: 4 threads each add 1 to one shared counter 250,000 times under a
# lock (Python has no atomic number cell).
import threading

lock = threading.Lock()
total = 0


def adder(n):
    global total
    for _ in range(n):
        with lock:
            total += 1


threads = [threading.Thread(target=adder, args=(250000,)) for _ in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(total)
