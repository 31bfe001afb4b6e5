chamber base
chamber left
transmit("right merged")
