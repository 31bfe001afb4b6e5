// Tokenizes files with the Vantorel TextMate grammar through vscode-textmate, the engine
// VS Code itself uses, and prints every line's tokens (byte-free: UTF-16 columns, as the
// engine reports them) as JSON: {file: [[{start, end, scopes}, ...], ...]}.
//   node textmate_tokens.js DEPS_DIR GRAMMAR FILE...
"use strict";
const fs = require("fs");
const path = require("path");

const [depsDir, grammarPath, ...files] = process.argv.slice(2);
const load = (name) => require(path.join(path.resolve(depsDir), "node_modules", name));
const vsctm = load("vscode-textmate");
const oniguruma = load("vscode-oniguruma");

async function main() {
  const wasm = fs.readFileSync(
    path.join(path.resolve(depsDir), "node_modules", "vscode-oniguruma", "release", "onig.wasm"));
  await oniguruma.loadWASM(wasm.buffer.slice(wasm.byteOffset, wasm.byteOffset + wasm.byteLength));
  const registry = new vsctm.Registry({
    onigLib: Promise.resolve({
      createOnigScanner: (patterns) => new oniguruma.OnigScanner(patterns),
      createOnigString: (s) => new oniguruma.OnigString(s),
    }),
    loadGrammar: async () =>
      vsctm.parseRawGrammar(fs.readFileSync(grammarPath, "utf8"), grammarPath),
  });
  const grammar = await registry.loadGrammar("source.vantorel");
  if (!grammar) throw new Error("grammar did not load");
  const out = {};
  for (const file of files) {
    let state = vsctm.INITIAL;
    out[file] = fs.readFileSync(file, "utf8").split("\n").map((line) => {
      const result = grammar.tokenizeLine(line, state);
      state = result.ruleStack;
      return result.tokens.map((t) => ({ start: t.startIndex, end: t.endIndex, scopes: t.scopes }));
    });
  }
  process.stdout.write(JSON.stringify(out));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
