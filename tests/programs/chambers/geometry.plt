// Calls its own functions, and holds number literals equal to their addresses: after
// the merge behind padding the calls must still reach these functions, and the numbers
// must stay numbers.
system Geometry {
    square(x) { return x * x }
    double(x) { return x + x }
    both(x) { return double(square(x)) + 1 + 2 + 3 }
    as_value() { f = square return f(5) }
}
