#!/usr/bin/env python3
"""Generator of hostile and random Vantorel programs for the robustness sweep.

Three families, picked per program:
  soup      random sequences of real tokens (keywords, operators, literals, odd bytes)
  grammar   well-formed programs built from the grammar: systems, capsules with
            inheritance (cycles included), closures, nested match/explore/orbit, calls
            with wrong arities, super chains, references, lists, odd numbers, every
            service with odd operands, spawn/send/receive misuse
  hostile   single constructs pushed to extremes: nesting near the depth limit, very
            long chains, huge literals and lists, long strings, many locals/constants

Loops are always bounded by a private counter incremented first thing in the body, so
a program that runs forever points at the toolchain, not at the program (except
through the deliberate oddities the language allows, which the runner classifies).
File services only ever name relative paths without "..", except for a fixed set of
paths the protection rules refuse; the runner starts every program in a scratch
directory.

usage: gen_programs.py [--seed N] [--count N] [--family soup|grammar|hostile] OUTDIR
"""
import argparse
import os
import random

KEYWORDS = ["dock", "system", "launch", "orbit", "transmit", "permit", "jettison", "return",
            "if", "else", "ref", "Vacuum", "true", "false", "clip", "capsule", "extends",
            "self", "super", "fn", "explore", "divert", "match", "spawn", "send", "receive",
            "to", "chamber", "as"]
OPERATORS = ["+", "-", "*", "/", "==", "!=", "<=", ">=", "=>", "=", "<", ">", "{", "}", "(",
             ")", "[", "]", ".", ",", ":", "|"]
ODD_BYTES = ["#", "$", "%", "&", "'", ";", "?", "@", "\\", "^", "`", "~", "\x7f", "\x0b",
             "\x00", "\x01", "é", "\u202e", "\ufeff", "!", "\"", "\"\\", "//"]
NUMBERS = ["0", "1", "2", "3", "007", "0.5", "1.5", "255", "1000000",
           "179769313486231570000000000000000000000000000000000000000000000000000000000000"
           "0000000000000000000000000000000000000000000000000000000000000000000000000000000"
           "0000000000000000000000000000000000000000000000000000000000000000000000000000000"
           "000000000000000000000000000000000000000000000000000000000000000000000000000000",
           "9" * 400, "0." + "0" * 400 + "1", "18446744073709551615", "18446744073709551616",
           "4294967295", "4294967296", "9007199254740993", "1" + "0" * 300]
SAFE_PATHS = ["scratch_a.txt", "scratch_b.txt", "sub", "sub/x.txt", "", ".", "a b.txt",
              "x" * 300, "scratch_\\\"q.txt", "ünï.txt", "scratch_a.txt/", "nul\\0.txt",
              "nul\x00.txt", "x" * 5000]
REFUSED_READ_PATHS = ["../x", "/etc/passwd", "..\\\\x", "config/.env", "%2e%2e/x",
                      "/proc/self/environ"]
NAMES = ["a", "b", "c", "x", "y", "lst", "obj", "f0", "g", "s"]
# Every body starts by giving the shared names a value, so that most programs get past
# the compiler's name resolution and reach the runtime.
PROLOGUE = ('a = 1 b = [1, [2]] c = "s" x = 0 y = Vacuum lst = [1, 2, 3] obj = Vacuum '
            'f0 = fn(z) { return z } g = 2 s = "str"')


def rnum(rng):
    r = rng.random()
    if r < 0.6:
        return str(rng.randint(0, 20))
    if r < 0.8:
        return "%d.%d" % (rng.randint(0, 99), rng.randint(0, 99))
    return rng.choice(NUMBERS)


def rstring(rng):
    r = rng.random()
    if r < 0.5:
        body = "".join(rng.choice("abc xyz01<>'/\\.%$") for _ in range(rng.randint(0, 12)))
        body = body.replace("\\", "\\\\")
        return '"' + body + '"'
    if r < 0.7:
        return '"' + rng.choice(["", "\\\"", "\\n", "é\u0301", "\u202e", "\x01\x02",
                                  "line\nbreak", "<script>alert(1)</script>",
                                  "' OR 1=1 --", "../../etc/passwd", "${jndi:x}",
                                  "%00%2e%2e%2f", "\\u0000", "\t\r"]) + '"'
    if r < 0.85:
        return '"' + "A" * rng.choice([1000, 70000]) + '"'
    return '"' + "\\\\" * rng.randint(1, 50) + '"'


