# Starts 20000 threads that each put one reply on a queue; the main thread sums them.
import queue
import threading

n = 20000
replies = queue.Queue()
threads = []
for i in range(n):
    t = threading.Thread(target=replies.put, args=(i,))
    t.start()
    threads.append(t)
total = 0
for _ in range(n):
    total += replies.get()
for t in threads:
    t.join()
print(total)
