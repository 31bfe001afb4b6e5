# Appends 10 million numbers to a list one at a time, then sums them by index: the
# list's growth and its indexed reads.
def main():
    l = []
    i = 0
    while i < 10000000:
        l.append(i)
        i = i + 1
    total = 0
    n = len(l)
    i = 0
    while i < n:
        total = total + l[i]
        i = i + 1
    print(total)


main()
