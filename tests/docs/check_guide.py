#!/usr/bin/env python3
"""Runs every example of the language guide and compares its output with the guide.

An example is a console block (```console) with the file blocks before it (```vrl
file=NAME, ```plt file=NAME, ...): those files are written into a fresh temporary
directory, then each `$ command` of the block runs there with bash (`vantorel` being the
executable under test), and what it prints, standard output then standard error, must be
the lines that follow the command in the guide. `echo $?` shows the previous command's
exit status. A console block marked `pending=WHAT` needs a service that is not built yet:
it is listed, not run.

usage: check_guide.py VANTOREL [GUIDE] [--update]
  --update  rewrites the expected output of every runnable example with what it printed
"""
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
# The compile example builds the runtime once per machine (a minute or more when cold).
TIMEOUT_SECONDS = 900
FENCE = re.compile(r"^```(\S*)(.*)$")


def parse(lines):
    """Yields (files, console) per example; console has the block's line range."""
    files = {}
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m or not m.group(1):
            i += 1
            continue
        info = dict(kv.split("=", 1) for kv in m.group(2).split() if "=" in kv)
        end = i + 1
        while end < len(lines) and lines[end] != "```":
            end += 1
        body = lines[i + 1:end]
        if "file" in info:
            files[info["file"]] = "".join(line + "\n" for line in body)
        elif m.group(1) == "console":
            yield files, {"start": i + 1, "end": end, "pending": info.get("pending"),
                          "line": i + 1}
            files = {}
        i = end + 1


def commands(body):
    """[(command, expected output lines)] of a console block."""
    out = []
    for line in body:
        if line.startswith("$ "):
            out.append((line[2:], []))
        elif out:
            out[-1][1].append(line)
    return out


def run_example(exe, files, cmds):
    with tempfile.TemporaryDirectory(prefix="vantorel-guide-") as tmp:
        for name, text in files.items():
            with open(os.path.join(tmp, name), "w", encoding="utf-8") as f:
                f.write(text)
        script = ['vantorel() { "$VANTOREL" "$@"; }']
        for n, (cmd, _) in enumerate(cmds):
            script.append(f"{{ {cmd}\n}} > .out{n} 2> .err{n}")
        env = dict(os.environ, VANTOREL=exe)
        env.pop("VANTOREL_BACKTRACE", None)
        subprocess.run(["bash", "-c", "\n".join(script)], cwd=tmp, env=env,
                       stdin=subprocess.DEVNULL, timeout=TIMEOUT_SECONDS)
        results = []
        for n in range(len(cmds)):
            text = ""
            for stream in (".out", ".err"):
                with open(os.path.join(tmp, f"{stream}{n}"), encoding="utf-8",
                          errors="replace") as f:
                    text += f.read()
            results.append(text.splitlines())
        return results


def main():
    args = [a for a in sys.argv[1:] if a != "--update"]
    update = "--update" in sys.argv
    if not args:
        print(__doc__)
        return 2
    exe = os.path.abspath(args[0])
    guide = args[1] if len(args) > 1 else os.path.join(ROOT, "docs", "guide.md")
    with open(guide, encoding="utf-8") as f:
        lines = f.read().split("\n")
    failures, ran, pending = [], 0, []
    replacements = []
    for files, console in parse(lines):
        if console["pending"]:
            pending.append(f"line {console['line']} ({console['pending']})")
            continue
        cmds = commands(lines[console["start"]:console["end"]])
        results = run_example(exe, files, cmds)
        ran += 1
        new_body = []
        for (cmd, expected), got in zip(cmds, results):
            new_body.append("$ " + cmd)
            new_body.extend(got)
            if got != expected:
                failures.append(f"guide line {console['line']}: `{cmd}`\n--- expected\n" +
                                "\n".join(expected) + "\n--- got\n" + "\n".join(got))
        replacements.append((console["start"], console["end"], new_body))
    if update:
        for start, end, body in reversed(replacements):
            lines[start:end] = body
        with open(guide, "w", encoding="utf-8") as f:
            f.write("\n".join(lines))
    for failure in failures:
        print("FAIL " + failure)
    if pending:
        print("pending (service not built yet, not run): " + ", ".join(pending))
    print(f"{ran} examples run, {len(failures)} differ")
    return 1 if failures and not update else 0


if __name__ == "__main__":
    sys.exit(main())
