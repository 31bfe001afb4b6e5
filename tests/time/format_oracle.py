#!/usr/bin/env python3
"""Checks time.format, time.components and time.parse against Python's datetime for
random timestamps across about ten thousand years either side of 1970.

datetime only knows the years 1 to 9999, so each timestamp is moved by whole 400-year
cycles into that range before asking it: the Gregorian calendar, weekdays included,
repeats exactly every 400 years (146097 days, a multiple of 7).

usage: format_oracle.py VANTOREL [COUNT] [SEED]
"""
import datetime
import math
import os
import random
import subprocess
import sys
import tempfile

CYCLE_SECONDS = 146097 * 86400
SPAN_SECONDS = 10_000 * 365 * 86400
EPOCH = datetime.datetime(1970, 1, 1)
# Where shifted timestamps land: 2000-01-01 plus less than one cycle.
BASE = 946684800
FORMAT = "%Y|%y|%m|%d|%e|%H|%I|%M|%S|%f|%A|%a|%B|%b|%p|%P|%Z|%s|%%|%q"


def literal(x):
    """A Vantorel expression for the float x (the language has no unary minus)."""
    text = repr(float(x))
    return f"(0 - {text[1:]})" if text.startswith("-") else text


def calendar(secs):
    """(year, datetime with the right month..second and weekday) for whole seconds."""
    k = (secs - BASE) // CYCLE_SECONDS
    dt = EPOCH + datetime.timedelta(seconds=secs - k * CYCLE_SECONDS)
    return dt.year + 400 * k, dt


def expected(ts):
    secs = int(ts)  # truncation toward zero
    millis = int(abs(math.modf(ts)[0]) * 1000)
    year, dt = calendar(secs)
    hour = dt.hour
    fields = [
        ("-" if year < 0 else "") + str(abs(year)).zfill(4 if year >= 0 else 3),
        f"{abs(year) % 100:02d}",
        dt.strftime("%m"),
        dt.strftime("%d"),
        f"{dt.day:2d}",
        dt.strftime("%H"),
        dt.strftime("%I"),
        dt.strftime("%M"),
        dt.strftime("%S"),
        f"{millis:03d}",
        dt.strftime("%A"),
        dt.strftime("%a"),
        dt.strftime("%B"),
        dt.strftime("%b"),
        dt.strftime("%p"),
        "am" if hour < 12 else "pm",
        "UTC",
        str(secs),
        "%",
        "%q",
    ]
    formatted = "|".join(fields)
    weekday = dt.isoweekday() % 7  # 0 = Sunday
    components = ",".join(str(v) for v in (year, dt.month, dt.day, dt.hour, dt.minute,
                                           dt.second, weekday)) + \
        f",{dt.strftime('%A')},{dt.strftime('%B')},{secs},{millis}"
    iso = None
    if 1 <= year <= 9999:
        iso = f"{year:04d}-{dt.month:02d}-{dt.day:02d}T{dt.hour:02d}:{dt.minute:02d}:{dt.second:02d}"
    return formatted, components, iso, secs


def timestamps(count, rng):
    fixed = [0.0, -0.5, 1.25, -1.0, 86399.999, -86400.0, 951782400.0, 4107542400.0,
             -2203891200.0, -5364662400.0, -62135596800.0, -62198755200.0, 253402300799.0,
             253402300800.0, -11644473600.0, -12219292800.0]
    out = list(fixed)
    while len(out) < count:
        whole = rng.randint(-SPAN_SECONDS, SPAN_SECONDS)
        if rng.random() < 0.5:
            out.append(float(whole))
        else:
            out.append(whole + rng.randint(0, 999) / 1000.0)
    return out


def main():
    exe = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 20261213
    rng = random.Random(seed)
    cases = [(ts, *expected(ts)) for ts in timestamps(count, rng)]

    lines, want = [], []
    for ts, formatted, components, iso, secs in cases:
        lines.append(f'transmit(time.format({literal(ts)}, "{FORMAT}"))')
        want.append(formatted)
        lines.append(f"transmit(time.components({literal(ts)}))")
        want.append(components)
        if iso is not None:
            lines.append(f'transmit(time.parse("{iso}") - {literal(secs)})')
            want.append("0")

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "oracle.vrl")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        proc = subprocess.run([exe, "launch", path], capture_output=True, text=True,
                              timeout=120)
    if proc.returncode != 0:
        print(proc.stderr, file=sys.stderr)
        return 1
    got = proc.stdout.splitlines()[1:]  # after "[v] Source Loaded"
    failures = 0
    for i, (line, expect) in enumerate(zip(got, want)):
        if line != expect:
            failures += 1
            if failures <= 10:
                print(f"mismatch for {lines[i]}\n  got      {line}\n  expected {expect}")
    if len(got) != len(want):
        print(f"{len(got)} lines of output, {len(want)} expected")
        failures += 1
    print(f"{len(cases)} timestamps (seed {seed}): {failures} mismatches")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
