// A bare nested import is looked up beside this module: pkg/inner.plt. (A module cannot
// call what it imports by name: its compiler never sees the imported functions.)
chamber inner

system Outer {
    outer() { return 0 }
}
