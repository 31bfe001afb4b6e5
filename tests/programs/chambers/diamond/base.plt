// Imported by both sides of the diamond; its top-level code announces each merge.
transmit("base merged")

system Base {
    base_value() { return 7 }
}
