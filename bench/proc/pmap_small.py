# Writes the pmap_small programs: proc.parallel_map of a trivial function over 100,000
# elements, and the same program without the map (its start-up and list building), whose
# difference is the cost of the map itself.
#   usage: pmap_small.py DIR
import sys

N = 100000
items = ",".join(str(i) for i in range(N))
head = "system Main {\n  inc(x) {\n    return x + 1\n  }\n  launch() {\n    l = [" + items + "]\n"
with open(sys.argv[1] + "/pmap_small.vrl", "w") as f:
    f.write(head + '    r = proc.parallel_map(l, "inc")\n    transmit(r[99999])\n  }\n}\n')
with open(sys.argv[1] + "/pmap_small_base.vrl", "w") as f:
    f.write(head + "    transmit(l[99999] + 1)\n  }\n}\n")
