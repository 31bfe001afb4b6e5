// The module `utils`: what `chamber utils.text` imports when written inside a module.
system Utils {
    pick(a) { return a }
}
