// A module's permits cover the module only.
system Reader {
    permit fs.read("")

    read(path) { return fs.airlock("notes.txt") }
}
