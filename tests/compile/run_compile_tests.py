#!/usr/bin/env python3
"""End-to-end tests of `vantorel compile`: real native builds.

  run_compile_tests.py VANTOREL            the cases below (a few builds, warm cache ~1 min)
  run_compile_tests.py VANTOREL --programs [FILTER]
        every case of tests/programs: one the front end refuses must be refused by
        `compile` with the same line; every other is compiled, run in its own directory and
        compared with its expected output, error and status (one build each, ~1 min).
        Cases with an environment of their own (NAME.env: run-time positions, which come
        from the line table the blob does not carry) and with a command line of their own
        (NAME.args) are left out.

The first compile on a machine builds the runtime once into the user's cache (minutes);
every later one only compiles the blob and links.
"""
import concurrent.futures
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAMS = os.path.join(os.path.dirname(HERE), "programs")
sys.path.insert(0, os.path.dirname(HERE))
from run_programs import read, run_and_compare  # noqa: E402
TIMEOUT = 1800  # a cold compile builds the whole runtime
RUN_TIMEOUT = 120

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL " + what)


def debug_text(path):
    # The string debug text of a plain path (what the "[v] Binary written" line quotes).
    return '"' + path.replace("\\", "\\\\").replace('"', '\\"') + '"'


def build_dirs():
    tmp = tempfile.gettempdir()
    return {d for d in os.listdir(tmp) if d.startswith("Vantorel_compile_")}


def compile_(exe, args, cwd):
    return subprocess.run([exe, "compile"] + args, cwd=cwd, capture_output=True,
                          timeout=TIMEOUT, stdin=subprocess.DEVNULL)


def run(binary, cwd, env=None):
    return subprocess.run([binary], cwd=cwd, capture_output=True, timeout=RUN_TIMEOUT,
                          stdin=subprocess.DEVNULL, env=env)


def expected_lines(source_len, counts, blob_len, out_text):
    ops, consts, fns = counts
    return (f"[v] Source loaded ({source_len} bytes)\n"
            f"[v] Compiled: {ops} opcodes, {consts} constants, {fns} fns\n"
            f"[v] Bytecode blob: {blob_len} bytes\n"
            f"[v] Building native binary...\n"
            f"[v] Binary written: {debug_text(out_text)}\n"
            f"[v] Compilation successful: {debug_text(out_text)}\n")


def write(path, text, mode="w"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, mode) as f:
        f.write(text)


