def main():
    k = 3
    scale = lambda x: x * k + 1
    total = 0
    i = 0
    while i < 30000000:
        total = total + scale(i)
        i = i + 1
    print(int(total))


main()
