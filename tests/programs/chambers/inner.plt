// A top-level module that shares its name with pkg/inner.plt.
system TopInner {
    where(a) { return a }
}
