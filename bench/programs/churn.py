# Allocation churn: a small object and a three-element list holding it each round;
# neither outlives the round.
class Point:
    def __init__(self, x, y):
        self.x = x
        self.y = y


def main():
    total = 0
    i = 0
    while i < 5000000:
        p = Point(i, 1)
        pair = [p, i, 2]
        total = total + pair[1] + pair[0].y
        i = i + 1
    print(int(total))


main()
