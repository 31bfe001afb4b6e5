#!/usr/bin/env escript
%% Start-up of the Erlang runtime: prints one line.
main(_) -> io:format("Hello, world!~n").
