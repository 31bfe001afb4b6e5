# Reads the same 1 MB text file again and again as UTF-8 text (a plain read, no checks).
def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def main():
    first = read("airlock_1mb.txt")
    same = 0
    i = 0
    while i < 200:
        text = read("airlock_1mb.txt")
        if text == first:
            same = same + 1
        i = i + 1
    print(same)


main()
