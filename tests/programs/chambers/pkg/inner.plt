system NestedInner {
    where(a, b, c) { return c }
}
