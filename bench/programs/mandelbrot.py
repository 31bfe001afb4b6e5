# Mandelbrot ("Are We Fast Yet?" suite): the Mandelbrot set on a size x size grid,
# 50 iterations a point, folded into one byte checksum. The size is the inner-iteration
# count; the suite gives the checksums of sizes 500, 750 and 1, and 100 was agreed here
# by the three twins.
import sys

EXPECTED = {500: 191, 750: 50, 100: 239, 1: 128}


class Mandelbrot:
    def mandelbrot(self, size):
        total = 0
        byte_acc = 0
        bit_num = 0
        y = 0
        while y < size:
            ci = (2.0 * y / size) - 1.0
            x = 0
            while x < size:
                zrzr = 0.0
                zi = 0.0
                zizi = 0.0
                cr = (2.0 * x / size) - 1.5
                z = 0
                not_done = True
                escape = 0
                while not_done and z < 50:
                    zr = zrzr - zizi + cr
                    zi = 2.0 * zr * zi + ci
                    zrzr = zr * zr
                    zizi = zi * zi
                    if zrzr + zizi > 4.0:
                        not_done = False
                        escape = 1
                    z += 1
                byte_acc = (byte_acc << 1) + escape
                bit_num += 1
                if bit_num == 8:
                    total ^= byte_acc
                    byte_acc = 0
                    bit_num = 0
                elif x == size - 1:
                    byte_acc <<= 8 - bit_num
                    total ^= byte_acc
                    byte_acc = 0
                    bit_num = 0
                x += 1
            y += 1
        return total

    def verify_result(self, result, size):
        if size not in EXPECTED:
            sys.exit(f"Mandelbrot: no expected result for size {size}")
        return result == EXPECTED[size]


def main():
    inner_iterations = 500  # awfy-size quick=100
    bench = Mandelbrot()
    if not bench.verify_result(bench.mandelbrot(inner_iterations), inner_iterations):
        sys.exit("Mandelbrot: wrong result")
    print(f"Mandelbrot: {inner_iterations} iterations verified")


main()
