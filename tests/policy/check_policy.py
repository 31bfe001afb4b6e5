#!/usr/bin/env python3
"""Protection policies on the command line: every policy error stops `launch` and
`compile` before anything runs, with its line; how the flag and VANTOREL_POLICY choose
the policy; and that the sample policy of docs/policies/ leaves every refusal of the
end-to-end program cases as it is.

The policy cases that run programs are in tests/programs/policy/; a compiled program
with a policy baked in is in tests/compile/.

usage: check_policy.py VANTOREL
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PROGRAMS = os.path.join(ROOT, "tests", "programs")
SAMPLE = os.path.join(ROOT, "docs", "policies", "docs-and-source.toml")
sys.path.insert(0, os.path.dirname(HERE))
from run_programs import find_cases, read, run_and_compare  # noqa: E402

TIMEOUT = 120
MAX_POLICY_BYTES = 65536
PROGRAM = 'system P {\n  launch() {\n    transmit("ran")\n  }\n}\n'
CHECK_POINTS = "path, read, write, url, send, receive, header"

failures = []


def check(name, got, expected):
    if got == expected:
        print(f"ok   {name}")
    else:
        failures.append(name)
        print(f"FAIL {name}\n  got      {got!r}\n  expected {expected!r}")


def run(exe, args, cwd, env_policy=None):
    env = dict(os.environ)
    env.pop("VANTOREL_POLICY", None)
    if env_policy is not None:
        env["VANTOREL_POLICY"] = env_policy
    proc = subprocess.run([exe] + args, cwd=cwd, capture_output=True, env=env, timeout=TIMEOUT,
                          stdin=subprocess.DEVNULL)
    return proc.returncode, proc.stdout.decode(errors="replace"), proc.stderr.decode(errors="replace")


# (what is wrong, the policy's bytes, "line: what" of the error)
ERRORS = [
    ("malformed TOML", b'mode = "report\n',
     "1: Error while parsing string: unescaped control characters other than TAB (U+0009) are "
     "explicitly prohibited"),
    ("a key given twice", b'mode = "report"\nmode = "enforce"\n',
     "2: Error while parsing key-value pair: cannot redefine existing string 'mode'"),
    # toml++ 3.3 misreads characters beyond ASCII outside strings: none is let in.
    ("a character beyond ASCII", b"# a policy\n# caf\xc3\xa9\n",
     "2: a character beyond ASCII (a policy is ASCII; in a path write it as an escape such as "
     "\\u00e9 in a double-quoted string)"),
    ("not UTF-8", b"mode = 'report'\n\xff = 1\n",
     "2: a character beyond ASCII (a policy is ASCII; in a path write it as an escape such as "
     "\\u00e9 in a double-quoted string)"),
    ("unknown key", b"\nmodes = 1\n",
     f"2: unknown key 'modes' (keys: mode, exclude, under, net_allow and the check points "
     f"{CHECK_POINTS})"),
    ("unknown key holding control characters", b'"a\\nb" = 1\n',
     f"1: unknown key 'a\\u{{a}}b' (keys: mode, exclude, under, net_allow and the check points "
     f"{CHECK_POINTS})"),
    ("unknown check point", b'[reads]\nmode = "report"\n',
     f"1: unknown check point 'reads' (check points: {CHECK_POINTS})"),
    ("check point that is not a table", b"read = 1\n", "1: 'read' must be a table ([read])"),
    ("mode that is not a text", b"mode = 1\n", "1: 'mode' must be \"enforce\" or \"report\""),
    ("unknown mode", b'mode = "block"\n', "1: unknown mode 'block' (modes: enforce, report)"),
    ("unknown mode of a check point", b'[read]\nmode = "audit"\n',
     "2: unknown mode 'audit' (modes: enforce, report)"),
    ("unknown key of a check point", b"[read]\nexcludes = []\n",
     "2: unknown key 'excludes' in [read] (keys: mode, exclude, under)"),
    ("unknown key of a network check point", b"[url]\nunder = []\n",
     "2: 'under' is only for the file check points path, read and write"),
    ("net_allow that is not a list", b'net_allow = "127.0.0.0/8"\n',
     "1: 'net_allow' must be an array of address ranges"),
    ("net_allow holding no range", b'net_allow = [\n  "127.0.0.0/8",\n  "localhost",\n]\n',
     "3: 'localhost' is not an address range (such as 10.1.0.0/16 or fd00::/8)"),
    ("net_allow with a host part", b'net_allow = ["10.1.2.0/16"]\n',
     "1: '10.1.2.0/16' has bits set beyond its prefix (the range would be 10.1.0.0/16)"),
    ("exclude that is not a list", b'exclude = "cmdi_backtick"\n',
     "1: 'exclude' must be an array of rule names"),
    ("exclude holding a number", b'exclude = [\n  "cmdi_backtick",\n  3,\n]\n',
     "3: 'exclude' must be an array of rule names"),
    ("unknown rule", b'exclude = [\n  "cmdi_backtik",\n]\n', "2: unknown rule 'cmdi_backtik'"),
    ("rule another check point uses", b'[read]\nexclude = ["etc_shadow"]\n',
     "2: rule 'etc_shadow' is not checked at read"),
    ("rule no file check point uses", b'[[under]]\npaths = ["docs"]\nexclude = ["ssrf_localhost"]\n',
     "3: rule 'ssrf_localhost' is not checked at path, read or write"),
    ("under that is not an array of tables", b"[read]\nunder = 1\n",
     "2: 'read.under' must be an array of tables ([[read.under]])"),
    ("under entry without paths", b'[[under]]\nexclude = ["cmdi_backtick"]\n',
     "1: an entry of 'under' needs 'paths'"),
    ("under entry without exclude", b'[[read.under]]\npaths = ["docs"]\n',
     "1: an entry of 'read.under' needs 'exclude'"),
    ("unknown key of an under entry", b'[[under]]\npaths = ["docs"]\nexclude = []\nmode = "report"\n',
     "4: unknown key 'mode' in an entry of 'under' (keys: paths, exclude)"),
    ("paths that is empty", b"[[under]]\npaths = []\nexclude = []\n",
     "2: 'paths' must be a non-empty array of directories"),
    ("an empty path", b'[[under]]\npaths = ["docs", ""]\nexclude = []\n',
     "2: an empty path in 'paths'"),
    ("a path with a NUL", b'[[under]]\npaths = ["do\\u0000cs"]\nexclude = []\n',
     "2: a path with a NUL character in 'paths'"),
    ("a path that cannot be resolved", b'[[under]]\npaths = ["loop/docs"]\nexclude = []\n',
     "2: cannot resolve 'loop/docs': Too many levels of symbolic links (os error 40)"),
    # The largest file, one key nesting a table every two bytes: refused, not a crash.
    ("tables nested as deep as the size allows",
     b"a" + b".a" * ((MAX_POLICY_BYTES - 6) // 2) + b" = 1\n",
     f"1: unknown check point 'a' (check points: {CHECK_POINTS})"),
]


def error_cases(exe):
    with tempfile.TemporaryDirectory(prefix="vantorel-policy-") as tmp:
        with open(os.path.join(tmp, "p.vrl"), "w") as f:
            f.write(PROGRAM)
        os.symlink("loop", os.path.join(tmp, "loop"))
        for what, text, expected in ERRORS:
            with open(os.path.join(tmp, "bad.toml"), "wb") as f:
                f.write(text)
            expected_line = f"[X] Policy error: bad.toml:{expected}\n"
            check(f"error: {what}", run(exe, ["launch", "--policy", "bad.toml", "p.vrl"], tmp),
                  (1, "", expected_line))
        # Errors about the file as a whole are on line 0.
        os.mkdir(os.path.join(tmp, "dir.toml"))
        whole_file = [
            ("missing.toml", "cannot read the file: No such file or directory (os error 2)"),
            ("dir.toml", "cannot read the file: Is a directory (os error 21)"),
            ("/dev/zero", f"the file is larger than {MAX_POLICY_BYTES} bytes"),
        ]
        for name, what in whole_file:
            check(f"error: {name}", run(exe, ["launch", "--policy", name, "p.vrl"], tmp),
                  (1, "", f"[X] Policy error: {name}:0: {what}\n"))
        # compile stops on the same line before it reads the program, and so does a
        # policy named by the variable.
        with open(os.path.join(tmp, "bad.toml"), "w") as f:
            f.write('mode = "block"\n')
        line = "[X] Policy error: bad.toml:1: unknown mode 'block' (modes: enforce, report)\n"
        check("error: compile", run(exe, ["compile", "--policy", "bad.toml", "p.vrl"], tmp),
              (1, "", line))
        check("error: compile, no executable", os.path.exists(os.path.join(tmp, "p")), False)
        check("error: from VANTOREL_POLICY", run(exe, ["launch", "p.vrl"], tmp, "bad.toml"),
              (1, "", line))
        check("error: before the source is read",
              run(exe, ["launch", "--policy", "bad.toml", "missing.vrl"], tmp), (1, "", line))


def command_line_cases(exe):
    with tempfile.TemporaryDirectory(prefix="vantorel-policy-") as tmp:
        with open(os.path.join(tmp, "p.vrl"), "w") as f:
            f.write(PROGRAM)
        with open(os.path.join(tmp, "ok.toml"), "w") as f:
            f.write("")
        usage = run(exe, ["launch"], tmp)
        check("usage: --policy without a file", run(exe, ["launch", "--policy", "ok.toml"], tmp),
              usage)
        check("usage: --policy alone", run(exe, ["compile", "--policy"], tmp)[0], 64)
        ran = f"[v] Source Loaded ({len(PROGRAM)} bytes)\nran\n"
        check("no policy, no announcement", run(exe, ["launch", "p.vrl"], tmp), (0, ran, ""))
        check("an empty VANTOREL_POLICY is no policy", run(exe, ["launch", "p.vrl"], tmp, ""),
              (0, ran, ""))
        check("the flag's policy is announced", run(exe, ["launch", "--policy", "ok.toml", "p.vrl"], tmp),
              (0, ran, "[v] Protection policy ok.toml: relaxes nothing\n"))
        # Arguments after the source file are ignored, as without a policy.
        check("after the source, --policy is ignored",
              run(exe, ["launch", "p.vrl", "--policy", "missing.toml"], tmp), (0, ran, ""))


def sample_policy_cases(exe):
    """Every program case that expects a refusal (outside the policy cases, which name
    policies of their own) gives the same output and status under the sample policy."""
    announcement = run(exe, ["launch", "--policy", SAMPLE, os.devnull], ROOT)[2]
    check("sample policy: announced", announcement.startswith(
        f"[v] Protection policy {SAMPLE}: off at read under /usr/share, /usr/include"), True)
    hostile = []
    for case in find_cases(PROGRAMS, ""):
        if os.sep + "policy" + os.sep in case or os.path.exists(case + ".args"):
            continue
        if "RASP BLOCKED" in read(case + ".out") + read(case + ".err"):
            hostile.append(case)
    check("sample policy: hostile cases found", len(hostile) >= 5, True)
    for case in hostile:
        directory, stem = os.path.split(case)
        case_dir = os.path.realpath(directory)
        env = dict(os.environ)
        env.pop("VANTOREL_BACKTRACE", None)
        for line in read(case + ".env").splitlines():
            if "=" in line:
                name, value = line.split("=", 1)
                env[name.strip()] = value
        env["VANTOREL_POLICY"] = SAMPLE
        problems = run_and_compare(
            [exe, "launch", stem + ".vrl"], directory, env, TIMEOUT, case + ".unordered",
            read(case + ".out").replace("{case_dir}", case_dir),
            announcement + read(case + ".err").replace("{case_dir}", case_dir),
            int(read(case + ".status", "0").strip() or "0"))
        check(f"sample policy: {os.path.relpath(case, PROGRAMS)}", problems, [])


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    exe = os.path.abspath(sys.argv[1])
    error_cases(exe)
    command_line_cases(exe)
    sample_policy_cases(exe)
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
