# Counts the words of a 20 MB text (a plain read, no checks) in a dict, then prints the
# ten most frequent as "word count", ties in word order.
def main():
    with open("wordfreq_20mb.txt", encoding="utf-8") as f:
        text = f.read()
    counts = {}
    for w in text.split():
        counts[w] = counts.get(w, 0) + 1
    # sort is stable: sorting by word first leaves equal counts in word order.
    words = sorted(counts)
    words.sort(key=lambda w: -counts[w])
    for w in words[:10]:
        print(w, counts[w])


main()
