# Builds a 10 MB text from 1,000,000 ten-digit pieces (a counter as text) with join;
# prints its length and its last piece.
def main():
    pieces = []
    i = 0
    while i < 1000000:
        pieces.append(str(1000000000 + i))
        i = i + 1
    text = "".join(pieces)
    n = len(text)
    print(n)
    print(text[n - 10:n])


main()
