#!/usr/bin/env python3
"""How many ordinary files of this machine the protection rules refuse to let a program
read, per kind of file, with no policy and with a policy (by default the sample policy
for programs that read documentation and source code, docs/policies/docs-and-source.toml).

A kind is a set of files found on the machine: Debian's HTML and Markdown documentation,
plain prose (copyright files, READMEs and .txt files under /usr/share/doc), configuration
files under /etc, the system's C headers, Python's standard library, shell scripts and
JSON files. Of each kind at most --per-kind files are taken (spread evenly over the
sorted list, so every run takes the same ones), and each is read with `fs.airlock` by a
generated program under `permit fs.read("")`. A file counts as refused when the read
fails with "RASP BLOCKED"; files that cannot be read at all (not UTF-8, no permission)
are left out of the count.

usage: policy_refusals.py [VANTOREL] [--policy FILE] [--per-kind N] [--rules N]
  VANTOREL    the executable (default: build/release/vantorel)
  --policy    the policy to compare with (default: docs/policies/docs-and-source.toml)
  --per-kind  files per kind (default 400)
  --rules     also list the N rules that refuse most files of each kind, per column
"""
import argparse
import collections
import glob
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
MAX_BYTES = 1 << 20  # larger files say little more and make the run slow


def python_stdlib():
    """Debian's Python standard library (not a Python installed elsewhere by hand)."""
    return sorted(glob.glob("/usr/lib/python3.*"))


def walk(roots, accept):
    for root in roots:
        for dirpath, dirnames, files in os.walk(root):
            dirnames.sort()
            for name in sorted(files):
                if accept(name):
                    yield os.path.join(dirpath, name)


def ends(*suffixes):
    return lambda name: name.endswith(suffixes)


def prose(name):
    return (name == "copyright" or name.startswith("README") or name.endswith(".txt")) \
        and not name.endswith((".gz", ".html", ".md"))


KINDS = [
    ("HTML documentation", lambda: walk(["/usr/share/doc"], ends(".html", ".htm"))),
    ("Markdown", lambda: walk(["/usr/share/doc"], ends(".md"))),
    ("configuration files", lambda: walk(["/etc"], ends(".conf", ".cfg", ".ini", ".cnf"))),
    ("C headers", lambda: walk(["/usr/include"], ends(".h"))),
    ("Python modules", lambda: walk(python_stdlib(), ends(".py"))),
    ("shell scripts", lambda: walk(["/usr/share", "/usr/lib", "/etc"], ends(".sh"))),
    ("plain prose", lambda: walk(["/usr/share/doc"], prose)),
    ("JSON", lambda: walk(["/usr/share", "/usr/lib"], ends(".json"))),
]


def usable(path):
    """A regular file a string literal can name, small enough, valid UTF-8."""
    if '"' in path or "\\" in path or "\n" in path or os.path.islink(path):
        return False
    try:
        if not os.path.isfile(path) or os.path.getsize(path) > MAX_BYTES:
            return False
        with open(path, "rb") as f:
            f.read().decode("utf-8")
        return True
    except (OSError, UnicodeDecodeError):
        return False


def pick(paths, count):
    """At most `count` of `paths`, spread evenly over the list."""
    seen = set()
    paths = [p for p in paths if not (p in seen or seen.add(p))]
    if len(paths) <= count:
        return paths
    step = len(paths) / count
    return [paths[int(i * step)] for i in range(count)]


def program(paths):
    items = ",\n      ".join(f'"{p}"' for p in paths)
    return f"""system Measure {{
  permit fs.read("")
  launch() {{
    paths = [
      {items}
    ]
    i = 0
    orbit i < paths.length() {{
      explore {{
        text = fs.airlock(paths[i])
        transmit("ok")
      }} divert (e) {{
        transmit(e)
      }}
      i = i + 1
    }}
  }}
}}
"""


BLOCKED = re.compile(r"^RASP BLOCKED \[(\w+)\]: .* matched rule '(\w+)'$")


def measure(exe, paths, policy, work):
    """(files judged, refused, Counter of refusing rules)"""
    source = os.path.join(work, "measure.vrl")
    with open(source, "w", encoding="utf-8") as f:
        f.write(program(paths))
    env = dict(os.environ)
    env.pop("VANTOREL_POLICY", None)
    command = [exe, "launch"] + (["--policy", policy] if policy else []) + [source]
    proc = subprocess.run(command, capture_output=True, text=True, env=env, timeout=600,
                          stdin=subprocess.DEVNULL)
    lines = proc.stdout.splitlines()[1:]  # after "[v] Source Loaded"
    if proc.returncode != 0 or len(lines) != len(paths):
        sys.exit(f"the measuring program failed (status {proc.returncode}):\n{proc.stderr}")
    judged = refused = 0
    rules = collections.Counter()
    for line in lines:
        m = BLOCKED.match(line)
        if m:
            judged += 1
            refused += 1
            rules[m.group(2)] += 1
        elif line == "ok":
            judged += 1
    return judged, refused, rules


def percent(part, whole):
    return f"{100.0 * part / whole:.1f} %" if whole else "-"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("vantorel", nargs="?", default=os.path.join(ROOT, "build/release/vantorel"))
    ap.add_argument("--policy", default=os.path.join(ROOT, "docs/policies/docs-and-source.toml"))
    ap.add_argument("--per-kind", type=int, default=400)
    ap.add_argument("--rules", type=int, default=0)
    args = ap.parse_args()
    exe = os.path.abspath(args.vantorel)
    policy = os.path.abspath(args.policy)

    print(f"policy: {os.path.relpath(policy, ROOT)}; at most {args.per_kind} files per kind\n")
    print("| kind | files | refused, no policy | refused, with the policy |")
    print("|---|---|---|---|")
    details = []
    worst = 0.0
    with tempfile.TemporaryDirectory(prefix="vantorel-refusals-") as work:
        for kind, find in KINDS:
            paths = pick([p for p in find() if usable(p)], args.per_kind)
            if not paths:
                print(f"| {kind} | 0 | - | - |")
                continue
            n0, r0, rules0 = measure(exe, paths, None, work)
            n1, r1, rules1 = measure(exe, paths, policy, work)
            print(f"| {kind} | {n0} | {percent(r0, n0)} | {percent(r1, n1)} |")
            worst = max(worst, 100.0 * r1 / n1 if n1 else 0.0)
            details.append((kind, rules0, rules1))
    if args.rules:
        for kind, rules0, rules1 in details:
            print(f"\n{kind}")
            for label, rules in (("no policy", rules0), ("policy", rules1)):
                top = ", ".join(f"{r} {n}" for r, n in rules.most_common(args.rules))
                print(f"  {label}: {top or '-'}")
    print(f"\nhighest share refused with the policy: {worst:.1f} %")


if __name__ == "__main__":
    main()
