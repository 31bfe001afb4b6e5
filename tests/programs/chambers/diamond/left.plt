chamber base
transmit("left merged")
