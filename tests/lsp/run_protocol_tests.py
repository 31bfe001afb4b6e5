#!/usr/bin/env python3
"""Runs the protocol tests of `vantorel lsp` (tests/lsp/*.test.js) with `node --test`,
first installing their npm packages (vscode-jsonrpc, vscode-languageserver-protocol) into
tests/lsp/node_modules from the committed package-lock.json when they are missing.

usage: run_protocol_tests.py VANTOREL_BINARY
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    if not os.path.isdir(os.path.join(HERE, "node_modules", "vscode-languageserver-protocol")):
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"],
                       cwd=HERE, check=True)
    tests = sorted(f for f in os.listdir(HERE) if f.endswith(".test.js"))
    env = dict(os.environ, VANTOREL=binary)
    result = subprocess.run(["node", "--test"] + tests, cwd=HERE, env=env)
    sys.exit(result.returncode)


if __name__ == "__main__":
    main()