def cases(exe, work):
    hello = os.path.join(work, "hello.vrl")
    write(hello, 'transmit("hello, world")\n')

    # Hello world without an output path: ./hello, the six lines, mode 0755.
    dirs_before = build_dirs()
    p = compile_(exe, ["hello.vrl"], work)
    check(p.returncode == 0, f"hello compiles: {p.stderr.decode()}")
    out = p.stdout.decode()
    m = re.match(r"\[v\] Source loaded \(25 bytes\)\n\[v\] Compiled: (\d+) opcodes, (\d+) "
                 r"constants, (\d+) fns\n\[v\] Bytecode blob: (\d+) bytes\n", out)
    check(m is not None, f"hello progress lines: {out!r}")
    if m:
        counts = m.group(1, 2, 3)
        check(out == expected_lines(25, counts, m.group(4), "./hello"), f"hello lines: {out!r}")
    binary = os.path.join(work, "hello")
    check(os.path.isfile(binary), "./hello written")
    if not os.path.isfile(binary):
        return
    check(stat.S_IMODE(os.stat(binary).st_mode) == 0o755, "mode 0755")
    r = run(binary, work)
    check((r.returncode, r.stdout, r.stderr) == (0, b"hello, world\n", b""),
          f"./hello runs: {r}")
    # Self-contained: no dynamic section, runs with nothing of the environment.
    ldd = subprocess.run(["ldd", binary], capture_output=True)
    check(b"not a dynamic executable" in ldd.stdout + ldd.stderr, f"static: {ldd}")
    r = run(binary, "/", env={"LD_LIBRARY_PATH": ""})
    check(r.stdout == b"hello, world\n", "runs with an empty environment and library path")
    # The build project is removed after a successful build.
    check(build_dirs() <= dirs_before, "temporary build directory removed")

    # A damaged embedded blob: the version field changed in the executable.
    data = bytearray(open(binary, "rb").read())
    magic = b"Vantorel\x00\x02\x00\x00\x00"
    at = data.find(magic)
    check(at >= 0 and data.find(magic, at + 1) < 0, "blob found once in the executable")
    if at >= 0:
        data[at + 9] = 3
        damaged = os.path.join(work, "damaged")
        write(damaged, bytes(data), "wb")
        os.chmod(damaged, 0o755)
        r = run(damaged, work)
        check((r.returncode, r.stdout, r.stderr) ==
              (1, b"", b"[X] Cannot load bytecode: unsupported format version 3 (expected 2)\n"),
              f"damaged blob: {r}")

    # With an output path in a directory.
    os.makedirs(os.path.join(work, "out"), exist_ok=True)
    p = compile_(exe, ["hello.vrl", "out/prog"], work)
    check(p.stdout.decode().endswith('[v] Binary written: "out/prog"\n'
                                     '[v] Compilation successful: "out/prog"\n'),
          f"out/prog lines: {p.stdout!r}")
    check(run(os.path.join(work, "out", "prog"), work).stdout == b"hello, world\n", "out/prog")

    # An empty file: 1 instruction, 0 constants, 0 functions, 30 bytes; runs silently.
    write(os.path.join(work, "empty.vrl"), "")
    p = compile_(exe, ["empty.vrl"], work)
    check(p.stdout.decode() == expected_lines(0, (1, 0, 0), 30, "./empty"),
          f"empty lines: {p.stdout!r}")
    r = run(os.path.join(work, "empty"), work)
    check((r.returncode, r.stdout, r.stderr) == (0, b"", b""), f"empty runs: {r}")

    # A chamber beside the program, compiled from another directory.
    write(os.path.join(work, "sub", "geometry.plt"),
          "system Geometry { area(w, h) { return w * h } }\n")
    write(os.path.join(work, "sub", "prog.vrl"), "chamber geometry\ntransmit(area(6, 7))\n")
    p = compile_(exe, ["sub/prog.vrl", "chambered"], work)
    check(p.returncode == 0, f"chamber beside the program: {p.stderr!r}")
    if p.returncode == 0:
        r = run(os.path.join(work, "chambered"), "/")
        check(r.stdout == b"42\n", f"chambered runs: {r}")

    # A main actor that fails: status 1, as launched.
    write(os.path.join(work, "fails.vrl"), 'transmit("before")\nx = 1 / 0\ntransmit("after")\n')
    p = compile_(exe, ["fails.vrl"], work)
    r = run(os.path.join(work, "fails"), work)
    launched = subprocess.run([exe, "launch", "fails.vrl"], cwd=work, capture_output=True)
    check(r.returncode == 1 and launched.returncode == 1, f"failing main actor: {r}")
    check(r.stdout == launched.stdout.split(b"\n", 1)[1] and r.stderr == launched.stderr,
          f"failing main actor output as launched: {r} / {launched}")

    # Stems the manifest and the build must carry without being changed by them.
    stems = ["two words", "quo'te\"s", "semi;colon", "dollar$HOME", "hash#tag", "$(touch pwned)",
             "line\nfeed", "été ünï"]
    for stem in stems:
        write(os.path.join(work, "stems", stem + ".vrl"), 'transmit("stem ok")\n')
    for stem in stems:
        d = os.path.join(work, "stems")
        p = compile_(exe, [stem + ".vrl"], d)
        check(p.returncode == 0, f"stem {stem!r} compiles: {p.stderr!r}")
        check(os.path.isfile(os.path.join(d, stem)), f"stem {stem!r} written as ./{stem!r}")
        if os.path.isfile(os.path.join(d, stem)):
            r = run(os.path.join(d, stem), d)
            check((r.returncode, r.stdout) == (0, b"stem ok\n"), f"stem {stem!r} runs: {r}")
    check(not os.path.exists(os.path.join(work, "stems", "pwned")) and
          not os.path.exists(os.path.join(tempfile.gettempdir(), "pwned")), "nothing injected")

    # A stem that is not valid text: ./output.
    bad = os.path.join(work.encode(), b"bad\xff.vrl")
    with open(bad, "wb") as f:
        f.write(b'transmit("bad name")\n')
    p = subprocess.run([exe.encode(), b"compile", b"bad\xff.vrl"], cwd=work, capture_output=True,
                       timeout=TIMEOUT)
    check(p.stdout.endswith(b'[v] Compilation successful: "./output"\n'), f"./output: {p}")
    check(run(os.path.join(work, "output"), work).stdout == b"bad name\n", "./output runs")

    # A protection policy baked in by `compile --policy`: announced and in force whenever
    # the executable runs, with no file of it left, and not replaced by VANTOREL_POLICY.
    # Without a baked one, the executable takes the policy VANTOREL_POLICY names.
    write(os.path.join(work, "docs", "notes.md"), "Build with `make tools`.\n")
    write(os.path.join(work, "reader.vrl"),
          'system Reader {\n  permit fs.read("")\n  launch() {\n    explore {\n'
          '      transmit(fs.airlock("docs/notes.md").trim())\n    } divert (e) {\n'
          '      transmit(e)\n    }\n  }\n}\n')
    write(os.path.join(work, "reader.toml"), '[read]\nmode = "report"\n')
    write(os.path.join(work, "off.toml"), 'exclude = ["cmdi_backtick"]\n')
    p = compile_(exe, ["--policy", "reader.toml", "reader.vrl", "baked"], work)
    check((p.returncode, p.stderr) == (0, b"[v] Protection policy reader.toml: report at read\n"),
          f"compile --policy: {p}")
    os.rename(os.path.join(work, "reader.toml"), os.path.join(work, "reader.toml.away"))
    r = run(os.path.join(work, "baked"), work, env=dict(os.environ, VANTOREL_POLICY="off.toml"))
    check((r.returncode, r.stdout, r.stderr) ==
          (0, b"Build with `make tools`.\n",
           b"[v] Protection policy reader.toml: report at read\n"
           b"RASP REPORT [CommandInjection]: 'read docs/notes.md' matched rule 'cmdi_backtick'\n"),
          f"baked policy in force: {r}")
    p = compile_(exe, ["reader.vrl", "plain"], work)
    check((p.returncode, p.stderr) == (0, b""), f"compile without a policy: {p}")
    refused = b"RASP BLOCKED [CommandInjection]: payload matched rule 'cmdi_backtick'\n"
    env = dict(os.environ)
    env.pop("VANTOREL_POLICY", None)
    r = run(os.path.join(work, "plain"), work, env=env)
    check((r.returncode, r.stdout, r.stderr) == (0, refused, b""), f"no policy: {r}")
    r = run(os.path.join(work, "plain"), work, env=dict(env, VANTOREL_POLICY="off.toml"))
    check((r.returncode, r.stdout, r.stderr) ==
          (0, b"Build with `make tools`.\n",
           b"[v] Protection policy off.toml: off everywhere: cmdi_backtick\n"),
          f"policy from VANTOREL_POLICY: {r}")
    r = run(os.path.join(work, "plain"), work, env=dict(env, VANTOREL_POLICY="reader.toml"))
    check((r.returncode, r.stdout, r.stderr) ==
          (1, b"", b"[X] Policy error: reader.toml:0: cannot read the file: No such file or "
                   b"directory (os error 2)\n"), f"policy error at start: {r}")

    # https from a compiled program: OpenSSL is linked in statically; the test authority
    # comes from SSL_CERT_FILE and loopback is opened by VANTOREL_NET_ALLOW, as for
    # `launch`. Without the allow-list the address is refused.
    sys.path.insert(0, os.path.join(os.path.dirname(HERE), "net"))
    import net_tls  # noqa: E402
    ca, certs = net_tls.make_certificates(work)
    server = net_tls.TlsServer(certs["good"])
    try:
        url = f"https://{net_tls.HOST}:{server.port}/compiled"
        write(os.path.join(work, "url.txt"), url + "\n")
        write(os.path.join(work, "https.vrl"),
              'system Client {\n  permit fs.read("")\n  permit net.transmit("")\n  launch() {\n'
              '    explore {\n      transmit(net.fetch(fs.airlock("url.txt").trim()))\n'
              '    } divert (e) {\n      transmit(e)\n    }\n  }\n}\n')
        p = compile_(exe, ["https.vrl"], work)
        check(p.returncode == 0, f"https client compiles: {p.stderr.decode()}")
        env = {k: v for k, v in os.environ.items() if k != "VANTOREL_NET_ALLOW"}
        r = run(os.path.join(work, "https"), work,
                env=dict(env, SSL_CERT_FILE=ca, VANTOREL_NET_ALLOW="127.0.0.0/8"))
        check((r.returncode, r.stdout, r.stderr) == (0, b"hello over tls\n", b""),
              f"compiled program fetches over https: {r}")
        r = run(os.path.join(work, "https"), work, env=dict(env, SSL_CERT_FILE=ca))
        check(r.stdout == f"RASP BLOCKED [Ssrf]: URL '{url}' resolves to {net_tls.HOST} "
              "(loopback)\n".encode(), f"compiled program: loopback refused by default: {r}")
    finally:
        server.stop()

    # Errors that need no build: each keeps its own line, nothing is written.
    write(os.path.join(work, "lex.vrl"), "x = 5 #\n")
    write(os.path.join(work, "parse.vrl"), "x = (\n")
    write(os.path.join(work, "permit.vrl"), 'system S { launch() { fs.delete("/etc/passwd") } }\n')
    for name, line in [("lex", '[X] Lex error at byte 6..7: Unrecognized token: "#"\n'),
                       ("parse", "[X] Parser failure: Unexpected token: None\n"),
                       ("permit", "[X] Security analysis failed: Security Breach: No permit for "
                                  "'/etc/passwd' (requires fs.write).\n"),
                       ("missing", "[X] Compilation failed: Cannot read 'missing.vrl': No such "
                                   "file or directory (os error 2)\n")]:
        p = compile_(exe, [name + ".vrl"], work)
        check((p.returncode, p.stderr.decode()) == (1, line), f"{name} error: {p.stderr!r}")
        check(not os.path.exists(os.path.join(work, name)), f"{name}: nothing written")


