#!/usr/bin/env python3
"""Checks the editor support in editors/ on the example programs and a small fixture:
the TextMate grammar through vscode-textmate with vscode-oniguruma (the engine and regex
library VS Code uses; installed with npm into DEPS_DIR on first use), and the Vim syntax
file through `vim -es` and synIDattr(), with the file type found by the ftdetect script.

usage: check_highlighting.py DEPS_DIR
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
GRAMMAR = os.path.join(ROOT, "editors", "vscode", "syntaxes", "vantorel.tmLanguage.json")
VIM_DIR = os.path.join(ROOT, "editors", "vim")
NPM_PACKAGES = ["vscode-textmate@9.3.2", "vscode-oniguruma@2.0.1"]

# (file, a text that finds the line, the token on that line at or after it,
#  expected TextMate scope, expected Vim syntax group). None: a plain name, no scope.
CASES = [
    ("examples/hello.vrl", "// The first", "The first", "comment.line.double-slash.vantorel", "vantorelComment"),
    ("examples/hello.vrl", "system Hello", "system", "storage.type.system.vantorel", "vantorelStructure"),
    ("examples/hello.vrl", "system Hello", "Hello", "entity.name.type.system.vantorel", "vantorelTypeName"),
    ("examples/hello.vrl", "launch()", "launch", "keyword.other.launch.vantorel", "vantorelLaunch"),
    ("examples/hello.vrl", "transmit(", "transmit", "support.function.builtin.vantorel", "vantorelBuiltin"),
    ("examples/hello.vrl", "transmit(", "Hello, world!", "string.quoted.double.vantorel", "vantorelString"),
    ("examples/capsules.vrl", "capsule Point {", "capsule", "storage.type.capsule.vantorel", "vantorelStructure"),
    ("examples/capsules.vrl", "capsule Point {", "Point", "entity.name.type.capsule.vantorel", "vantorelTypeName"),
    ("examples/capsules.vrl", "capsule Point3", "extends", "storage.modifier.extends.vantorel", "vantorelStorage"),
    ("examples/capsules.vrl", "extends Point", "Point", "entity.other.inherited-class.vantorel", "vantorelTypeName"),
    ("examples/capsules.vrl", "return self.x", "self", "variable.language.vantorel", "vantorelSelf"),
    ("examples/capsules.vrl", "return super", "super", "variable.language.vantorel", "vantorelSelf"),
    ("examples/capsules.vrl", "p = Point3 {", "Point3", "entity.name.type.capsule.vantorel", "vantorelCapsuleName"),
    ("examples/capsules.vrl", "p = Point3 {", "x", None, ""),
    ("examples/capsules.vrl", "p.x = 10", "10", "constant.numeric.decimal.vantorel", "vantorelNumber"),
    ("examples/capsules.vrl", "p.x = 10", "=", "keyword.operator.assignment.vantorel", "vantorelOperator"),
    ("examples/errors.vrl", "add = fn", "fn", "storage.type.vantorel", "vantorelStructure"),
    ("examples/errors.vrl", "match v", "match", "keyword.control.vantorel", "vantorelConditional"),
    ("examples/errors.vrl", "1 =>", "=>", "keyword.operator.arrow.vantorel", "vantorelOperator"),
    ("examples/errors.vrl", "_ =>", "_", None, ""),
    ("examples/errors.vrl", "explore {", "explore", "keyword.control.vantorel", "vantorelStatement"),
    ("examples/errors.vrl", "} divert (e)", "divert", "keyword.control.vantorel", "vantorelStatement"),
    ("examples/errors.vrl", "jettison \"custom", "jettison", "keyword.control.vantorel", "vantorelStatement"),
    ("examples/actors.vrl", "spawn echo", "spawn", "keyword.control.actor.vantorel", "vantorelActor"),
    ("examples/actors.vrl", "m = receive", "receive", "keyword.control.actor.vantorel", "vantorelActor"),
    ("examples/actors.vrl", "send m + 1", "send", "keyword.control.actor.vantorel", "vantorelActor"),
    ("examples/actors.vrl", "send m + 1", "to", "keyword.control.actor.vantorel", "vantorelActor"),
    ("examples/actors.vrl", "send m + 1", "+", "keyword.operator.arithmetic.vantorel", "vantorelOperator"),
    # Service calls and permits in the programs that do real work.
    ("examples/log_scanner.vrl", "permit fs.read", "fs.read", "support.type.capability.vantorel", "vantorelCapability"),
    ("examples/log_scanner.vrl", "if fs.exists", "exists", "support.function.service.vantorel", "vantorelService"),
    ("examples/log_scanner.vrl", "state = fs.airlock", "fs", "support.class.service.vantorel", "vantorelServiceModule"),
    ("examples/log_scanner.vrl", '"ok" =>', '"ok"', "string.quoted.double.vantorel", "vantorelString"),
    ("examples/http_responder.vrl", "net.listen", "listen", "support.function.service.vantorel", "vantorelService"),
    ("examples/http_responder.vrl", "net.listen", "18471", "constant.numeric.decimal.vantorel", "vantorelNumber"),
    ("examples/http_responder.vrl", "net.send(conn", "send", "support.function.service.vantorel", "vantorelService"),
    ("examples/http_responder.vrl", "Content-Type", "Content", "string.quoted.double.vantorel", "vantorelString"),
    ("examples/parallel_pi.vrl", "parts = proc", "parallel_map", "support.function.service.vantorel", "vantorelService"),
    ("examples/actor_pipeline.vrl", "spawn summer", "summer", "entity.name.function.vantorel", ""),
    # Words that only begin like keywords are names; Vacuum is a keyword, vacuum is not.
    ("tests/editors/fixture.vrl", "iff =", "iff", None, ""),
    ("tests/editors/fixture.vrl", "iff =", "self_", None, ""),
    ("tests/editors/fixture.vrl", "iff =", "vacuum", None, ""),
    ("tests/editors/fixture.vrl", "iff =", "truex", None, ""),
    ("tests/editors/fixture.vrl", "iff =", "Vacuumx", None, ""),
    ("tests/editors/fixture.vrl", "n = 1.x", "1", "constant.numeric.decimal.vantorel", "vantorelNumber"),
    ("tests/editors/fixture.vrl", "n = 1.x", "x", None, ""),
    # Strings run across lines; an escaped quote does not end them.
    ("tests/editors/fixture.vrl", "lines with", "lines", "string.quoted.double.vantorel", "vantorelString"),
    ("tests/editors/fixture.vrl", "lines with", '\\"', "constant.character.escape.vantorel", "vantorelEscape"),
    ("tests/editors/fixture.vrl", "lines with", "and", "string.quoted.double.vantorel", "vantorelString"),
    ("tests/editors/fixture.vrl", "permit net", "permit", "keyword.other.permit.vantorel", "vantorelPermit"),
    ("tests/editors/fixture.vrl", "permit net", "net.send", "support.type.capability.vantorel", "vantorelCapability"),
    # Service calls, an operation spelt like a keyword included.
    ("tests/editors/fixture.vrl", "body = net.fetch", "net", "support.class.service.vantorel", "vantorelServiceModule"),
    ("tests/editors/fixture.vrl", "body = net.fetch", "fetch", "support.function.service.vantorel", "vantorelService"),
    ("tests/editors/fixture.vrl", "net.send(conn", "send", "support.function.service.vantorel", "vantorelService"),
    ("tests/editors/fixture.vrl", "t = time.now", "now", "support.function.service.vantorel", "vantorelService"),
    ("tests/editors/fixture.vrl", "h = proc.thread", "thread", "support.function.service.vantorel", "vantorelService"),
    ("tests/editors/fixture.vrl", "fs.exists", "fs", "support.class.service.vantorel", "vantorelServiceModule"),
    ("tests/editors/fixture.vrl", "Point =>", "Point", "entity.name.type.capsule.vantorel", "vantorelCapsuleName"),
    ("tests/editors/fixture.vrl", "x = 1 #", "#", "invalid.illegal.character.vantorel", "vantorelError"),
]


def ensure_packages(deps_dir):
    marker = os.path.join(deps_dir, "node_modules", "vscode-oniguruma", "package.json")
    if os.path.exists(marker):
        return
    os.makedirs(deps_dir, exist_ok=True)
    subprocess.run(["npm", "install", "--prefix", deps_dir, "--no-audit", "--no-fund",
                    "--loglevel=error"] + NPM_PACKAGES, check=True)


def locate(lines, locator, text):
    """0-based line and column of `text` at or after `locator` on the first line holding it."""
    for number, line in enumerate(lines):
        at = line.find(locator)
        if at >= 0:
            col = line.find(text, at)
            if col < 0:
                raise ValueError(f"{text!r} not on the line of {locator!r}")
            return number, col
    raise ValueError(f"no line holds {locator!r}")


def textmate_problems(deps_dir, files):
    ensure_packages(deps_dir)
    run = subprocess.run(["node", os.path.join(ROOT, "tests", "editors", "textmate_tokens.js"),
                          deps_dir, GRAMMAR] + [os.path.join(ROOT, f) for f in files],
                         capture_output=True, text=True)
    if run.returncode != 0:
        return [f"textmate_tokens.js failed:\n{run.stderr}"]
    tokens = json.loads(run.stdout)
    problems = []
    for file, locator, text, scope, _ in CASES:
        lines = read_lines(file)
        row, col = locate(lines, locator, text)
        covering = [t for t in tokens[os.path.join(ROOT, file)][row]
                    if t["start"] < col + len(text) and t["end"] > col]
        for t in covering:
            extra = t["scopes"][1:]
            ok = (scope in extra) if scope else not extra
            if not ok:
                problems.append(f"TextMate {file}:{row + 1}: {text!r} has {extra}, expected "
                                f"{scope or 'no scope'}")
                break
    return problems


def vim_problems(files):
    problems = []
    with tempfile.TemporaryDirectory() as tmp:
        for file in files:
            dump = os.path.join(tmp, "groups.json")
            script = os.path.join(tmp, "dump.vim")
            with open(script, "w") as f:
                f.write(
                    "let out = {'filetype': &filetype, 'lines': []}\n"
                    "for l in range(1, line('$'))\n"
                    "  let names = []\n"
                    "  for c in range(1, col([l, '$']) - 1)\n"
                    "    call add(names, synIDattr(synID(l, c, 1), 'name'))\n"
                    "  endfor\n"
                    "  call add(out.lines, names)\n"
                    "endfor\n"
                    f"call writefile([json_encode(out)], '{dump}')\n"
                    "qa!\n")
            # No user configuration; only the repository's runtime directory and syntax.
            run = subprocess.run(["vim", "-N", "-es", "-u", "NONE", "-i", "NONE",
                                  "--cmd", f"set runtimepath^={VIM_DIR}",
                                  "--cmd", "filetype plugin on", "--cmd", "syntax on",
                                  "-S", script, os.path.join(ROOT, file)],
                                 capture_output=True, text=True, stdin=subprocess.DEVNULL,
                                 timeout=60)
            if not os.path.exists(dump):
                problems.append(f"vim failed on {file}: {run.stdout}{run.stderr}")
                continue
            with open(dump) as f:
                result = json.load(f)
            if result["filetype"] != "vantorel":
                problems.append(f"Vim: {file} detected as {result['filetype']!r}")
                continue
            lines = read_lines(file)
            for case_file, locator, text, _, group in CASES:
                if case_file != file:
                    continue
                row, col = locate(lines, locator, text)
                start = len(lines[row][:col].encode())
                got = result["lines"][row][start:start + len(text.encode())]
                if any(name != group for name in got):
                    problems.append(f"Vim {file}:{row + 1}: {text!r} has {got}, expected "
                                    f"{group or 'no group'}")
    return problems


def read_lines(file):
    with open(os.path.join(ROOT, file), encoding="utf-8") as f:
        return f.read().split("\n")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    deps_dir = os.path.abspath(sys.argv[1])
    files = sorted({case[0] for case in CASES})
    problems = textmate_problems(deps_dir, files)
    if shutil.which("vim"):
        problems += vim_problems(files)
    else:
        print("vim not installed (scripts/bootstrap.sh installs it): Vim syntax not checked")
    for p in problems:
        print("FAIL " + p)
    print(f"{len(CASES)} cases, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
