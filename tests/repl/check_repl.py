#!/usr/bin/python3
"""`vantorel repl` driven as a user drives it: through a real terminal (pexpect on a pty,
and once through tmux to read the screen after a redraw), and with standard input on a
pipe, where it reads entries line by line without a prompt.

Each terminal session runs with HOME and XDG_STATE_HOME in a fresh temporary directory,
so the history file is the test's own.

usage: check_repl.py VANTOREL
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pexpect

HERE = os.path.dirname(os.path.abspath(__file__))
PROMPT = "vrl> "
MORE = "...> "
TIMEOUT = 10

failures = []


def check(name, ok, detail=""):
    if ok:
        print(f"ok   {name}")
    else:
        failures.append(name)
        print(f"FAIL {name}\n  {detail}")


def session_env(home):
    env = dict(os.environ)
    env.update(HOME=home, XDG_STATE_HOME=os.path.join(home, "state"), TERM="xterm",
               LANG="C.UTF-8", LC_ALL="C.UTF-8")
    # libedit keeps the names of the editing functions it is given for good.
    env["LSAN_OPTIONS"] = "suppressions=" + os.path.join(HERE, "lsan.supp")
    return env


class Terminal:
    """One `vantorel repl` on a pty."""

    def __init__(self, exe, home):
        self.child = pexpect.spawn(exe, ["repl"], env=session_env(home), encoding="utf-8",
                                   timeout=TIMEOUT, dimensions=(24, 100))
        self.child.expect_exact(PROMPT)

    def enter(self, *lines):
        """Types the lines of one entry; returns what it printed before the next prompt."""
        for i, line in enumerate(lines):
            self.child.sendline(line)
            if i + 1 < len(lines):
                self.child.expect_exact(MORE)
        self.child.expect_exact(PROMPT)
        out = self.child.before.replace("\r\n", "\n")
        # The terminal echoes the last line typed; what follows it is the entry's output.
        echoed = lines[-1] + "\n"
        return out[out.find(echoed) + len(echoed):] if echoed in out else out

    def end(self):
        self.child.sendcontrol("d")
        self.child.expect(pexpect.EOF)
        self.child.close()
        return self.child.exitstatus


def expect_output(term, name, lines, expected):
    got = term.enter(*lines)
    check(name, got == expected, f"got {got!r}, expected {expected!r}")


def terminal_cases(exe, home):
    term = Terminal(exe, home)
    # Values in display form; statements print nothing; bindings persist across entries.
    # Each case is a list of entries (each a list of typed lines); the last one's output
    # is compared.
    for name, entries, expected in [
        ("arithmetic", [["5 + 1"]], "6\n"),
        ("assignment prints nothing", [["x = 20"]], ""),
        ("binding persists", [["x * 2 + 2"]], "42\n"),
        ("string in display form", [['"plain"']], "plain\n"),
        ("list", [["[1, x]"]], "[Float(1.0), Float(20.0)]\n"),
        ("transmit, then no Vacuum", [['transmit("hi")']], "hi\n"),
        ("utf-8 in and out", [['w = "héllo ✓ 日本"'], ["w"]], "héllo ✓ 日本\n"),
        ("library method on utf-8", [["w.length()"]], "10\n"),
        ("multi-line capsule, then its use",
         [["capsule Point {", "  x, y", "  norm2() {",
           "    return self.x * self.x + self.y * self.y", "  }", "}"],
          ["Point { x: 3, y: 4 }.norm2()"]], "25\n"),
        ("function of an earlier entry",
         [["system Tools {", '  permit fs.read("/tmp/")', "  twice(n) { return n * 2 }", "}"],
          ["twice(21)"]], "42\n"),
        ("string open across lines", [['s = "a', 'b"'], ["s.length()"]], "3\n"),
    ]:
        for entry in entries[:-1]:
            term.enter(*entry)
        expect_output(term, name, entries[-1], expected)

    # Errors carry their position and keep every earlier binding.
    got = term.enter("y = 1 / 0")
    check("runtime error located", "[X] <repl>:1:5: Runtime error: Division by zero" in got, got)
    got = term.enter("nope + 1")
    check("compile error located", "<repl>:1:1: Code gen failed: Undefined identifier: 'nope'" in got,
          got)
    got = term.enter("z = (1 +", ")")
    check("parse error after a continuation line",
          "[X] <repl>:2:1: Parser failure: Unexpected token: Some(RParen)" in got, got)
    expect_output(term, "bindings kept after errors", ["x + twice(1)"], "22\n")

    # Ctrl-C stops an endless loop; the session and its bindings live on.
    term.child.sendline("n = 0 orbit true { n = n + 1 }")
    time.sleep(0.3)
    term.child.sendcontrol("c")
    term.child.expect_exact(PROMPT)
    check("ctrl-c stops an endless orbit", "Runtime error: Interrupted" in term.child.before,
          term.child.before)
    expect_output(term, "entry after ctrl-c", ["n > 0"], "true\n")
    # Ctrl-C while typing clears the line.
    term.child.send("x = 999")
    term.child.sendcontrol("c")
    term.child.expect_exact(PROMPT)
    expect_output(term, "ctrl-c clears the line", ["x"], "20\n")
    # ... and a sleep.
    term.child.sendline("time.sleep(600)")
    time.sleep(0.3)
    term.child.sendcontrol("c")
    term.child.expect_exact(PROMPT)
    check("ctrl-c stops a sleep", "Interrupted" in term.child.before, term.child.before)

    # The session is actor 1: spawn, send and receive.
    term.enter("system Echo {", "  echo() {", "    m = receive", "    send m + 1 to 1", "  }", "}")
    term.enter("p = spawn echo()")
    term.enter("send 41 to p")
    expect_output(term, "spawn, send and receive", ["receive"], "42\n")

    # Completion: a service module, then its operation, then running the call.
    term.child.send("ti\t.no\t")
    term.child.sendline("() > 0")
    term.child.expect_exact(PROMPT)
    check("completion of a service name", term.child.before.rstrip().endswith("true"),
          term.child.before)

    # :load runs a file into the session; :env lists what is defined.
    script = os.path.join(home, "lib.vrl")
    with open(script, "w", encoding="utf-8") as f:
        f.write('system Lib {\n  sq(n) { return n * n }\n}\nloaded = sq(7)\n'
                'transmit("loaded ✓")\n')
    expect_output(term, ":load", [":load " + script], "loaded ✓\n")
    expect_output(term, "value from :load", ["loaded + x"], "69\n")
    env = term.enter(":env")
    check(":env", all(line in env.splitlines() for line in
                      ["loaded  variable", "sq  function", "Point  capsule", "x  variable"]), env)
    term.enter(":reset")
    got = term.enter("x")
    check(":reset forgets", "Undefined identifier: 'x'" in got, got)
    check("ctrl-d ends with status 0", term.end() == 0)


def history_cases(exe, home):
    first = Terminal(exe, home)
    first.enter("capsule Counter {", "  n", "}")
    first.enter("c = Counter { n: 5 }")
    first.end()
    path = os.path.join(home, "state", "vantorel", "history")
    check("history file written", os.path.exists(path))

    second = Terminal(exe, home)
    # Up twice: the multi-line entry comes back whole, and runs as one entry.
    second.child.send("\x1b[A\x1b[A")
    second.child.sendline("")
    second.child.expect_exact(PROMPT)
    got = second.enter("Counter { n: 7 }.n")
    check("multi-line entry recalled whole from the last session", got == "7\n", got)
    second.end()


def tmux_case(exe, home):
    if shutil.which("tmux") is None:
        check("tmux present", False, "tmux is not installed (scripts/bootstrap.sh installs it)")
        return
    sock = os.path.join(home, "tmux.sock")
    env = session_env(home)
    tmux = ["tmux", "-S", sock]
    subprocess.run(tmux + ["new-session", "-d", "-x", "80", "-y", "12", exe, "repl"], env=env,
                   check=True)

    def screen():
        return subprocess.run(tmux + ["capture-pane", "-p"], capture_output=True, text=True,
                              env=env).stdout

    def wait_for(text):
        deadline = time.time() + TIMEOUT
        while time.time() < deadline:
            shown = screen()
            if text in shown:
                return shown
            time.sleep(0.05)
        return screen()

    try:
        wait_for(PROMPT)
        subprocess.run(tmux + ["send-keys", "q = 6 * 7", "Enter"], env=env, check=True)
        subprocess.run(tmux + ["send-keys", "q", "Enter"], env=env, check=True)
        wait_for("42")
        # Half an entry, then Ctrl-L: the screen is cleared and the line drawn again.
        subprocess.run(tmux + ["send-keys", "q + 1"], env=env, check=True)
        subprocess.run(tmux + ["send-keys", "C-l"], env=env, check=True)
        time.sleep(0.3)
        shown = wait_for("vrl> q + 1")
        lines = [line for line in shown.splitlines() if line.strip()]
        check("tmux: redraw shows only the line being typed", lines == ["vrl> q + 1"], shown)
        subprocess.run(tmux + ["send-keys", "Enter"], env=env, check=True)
        shown = wait_for("43")
        check("tmux: the redrawn line runs", "43" in shown, shown)
    finally:
        subprocess.run(tmux + ["kill-server"], env=env, capture_output=True)


def piped_cases(exe, home):
    env = session_env(home)
    for name, stdin, out, err, status in [
        ("values by pipe", "x = 2\nx * 21\n", "42\n", "", 0),
        ("multi-line entry by pipe", "capsule B {\n  v\n}\nB { v: 3 }.v\n", "3\n", "", 0),
        ("failed entry sets status 1 and the session goes on", "a = 1\nb = a / 0\na + 1\n",
         "2\n", "[X] <repl>:1:5: Runtime error: Division by zero\n", 1),
        ("entry cut off by the end of input", "f(\n", "",
         "[X] <repl>:1:3: Parser failure: Unexpected token: None\n", 1),
        ("an entry that does not compile defines nothing", "q = 1 nope\nq\n", "",
         "[X] <repl>:1:7: Code gen failed: Undefined identifier: 'nope'\n"
         "[X] <repl>:1:1: Code gen failed: Undefined identifier: 'q'\n", 1),
        ("a permit holds for later entries",
         'fs.airlock("/nonexistent/a")\nsystem P {\n  permit fs.read("/nonexistent/")\n}\n'
         'fs.airlock("/nonexistent/a")\n', "",
         "[X] <repl>:1:1: Security analysis failed: Security Breach: No permit for "
         "'/nonexistent/a' (requires fs.read).\n"
         "[X] <repl>:1:1: Runtime error: fs.airlock: cannot read '/nonexistent/a': No such file "
         "or directory (os error 2)\n", 1),
        (":quit stops reading", "1\n:quit\n2\n", "1\n", "", 0),
        ("receive with no possible sender", "receive\n\"on\"\n", "on\n",
         "[X] <repl>:1:1: Runtime error: actor 1 deadlocked: receive blocked with every other "
         "actor waiting in receive\n", 1),
        ("receive with a time-out in the session",
         "actor.receive_for(0.05)\nsend 7 to actor.self()\nactor.receive_for(5)\n", "7\n",
         "[X] <repl>:1:1: Runtime error: receive: no message within 0.05 s\n", 1),
        ("chamber imports refused", "chamber utils\n", "",
         "[X] <repl>:1:1: Code gen failed: chamber imports cannot be added to a running "
         "session\n", 1),
    ]:
        r = subprocess.run([exe, "repl"], input=stdin, capture_output=True, text=True, env=env,
                           timeout=60)
        check(name, (r.stdout, r.stderr, r.returncode) == (out, err, status),
              f"got {(r.stdout, r.stderr, r.returncode)!r}\n  expected {(out, err, status)!r}")


def help_cases(exe):
    r = subprocess.run([exe, "help"], capture_output=True, text=True)
    commands = [line.split()[1] for line in r.stdout.splitlines() if line.startswith("  vantorel ")]
    check("help lists every command", r.returncode == 0 and
          commands == ["launch", "compile", "repl", "fmt", "lsp", "permits", "help"], r.stdout)
    r = subprocess.run([exe], capture_output=True, text=True)
    check("usage text unchanged", (r.stderr, r.returncode) == (
        "Vantorel Language Toolchain v1.0\n\nUsage:\n"
        "  Vantorel launch  <file.vrl>            Interpret and run\n"
        "  Vantorel compile <file.vrl> [output]    Compile to native binary\n", 64), r.stderr)


def main():
    exe = os.path.abspath(sys.argv[1])
    for case in (terminal_cases, history_cases, tmux_case, piped_cases):
        with tempfile.TemporaryDirectory() as home:
            try:
                case(exe, home)
            except (pexpect.TIMEOUT, pexpect.EOF) as e:
                check(case.__name__, False, f"{type(e).__name__}: {str(e)[-600:]}")
    help_cases(exe)
    if failures:
        print(f"{len(failures)} failed: {', '.join(failures)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
