#!/usr/bin/env escript
%% A million lines printed with io:format: the numbers 0 to 999999, one a line.
-mode(compile).

loop(1000000) -> ok;
loop(I) -> io:format("~p~n", [I]), loop(I + 1).

main(_) -> loop(0).
