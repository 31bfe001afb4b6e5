// The other module defining `area`, with another arity; merged second.
system ShapesB {
    area(w, h) { return w * h }
}
