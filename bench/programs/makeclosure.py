# Makes a closure every round (capturing the round's counter) and calls it once.
total = 0
i = 0
while i < 10000000:
    add = (lambda j: lambda x: x + j)(i)
    total = total + add(1)
    i = i + 1
print(total)
