// One of two modules that define `area`; merged first.
system ShapesA {
    area(side) { return side * side }
}
