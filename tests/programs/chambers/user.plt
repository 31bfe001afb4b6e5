// Inside a module a dotted import stops at the first name: this imports utils.
chamber utils.text

system User {
    use() { return 0 }
}
