# A thousand generators and the main loop in a ring pass a token 500 times around
# (threads with queues would measure the interpreter's lock, not message passing).
n, rounds = 1000, 500


def node():
    v = yield
    for _ in range(rounds):
        v = yield v + 1


nodes = []
for _ in range(n):
    g = node()
    next(g)
    nodes.append(g)
v = 0
for _ in range(rounds):
    for g in nodes:
        v = g.send(v)
print(v)
