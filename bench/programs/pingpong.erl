#!/usr/bin/env escript
%% Two Erlang processes pass a counter back and forth 200000 times.
%%! -smp enable
-mode(compile).

ponger(0) -> ok;
ponger(N) ->
    receive {From, V} -> From ! V + 1 end,
    ponger(N - 1).

loop(_P, 0, V) -> V;
loop(P, N, V) ->
    P ! {self(), V},
    receive R -> loop(P, N - 1, R) end.

main(_) ->
    N = 200000,
    P = spawn(fun() -> ponger(N) end),
    io:format("~p~n", [loop(P, N, 0)]).
