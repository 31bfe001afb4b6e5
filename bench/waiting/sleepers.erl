#!/usr/bin/env escript
%%! +P 2000000
%% The sleepers twin: COUNT processes asleep at once in timer:sleep. Mode "lateness":
%% each sleeps SECONDS from its own start and reports how late it woke (ms); mode
%% "drain": each sleeps until one common deadline and reports when it woke.
%% usage: sleepers.erl COUNT SECONDS lateness|drain
-mode(compile).

now_us() -> erlang:monotonic_time(microsecond).

sleeper(Main, Ms) ->
    Before = now_us(),
    timer:sleep(Ms),
    Main ! (now_us() - Before - Ms * 1000) / 1000.

until(Main, DeadlineUs) ->
    timer:sleep(max(0, (DeadlineUs - now_us() + 999) div 1000)),
    Main ! now_us().

collect(0, Acc) -> lists:sort(Acc);
collect(N, Acc) -> receive X -> collect(N - 1, [X | Acc]) end.

main([CountText, SecondsText, Mode]) ->
    N = list_to_integer(CountText),
    Ms = list_to_integer(SecondsText) * 1000,
    Main = self(),
    Deadline = now_us() + Ms * 1000,
    Sleeper = case Mode of
                  "drain" -> fun() -> until(Main, Deadline) end;
                  _ -> fun() -> sleeper(Main, Ms) end
              end,
    [spawn(Sleeper) || _ <- lists:seq(1, N)],
    io:format("asleep~n"),
    Got = collect(N, []),
    case Mode of
        "drain" -> io:format("drain ms ~p~n", [(lists:last(Got) - Deadline) / 1000]);
        _ -> io:format("lateness ms p99 ~p~n", [lists:nth(trunc(N * 0.99) + 1, Got)])
    end.
