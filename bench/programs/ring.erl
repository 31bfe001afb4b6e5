#!/usr/bin/env escript
%% A thousand processes and the main one in a ring pass a token 500 times around:
%% 500,500 messages.
-mode(compile).

node(_Next, 0) -> ok;
node(Next, R) ->
    receive V -> Next ! V + 1 end,
    node(Next, R - 1).

start(0, Next, _R) -> Next;
start(K, Next, R) ->
    P = spawn(fun() -> node(Next, R) end),
    start(K - 1, P, R).

loop(_First, 0, V) -> V;
loop(First, R, V) ->
    First ! V,
    receive W -> loop(First, R - 1, W) end.

main(_) ->
    N = 1000,
    Rounds = 500,
    First = start(N, self(), Rounds),
    io:format("~p~n", [loop(First, Rounds, 0)]).
