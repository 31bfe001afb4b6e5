# Bounce ("Are We Fast Yet?" suite): 100 balls with random positions and speeds bounce
# in a 500 x 500 box for 50 steps; the result is the number of bounces (1331).
import sys


class Random:
    def __init__(self):
        self.seed = 74755

    def next(self):
        self.seed = ((self.seed * 1309) + 13849) & 65535
        return self.seed


class Ball:
    def __init__(self, random):
        self.x = random.next() % 500
        self.y = random.next() % 500
        self.x_vel = (random.next() % 300) - 150
        self.y_vel = (random.next() % 300) - 150

    def bounce(self):
        x_limit = 500
        y_limit = 500
        bounced = False
        self.x += self.x_vel
        self.y += self.y_vel
        if self.x > x_limit:
            self.x = x_limit
            self.x_vel = 0 - abs(self.x_vel)
            bounced = True
        if self.x < 0:
            self.x = 0
            self.x_vel = abs(self.x_vel)
            bounced = True
        if self.y > y_limit:
            self.y = y_limit
            self.y_vel = 0 - abs(self.y_vel)
            bounced = True
        if self.y < 0:
            self.y = 0
            self.y_vel = abs(self.y_vel)
            bounced = True
        return bounced


class Bounce:
    def benchmark(self):
        random = Random()
        ball_count = 100
        bounces = 0
        balls = [Ball(random) for _ in range(ball_count)]
        for _ in range(50):
            for ball in balls:
                if ball.bounce():
                    bounces += 1
        return bounces

    def verify_result(self, result):
        return result == 1331


def main():
    inner_iterations = 1500  # awfy-size quick=20
    bench = Bounce()
    for _ in range(inner_iterations):
        if not bench.verify_result(bench.benchmark()):
            sys.exit("Bounce: wrong result")
    print(f"Bounce: {inner_iterations} iterations verified")


main()
