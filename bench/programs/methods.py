class Counter:
    def __init__(self):
        self.count = 0
        self.step = 1

    def add(self, n):
        self.count = self.count + n * self.step
        return self.count


def main():
    c = Counter()
    i = 0
    while i < 16000000:
        c.add(i)
        i = i + 1
    print(int(c.count))


main()
