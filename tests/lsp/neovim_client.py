#!/usr/bin/env python3
"""Runs tests/lsp/neovim_client.lua in a headless Neovim (Debian's `neovim`) against
`vantorel lsp`: Neovim's own LSP client is the peer.

usage: neovim_client.py VANTOREL_BINARY
"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    nvim = shutil.which("nvim")
    if nvim is None:
        sys.exit("nvim not found (scripts/bootstrap.sh installs neovim)")
    with tempfile.TemporaryDirectory(prefix="vrl-nvim-") as work:
        env = dict(os.environ, VANTOREL=os.path.abspath(sys.argv[1]), VRL_WORK=work,
                   XDG_CONFIG_HOME=work, XDG_DATA_HOME=work, XDG_STATE_HOME=work)
        try:
            result = subprocess.run(
                [nvim, "--headless", "--clean", "-n", "-c",
                 "luafile " + os.path.join(HERE, "neovim_client.lua")],
                env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        except subprocess.TimeoutExpired:
            sys.exit("neovim did not finish within 60 s")
    sys.stdout.write(result.stdout)
    sys.stderr.write(result.stderr)
    if result.returncode != 0:
        print("0 passed, 1 failed")
        sys.exit(1)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
