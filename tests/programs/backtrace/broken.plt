// Used by module_parse_error.vrl: the parenthesis opened on line 4 is never closed.
system Broken {
  inc(x) {
    return (x + 1
  }
}
