// Used by module_runtime_error.vrl.
system Shapes {
  area(w, h) {
    return w * h
  }
}