# ---- every program case, compiled ---------------------------------------------------------


FRONT_END_LINES = ("[X] Lex error", "[X] Parser failure", "[X] Security analysis failed",
                   "[X] Code gen failed")


def program_case(exe, case, outdir):
    """(case, None) when skipped, (case, kind, problems) otherwise."""
    directory, stem = os.path.split(case)
    if os.path.exists(case + ".env"):
        # Run-time positions come from the line table, which the blob does not carry.
        return case, None, []
    expected_out = read(case + ".out")
    expected_err = read(case + ".err")
    expected_status = int(read(case + ".status", "0").strip() or "0")
    # Launch's first line is its own "[v] Source Loaded"; the executable prints only the
    # program's output.
    first, _, rest = expected_out.partition("\n")
    binary = os.path.join(outdir, os.path.relpath(case, PROGRAMS).replace(os.sep, "__"))
    if expected_err.startswith(FRONT_END_LINES):
        # Refused before anything is built: compile must refuse it with the same line.
        p = compile_(exe, [stem + ".vrl", binary], directory)
        want_err = expected_err.replace("[X] Code gen failed: ", "[X] Compilation failed: ", 1)
        want_out = first.replace("Source Loaded", "Source loaded") + "\n"
        problems = []
        if (p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")) \
                != (1, want_out, want_err):
            problems.append(f"compile gave {p.returncode} {p.stdout!r} {p.stderr!r}, expected "
                            f"1 {want_out!r} {want_err!r}")
        return case, "refused", problems
    expected_err = expected_err.replace("[X] Runtime error: ", "[X] Runtime: ")
    env = dict(os.environ)
    env.pop("VANTOREL_BACKTRACE", None)
    p = compile_(exe, [stem + ".vrl", binary], directory)
    if p.returncode != 0:
        return case, "ran", [f"compile failed: {p.stderr.decode(errors='replace')}"]
    return case, "ran", run_and_compare([binary], directory, env, RUN_TIMEOUT,
                                        case + ".unordered", rest, expected_err,
                                        expected_status)


def programs(exe, needle):
    found = []
    for dirpath, _, files in os.walk(PROGRAMS):
        for name in files:
            stem, ext = os.path.splitext(name)
            full = os.path.join(dirpath, stem)
            # Cases with their own command line test the driver, not a program.
            if ext == ".vrl" and not os.path.exists(full + ".args") and needle in full:
                found.append(full)
    found.sort()
    outdir = tempfile.mkdtemp(prefix="vrl_compiled_")
    counts = {"ran": 0, "refused": 0, "skipped": 0}
    try:
        # Two builds at once keep both cores busy (each is mostly one process).
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            for case, kind, problems in pool.map(lambda c: program_case(exe, c, outdir), found):
                name = os.path.relpath(case, PROGRAMS)
                counts[kind or "skipped"] += 1
                if problems:
                    failures.append(name)
                    print(f"FAIL {name}")
                    for pr in problems:
                        print("  " + pr.replace("\n", "\n  "))
    finally:
        shutil.rmtree(outdir, ignore_errors=True)
    print(f"{counts['ran']} programs compiled and ran as launched, {counts['refused']} refused "
          f"alike by the front end, {counts['skipped']} with an environment of their own skipped, "
          f"{len(failures)} differed")


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    exe = os.path.abspath(sys.argv[1])
    if len(sys.argv) > 2 and sys.argv[2] == "--programs":
        programs(exe, sys.argv[3] if len(sys.argv) > 3 else "")
    else:
        work = tempfile.mkdtemp(prefix="vrl_compile_test_")
        try:
            cases(exe, work)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        print(f"{len(failures)} failed" if failures else "all compile cases passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