# ---------------------------------------------------------------- token soup

def soup(rng):
    pieces = []
    for _ in range(rng.randint(1, 400)):
        r = rng.random()
        if r < 0.35:
            pieces.append(rng.choice(KEYWORDS))
        elif r < 0.7:
            pieces.append(rng.choice(OPERATORS))
        elif r < 0.8:
            pieces.append(rng.choice(NAMES + ["Point", "fs", "net", "time", "proc", "_"]))
        elif r < 0.88:
            pieces.append(rnum(rng))
        elif r < 0.95:
            pieces.append(rstring(rng) if rng.random() < 0.9 else '"unterminated')
        else:
            pieces.append(rng.choice(ODD_BYTES))
    sep = rng.choice([" ", "\n", "", " \t"])
    return sep.join(pieces)


# ---------------------------------------------------------------- grammar

class Gen:
    def __init__(self, rng):
        self.rng = rng
        self.counter = 0
        self.functions = []  # (name, arity) usable so far
        self.classes = []  # (name, [fields], [methods])
        self.depth = 0

    def fresh(self, prefix):
        self.counter += 1
        return "%s%d" % (prefix, self.counter)

    def var(self):
        return self.rng.choice(NAMES)

    # expressions
    def expr(self, d=0):
        rng = self.rng
        if d > 4:
            return self.atom()
        r = rng.random()
        if r < 0.25:
            return self.atom()
        if r < 0.45:
            op = rng.choice(["+", "-", "*", "/", "==", "!=", "<", ">", "<=", ">="])
            return "(%s %s %s)" % (self.expr(d + 1), op, self.expr(d + 1))
        if r < 0.52:
            return "[%s]" % ", ".join(self.expr(d + 1) for _ in range(rng.randint(0, 4)))
        if r < 0.6:
            idx = rng.choice(["0", "1", "0 - 1", "(0 - 1)", "1e300", "(0/0)",
                              "(1 - 0.5)", "18446744073709551616", self.expr(d + 1)])
            idx = idx.replace("1e300", "1" + "0" * 300)
            return "%s[%s]" % (rng.choice([self.var(), "[1, 2, 3]", "[]", '"str"']), idx)
        if r < 0.66:
            return "ref %s" % self.expr(d + 1)
        if r < 0.74:
            return self.call(d)
        if r < 0.8 and self.classes:
            name, fields, _ = rng.choice(self.classes)
            given = rng.sample(fields + ["zz"], k=min(len(fields) + 1, rng.randint(0, 3)))
            return "%s { %s }" % (name, ", ".join("%s: %s" % (f, self.expr(d + 1))
                                                   for f in given))
        if r < 0.86:
            return "%s.%s" % (rng.choice([self.var(), "self", "3", '"s"']),
                              rng.choice(["p", "q", "m", "x"]))
        if r < 0.9:
            return self.closure(d)
        if r < 0.95:
            return "(%s.%s = %s)" % (self.var(), rng.choice(["p", "q"]), self.expr(d + 1))
        return "(%s)" % self.expr(d + 1)

    def atom(self):
        rng = self.rng
        r = rng.random()
        if r < 0.3:
            return rnum(rng)
        if r < 0.45:
            return rstring(rng) if rng.random() < 0.8 else '"s"'
        if r < 0.55:
            return rng.choice(["true", "false", "Vacuum", "self"])
        if r < 0.6:
            return rng.choice(["(0/0)", "(1/0)", "(0 - 1)", "(" + "9" * 400 + " * 10)",
                               "(" + "9" * 400 + " - " + "9" * 400 + ")"])
        if r < 0.65 and self.functions:
            return rng.choice(self.functions)[0]
        return self.var()

    def call(self, d):
        rng = self.rng
        r = rng.random()
        if r < 0.3 and self.functions:
            name, arity = rng.choice(self.functions)
            if rng.random() < 0.97:
                n = arity
            else:
                n = rng.randint(0, 4)  # a compile error most of the time
            return "%s(%s)" % (name, ", ".join(self.expr(d + 1) for _ in range(n)))
        if r < 0.45:
            return "transmit(%s)" % ", ".join(self.expr(d + 1)
                                              for _ in range(rng.randint(0, 3)))
        if r < 0.65:
            return self.service(d)
        if r < 0.8:
            # method call on anything
            return "%s.%s(%s)" % (rng.choice([self.var(), "self", "7", '"x"', "[1]"]),
                                  rng.choice(["m", "n", "p", "get"]),
                                  ", ".join(self.expr(d + 1) for _ in range(rng.randint(0, 3))))
        if r < 0.9:
            # indirect call of a value: closures, odd numbers beyond the code, strings
            callee = rng.choice([self.var(), "(" + "1" + "0" * 30 + ")", '"f"', "Vacuum",
                                 "(ref 1)", "[]", "(fn(a) { return a })", "true"])
            return "%s(%s)" % (callee, ", ".join(self.expr(d + 1)
                                                 for _ in range(rng.randint(0, 3))))
        return "super.%s(%s)" % (rng.choice(["m", "n"]),
                                 ", ".join(self.expr(d + 1) for _ in range(rng.randint(0, 2))))

    def path_arg(self, for_write):
        rng = self.rng
        if not for_write and rng.random() < 0.2:
            return '"%s"' % rng.choice(REFUSED_READ_PATHS)
        r = rng.random()
        if r < 0.7:
            return '"%s"' % rng.choice(SAFE_PATHS)
        if r < 0.85:
            return rng.choice(["1", "Vacuum", "[1]", "(ref 2)", "true", "(0/0)"])
        return self.var()

    def service(self, d):
        rng = self.rng
        op = rng.choice(["fs.airlock", "fs.exists", "fs.write", "fs.delete", "time.now",
                         "time.sleep", "time.format", "proc.cpu_count", "proc.thread",
                         "proc.parallel_map", "proc.mutex_new", "net.fetch", "fs.bogus"])
        if op in ("fs.airlock", "fs.exists"):
            args = [self.path_arg(False)]
        elif op == "fs.write":
            args = [self.path_arg(True), rng.choice([rstring(rng), self.expr(d + 1)])]
        elif op == "fs.delete":
            args = [self.path_arg(True)]
        elif op == "time.sleep":
            args = [rng.choice(["0", "1", "(0 - 1)", "(0/0)", '"x"'])]
        elif op == "net.fetch":
            args = ['"http://127.0.0.1:1/"']
        else:
            args = [self.expr(d + 1) for _ in range(rng.randint(0, 3))]
        if rng.random() < 0.15:
            # drop or add an operand: services pop what they need
            if args and rng.random() < 0.5:
                args.pop()
            else:
                args.append(self.expr(d + 1))
        return "%s(%s)" % (op, ", ".join(args))

    def closure(self, d):
        rng = self.rng
        params = [self.fresh("p") for _ in range(rng.randint(0, 3))]
        self.depth += 1
        body = self.block(rng.randint(0, 3), in_loop=False, in_method=False)
        self.depth -= 1
        return "fn(%s) %s" % (", ".join(params), body)

    # statements
    def block(self, n, in_loop, in_method):
        stmts = []
        for _ in range(n):
            stmts.append(self.stmt(in_loop, in_method))
            if stmts[-1] in ("return", "jettison"):
                break  # a bare one takes whatever follows as its value
        return "{\n" + "\n".join(stmts) + "\n}"

    def stmt(self, in_loop, in_method):
        rng = self.rng
        if self.depth > 5:
            return "%s = %s" % (self.var(), self.atom())
        self.depth += 1
        try:
            r = rng.random()
            if r < 0.22:
                return "%s = %s" % (self.var(), self.expr())
            if r < 0.35:
                c = self.call(0)
                # no terminators: a statement opening with "(" or "[" would continue
                # the previous one as a call or an index
                return "y = " + c if c[0] in "([" else c
            if r < 0.43:
                s = "if %s %s" % (self.cond(), self.block(rng.randint(0, 3), in_loop,
                                                           in_method))
                if rng.random() < 0.5:
                    s += " else " + self.block(rng.randint(0, 3), in_loop, in_method)
                return s
            if r < 0.5:
                k = self.fresh("__k")
                body = [k + " = " + k + " + 1"] + [self.stmt(True, in_method)
                                                    for _ in range(rng.randint(0, 3))]
                return "%s = 0\norbit %s < %d {\n%s\n}" % (k, k, rng.randint(0, 4),
                                                           "\n".join(body))
            if r < 0.58:
                return "explore %s divert (%s) %s" % (
                    self.block(rng.randint(0, 3), in_loop, in_method), self.var(),
                    self.block(rng.randint(0, 2), in_loop, in_method))
            if r < 0.65:
                arms = []
                for _ in range(rng.randint(0, 4)):
                    pat = rng.choice(["_", rnum(rng), rstring(rng), "Vacuum", self.var(),
                                      rng.choice(self.classes)[0] if self.classes else "Point",
                                      "Float"])
                    arms.append("%s => %s" % (pat, self.block(rng.randint(0, 2), in_loop,
                                                              in_method)))
                return "match %s {\n%s\n}" % (self.expr(), rng.choice([",\n", "\n"]).join(arms))
            if r < 0.7:
                return rng.choice(["jettison", "jettison %s" % self.expr(),
                                   "jettison " + rng.choice(["[1, 2]", "(ref 1)", "Vacuum",
                                                             "(fn() { })", "true", "(0/0)",
                                                             '"msg"', "self"])])
            if r < 0.75:
                return rng.choice(["return", "return %s" % self.expr()])
            if r < 0.78 and in_loop:
                return "clip"
            if r < 0.785:
                # a call through a small number jumps into the middle of the code
                return "y = (%d)(%s)" % (rng.randint(0, 400), ", ".join(
                    self.atom() for _ in range(rng.randint(0, 3))))
            if r < 0.8:
                # enough allocation to run the collector, with objects kept in locals,
                # captured values, references and fields along the way
                k = self.fresh("__k")
                return ("%s = 0\norbit %s < %d {\n%s = %s + 1\n"
                        "%s = [%s, [%s], fn() { return %s }, ref %s, %s]\n%s\n}") % (
                    k, k, rng.choice([500, 5000, 20000]), k, k, self.var(), k, self.var(),
                    self.var(), self.var(), self.var(),
                    self.stmt(True, in_method) if rng.random() < 0.5 else "")
            if r < 0.82:
                return self.actor_stmt()
            return "%s = %s" % (self.var(), self.expr())
        finally:
            self.depth -= 1

    def actor_stmt(self):
        rng = self.rng
        r = rng.random()
        if r < 0.4:
            target = rng.choice(["1", "2", "0", "(0 - 1)", "99", '"x"', "(0/0)",
                                 "18446744073709551616", self.var()])
            msg = rng.choice([rnum(rng), rstring(rng), "true", "Vacuum", "[1]", "(ref 1)",
                              "(fn() { })", self.var()])
            return "send %s to %s" % (msg, target)
        if r < 0.7 and self.functions:
            name, arity = rng.choice(self.functions)
            n = arity if rng.random() < 0.8 else rng.randint(0, 3)
            args = [rng.choice([rnum(rng), rstring(rng), "[1]", "Vacuum", "(ref 1)"])
                    for _ in range(n)]
            return "spawn %s(%s)" % (name, ", ".join(args))
        return "%s = receive" % self.var()

    def cond(self):
        return self.rng.choice(["(%s)" % self.expr(), "true", "false", "Vacuum", "0",
                                "(0/0)", '"s"', "[]"])

    def system(self):
        rng = self.rng
        name = self.fresh("Sys")
        items = []
        if rng.random() < 0.3:
            items.append('permit fs.read("%s")' % rng.choice(["", "scratch", "sub/"]))
            items.append('permit fs.write("%s")' % rng.choice(["", "scratch"]))
        planned = [(self.fresh("f"), rng.randint(0, 3)) for _ in range(rng.randint(0, 4))]
        for fname, arity in planned:
            params = [self.fresh("q") for _ in range(arity)]
            # functions call only those declared before them: recursion is bounded
            body = "{\n" + PROLOGUE + self.block(rng.randint(0, 5), False, False)[1:]
            items.append("%s(%s) %s" % (fname, ", ".join(params), body))
            self.functions.append((fname, arity))
        if rng.random() < 0.8:
            items.append("launch() {\n" + PROLOGUE +
                         self.block(rng.randint(0, 8), False, False)[1:])
        rng.shuffle(items) if rng.random() < 0.2 else None
        return "system %s {\n%s\n}" % (name, "\n".join(items))

    def capsule(self):
        rng = self.rng
        name = self.fresh("Cap")
        parent = None
        if self.classes and rng.random() < 0.6:
            parent = rng.choice(self.classes)[0]
        elif rng.random() < 0.15:
            # a parent declared later, or itself: cycles through the chain
            parent = rng.choice([name, "Cap%d" % (self.counter + 1), "Nowhere"])
        fields = [self.fresh("fld") for _ in range(rng.randint(0, 3))]
        if rng.random() < 0.2 and fields:
            fields.append(fields[0])  # a field declared twice
        methods = []
        for m in rng.sample(["m", "n", "get", "p"], k=rng.randint(0, 3)):
            params = [self.fresh("r") for _ in range(rng.randint(0, 2))]
            body = [PROLOGUE]
            if rng.random() < 0.4:
                body.append("return super.%s(%s)" % (m, ", ".join(params)))
            body.append(self.block(rng.randint(0, 3), False, True)[1:-1])
            methods.append("%s(%s) {\n%s\n}" % (m, ", ".join(params), "\n".join(body)))
        self.classes.append((name, fields, methods))
        ext = " extends %s" % parent if parent else ""
        return "capsule %s%s {\n%s\n%s\n}" % (name, ext, ", ".join(fields), "\n".join(methods))

    def program(self):
        rng = self.rng
        parts = [PROLOGUE]
        if rng.random() < 0.97:
            # grants first, so that most programs get past the permit analysis
            parts.insert(0, 'system Grants {\npermit fs.read("")\npermit fs.write("")\n'
                            'permit time.sleep("")\npermit net.transmit("")\n}')
        if rng.random() < 0.3:
            parts.append("dock %s" % rng.choice(["fs", "a.b.c", "net", "x"]))
        for _ in range(rng.randint(1, 6)):
            r = rng.random()
            if r < 0.3:
                parts.append(self.system())
            elif r < 0.5:
                parts.append(self.capsule())
            else:
                st = self.stmt(False, False)
                parts.append(st + " Vacuum" if st in ("return", "jettison") else st)
        if self.classes and rng.random() < 0.7:
            name, _, methods = rng.choice(self.classes)
            parts.append("obj = %s { }\ntransmit(obj.%s(1, 2))" % (
                name, rng.choice(["m", "n", "get", "p"])))
        return "\n".join(parts) + "\n"


