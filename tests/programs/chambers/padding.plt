// Merged first, so that geometry's code lands at a non-zero address.
system Padding {
    pad(a) { return a + 1000 }
    pad_more(a) { return pad(a) + 1000 }
}
