#!/usr/bin/env escript
%% Spawns 20000 processes that each send one reply; the main process sums the replies.
-mode(compile).

collect(0, Sum) -> Sum;
collect(N, Sum) -> receive X -> collect(N - 1, Sum + X) end.

main(_) ->
    N = 20000,
    Self = self(),
    [spawn(fun() -> Self ! I end) || I <- lists:seq(0, N - 1)],
    io:format("~p~n", [collect(N, 0)]).
