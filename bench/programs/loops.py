def main():
    total = 0.0
    i = 0
    while i < 60000:
        j = 0
        while j < 1000:
            total = total + i * 0.5 + j / 4
            j = j + 1
        i = i + 1
    print(int(total))


main()
