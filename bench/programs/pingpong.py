# Two threads pass a counter back and forth 200000 times through two queues.
import queue
import threading

n = 200000
to_ponger = queue.Queue()
to_main = queue.Queue()


def ponger():
    for _ in range(n):
        v = to_ponger.get()
        to_main.put(v + 1)


t = threading.Thread(target=ponger)
t.start()
v = 0
for _ in range(n):
    to_ponger.put(v)
    v = to_main.get()
t.join()
print(v)