def grammar(rng):
    return Gen(rng).program()


# ---------------------------------------------------------------- hostile extremes

def hostile(rng):
    depth = rng.choice([100, 255, 256, 500, 510, 511, 512, 513, 514, 600, 5000, 100000])
    kind = rng.randrange(24)
    if kind == 0:
        return "x = " + "(" * depth + "1" + ")" * depth + "\ntransmit(x)\n"
    if kind == 1:
        return "x = " + "[" * depth + "1" + "]" * depth + "\ntransmit(x)\n"
    if kind == 2:
        return "x = " + "ref " * depth + "1\ntransmit(x)\n"
    if kind == 3:
        return "if true {\n" * depth + "transmit(1)\n" + "}\n" * depth
    if kind == 4:
        return "x = " + " + ".join(["1"] * depth) + "\ntransmit(x)\n"
    if kind == 5:
        return "x = fn() {\n" * depth + "transmit(1)\n" + "}\n" * depth
    if kind == 6:
        return "x = [1]\ny = x" + "[0]" * depth + "\n"
    if kind == 7:
        return "f = fn(a) { return a }\ny = f" + "(1)" * depth + "\n"
    if kind == 8:
        return "a = " * depth + "1\n"
    if kind == 9:
        return "x = 1\ny = x" + ".p" * depth + "\n"
    if kind == 10:
        return "explore {\n" * depth + "1/0\n" + "} divert (e) { transmit(e) }\n" * depth
    if kind == 11:
        return "match 1 {\n1 => {\n" * depth + "transmit(1)\n" + "}\n}\n" * depth
    if kind == 12:
        body = "__k = 0\norbit __k < 1 {\n__k = __k + 1\n"
        return body * min(depth, 600) + "clip\n" + "}\n" * min(depth, 600)
    if kind == 13:
        n = rng.choice([1000, 65536, 70000, 200000])
        return "x = [" + ", ".join(str(i) for i in range(n)) + "]\ntransmit(x[%d])\n" % (n - 1)
    if kind == 14:
        n = rng.choice([1000, 70000, 100000])
        return "".join("v%d = %d\n" % (i, i) for i in range(n)) + "transmit(v0)\n"
    if kind == 15:
        return "transmit(\"" + "x" * rng.choice([1 << 16, 1 << 20, 5 << 20]) + "\")\n"
    if kind == 16:
        n = rng.choice([1000, 70000])
        return "capsule C {\n" + ", ".join("f%d" % i for i in range(n)) + "\n}\nc = C { }\n"
    if kind == 17:
        n = rng.choice([200, 5000])
        s = "capsule C0 { a m() { return 1 } }\n"
        s += "".join("capsule C%d extends C%d { m() { return super.m() } }\n" % (i, i - 1)
                     for i in range(1, n))
        return s + "x = C%d { }\ntransmit(x.m())\n" % (n - 1)
    if kind == 18:
        return "capsule A extends B { m() { return super.m() } }\n" \
               "capsule B extends A { m() { return super.m() } }\n" \
               "a = A { }\ntransmit(a.m())\ntransmit(a.zz())\n"
    if kind == 19:
        n = rng.choice([300, 1000, 70000])
        params = ", ".join("p%d" % i for i in range(n))
        return "system S {\nf(%s) { return p%d }\nlaunch() { transmit(f(%s)) }\n}\n" % (
            params, n - 1, ", ".join(["1"] * n))
    if kind == 20:
        return "x = " + " - ".join(["(0/0)", "(1 - 0)", "9" * 500] * (depth // 3 + 1)) + "\n"
    if kind == 21:
        return "system S {\nf(n) {\nreturn f(n + 1)\n}\nlaunch() { transmit(f(0)) }\n}\n"
    if kind == 22:
        return "x = fn() " + "{ y = fn() " * min(depth, 500) + "{ }" + " }" * min(depth, 500) \
            + "\n"
    return "transmit(" + "receive + " * min(depth, 500) + "1)\n"


def mutate(rng):
    """A grammar program with chunks cut, doubled or swapped: near-valid input that
    reaches deep into the parser's error paths."""
    text = grammar(rng)
    for _ in range(rng.randint(1, 6)):
        if len(text) < 2:
            break
        i = rng.randrange(len(text))
        j = min(len(text), i + rng.randint(1, 40))
        r = rng.random()
        if r < 0.4:
            text = text[:i] + text[j:]
        elif r < 0.7:
            text = text[:i] + text[i:j] * rng.randint(2, 5) + text[i:]
        elif r < 0.85:
            k = rng.randrange(len(text))
            text = text[:k] + text[i:j] + text[k:]
        else:
            text = text[:i] + rng.choice(KEYWORDS + OPERATORS + ODD_BYTES) + text[i:]
    return text


FAMILIES = {"soup": soup, "grammar": grammar, "hostile": hostile, "mutate": mutate}


def generate(seed, family=None):
    rng = random.Random(seed)
    fam = family or rng.choices(["soup", "grammar", "hostile", "mutate"],
                                weights=[2, 6, 1, 2])[0]
    return fam, FAMILIES[fam](rng)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--count", type=int, default=100)
    ap.add_argument("--family", choices=sorted(FAMILIES))
    ap.add_argument("outdir")
    args = ap.parse_args()
    os.makedirs(args.outdir, exist_ok=True)
    for i in range(args.count):
        fam, text = generate(args.seed + i, args.family)
        with open(os.path.join(args.outdir, "p%06d_%s.vrl" % (args.seed + i, fam)), "w",
                  encoding="utf-8", errors="surrogatepass") as f:
            f.write(text)


if __name__ == "__main__":
    main()
