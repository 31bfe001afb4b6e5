// utils/text: what `chamber utils.text` imports when written in the main program.
system Text {
    pick(a, b) { return b }
}
