# A million lines printed with print: the numbers 0 to 999999, one a line.
for i in range(1000000):
    print(i)
