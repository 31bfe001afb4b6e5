#!/usr/bin/env escript
%%! +P 2000000
%% The conns echo server twin: one process accepts and hands each socket to a process of
%% its own (gen_tcp:controlling_process), which echoes what it receives until the client
%% closes.
%% usage: echo_server.erl PORT
-mode(compile).

main([PortText]) ->
    {ok, L} = gen_tcp:listen(list_to_integer(PortText),
                             [binary, {active, false}, {reuseaddr, true}, {backlog, 1024}]),
    accept(L).

accept(L) ->
    {ok, S} = gen_tcp:accept(L),
    Pid = spawn(fun() -> receive go -> echo(S) end end),
    ok = gen_tcp:controlling_process(S, Pid),
    Pid ! go,
    accept(L).

echo(S) ->
    case gen_tcp:recv(S, 0) of
        {ok, Data} -> gen_tcp:send(S, Data), echo(S);
        {error, _} -> gen_tcp:close(S)
    end.
