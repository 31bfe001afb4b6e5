// `vantorel lsp` driven by vscode-jsonrpc, the JSON-RPC implementation VS Code's language
// client runs on: lifecycle, diagnostics, symbols, definition, hover, completion on broken
// code and the protocol's error codes. The server binary comes from $VANTOREL.
'use strict';
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const rpc = require('vscode-jsonrpc/node');
const lsp = require('vscode-languageserver-protocol');

const BIN = process.env.VANTOREL;
if (!BIN) throw new Error('set VANTOREL to the vantorel binary');

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vrl-lsp-'));
after(() => fs.rmSync(work, { recursive: true, force: true }));

// A server and a client connection to it; `published` collects every diagnostics
// notification, and `nextDiagnostics(uri)` waits for the next one of a document.
function start() {
  const child = spawn(BIN, ['lsp'], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const conn = rpc.createMessageConnection(
    new rpc.StreamMessageReader(child.stdout), new rpc.StreamMessageWriter(child.stdin));
  const waiters = [];
  const published = [];
  conn.onNotification(lsp.PublishDiagnosticsNotification.type, (p) => {
    published.push(p);
    const i = waiters.findIndex((w) => w.uri === p.uri);
    if (i >= 0) waiters.splice(i, 1)[0].resolve(p);
  });
  conn.listen();
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  return {
    child, conn, published, exited, stderr: () => stderr,
    nextDiagnostics(uri) {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('no diagnostics for ' + uri)), 5000);
        waiters.push({ uri, resolve: (p) => { clearTimeout(timer); resolve(p); } });
      });
    },
    async init() {
      return conn.sendRequest(lsp.InitializeRequest.type,
        { processId: process.pid, rootUri: null, capabilities: {} });
    },
    open(uri, text, version = 1) {
      return conn.sendNotification(lsp.DidOpenTextDocumentNotification.type,
        { textDocument: { uri, languageId: 'vantorel', version, text } });
    },
    change(uri, text, version) {
      return conn.sendNotification(lsp.DidChangeTextDocumentNotification.type,
        { textDocument: { uri, version }, contentChanges: [{ text }] });
    },
    async stop() {
      await conn.sendRequest(lsp.ShutdownRequest.type);
      await conn.sendNotification(lsp.ExitNotification.type);
      const code = await exited;
      conn.dispose();
      return code;
    },
  };
}

// The protocol position of the `nth` occurrence of `needle` in `text`, `shift` UTF-16
// units into it (JavaScript strings count UTF-16 units, as the protocol does).
function at(text, needle, shift = 0, nth = 0) {
  let index = -1;
  for (let k = 0; k <= nth; k++) {
    index = text.indexOf(needle, index + 1);
    if (index < 0) throw new Error('not in fixture: ' + needle);
  }
  index += shift;
  const before = text.slice(0, index).split('\n');
  return { line: before.length - 1, character: before[before.length - 1].length };
}

const uriOf = (name) => 'file://' + path.join(work, name);

const PROGRAM = `chamber util
capsule Shape {
  name, sides
  describe(prefix) {
    return prefix + self.name
  }
}
capsule Square extends Shape {
  side
  area() { return self.side * self.side }
}
system Reader {
  permit fs.read("data/")
  helper(a, b) {
    total = a + b
    return total
  }
  launch() {
    s = Square { name: "sq", sides: 4, side: 3 }
    transmit(s.describe("shape: "))
    transmit(helper(1, 2))
    text = fs.airlock("data/in.txt")
    transmit(twice(4))
  }
}
`;
fs.writeFileSync(path.join(work, 'util.plt'), 'system Util {\n  twice(x) {\n    return x * 2\n  }\n}\n');

describe('lifecycle', () => {
  test('initialize announces the capabilities, shutdown then exit ends with 0', async () => {
    const s = start();
    const result = await s.init();
    const caps = result.capabilities;
    assert.equal(caps.textDocumentSync.change, lsp.TextDocumentSyncKind.Full);
    assert.equal(caps.textDocumentSync.openClose, true);
    for (const p of ['documentSymbolProvider', 'definitionProvider', 'hoverProvider']) {
      assert.equal(caps[p], true, p);
    }
    assert.deepEqual(caps.completionProvider.triggerCharacters, ['.']);
    await s.conn.sendNotification(lsp.InitializedNotification.type, {});
    assert.equal(await s.stop(), 0);
  });

  test('exit without shutdown ends with 1; requests before initialize are refused', async () => {
    const s = start();
    await assert.rejects(
      s.conn.sendRequest(lsp.DocumentSymbolRequest.type, { textDocument: { uri: uriOf('x.vrl') } }),
      (e) => e.code === -32002);
    await s.init();
    await s.conn.sendNotification(lsp.ExitNotification.type);
    assert.equal(await s.exited, 1);
    s.conn.dispose();
  });
});

describe('diagnostics', () => {
  // Each broken text, the stage that reports it, the text its range covers and a part of
  // the message. The non-ASCII case puts characters of two and four UTF-8 bytes (one and
  // two UTF-16 units) before the error on its line.
  const CASES = [
    { name: 'lex error after non-ASCII text', text: 'transmit("日本😀") #\n', code: 'lex', covers: '#', message: 'Unrecognized token' },
    { name: 'parse error', text: 'x = 1\ny = (2 + \n', code: 'parse', covers: '', message: 'Unexpected token' },
    { name: 'parse error after non-ASCII text', text: 's = "ünïcødé 🚀" x = ]\n', code: 'parse', covers: ']', message: 'Unexpected token' },
    { name: 'permit refusal', text: 'system S {\n  launch() {\n    t = fs.airlock("secret.txt")\n  }\n}\n', code: 'permit', covers: 'fs', message: 'No permit' },
    { name: 'compile error', text: 'transmit(nowhere)\n', code: 'compile', covers: 'nowhere', message: 'Undefined identifier' },
    { name: 'missing chamber', text: 'chamber missing_module\ntransmit(1)\n', code: 'chamber', covers: 'chamber missing_module', message: 'not found' },
  ];

  let s;
  before(async () => { s = start(); await s.init(); });
  after(async () => { await s.stop(); });

  for (const c of CASES) {
    test(c.name + ': appears on its range, then clears once fixed', async () => {
      const uri = uriOf(c.name.replace(/\W+/g, '_') + '.vrl');
      const first = s.nextDiagnostics(uri);
      await s.open(uri, c.text);
      const got = await first;
      assert.equal(got.version, 1);
      assert.equal(got.diagnostics.length, 1, JSON.stringify(got.diagnostics));
      const d = got.diagnostics[0];
      assert.equal(d.code, c.code);
      assert.match(d.message, new RegExp(c.message));
      assert.equal(d.severity, lsp.DiagnosticSeverity.Error);
      if (c.covers) {
        assert.deepEqual(d.range.start, at(c.text, c.covers));
        assert.deepEqual(d.range.end, at(c.text, c.covers, c.covers.length));
      }
      const cleared = s.nextDiagnostics(uri);
      await s.change(uri, 'transmit(1)\n', 2);
      const clean = await cleared;
      assert.equal(clean.version, 2);
      assert.deepEqual(clean.diagnostics, []);
    });
  }

  test('changes in quick succession publish once, for the latest version only', async () => {
    const uri = uriOf('burst.vrl');
    const first = s.nextDiagnostics(uri);
    await s.open(uri, 'transmit(1)\n');
    await first;
    const count = s.published.length;
    const next = s.nextDiagnostics(uri);
    await s.change(uri, 'x = (\n', 2);
    await s.change(uri, 'x = ((\n', 3);
    await s.change(uri, 'x = 1\n', 4);
    const got = await next;
    assert.equal(got.version, 4);
    assert.deepEqual(got.diagnostics, []);
    await new Promise((r) => setTimeout(r, 400));
    assert.equal(s.published.length, count + 1, 'one publication for three changes');
  });

  test('closing a document clears its diagnostics', async () => {
    const uri = uriOf('closed.vrl');
    const first = s.nextDiagnostics(uri);
    await s.open(uri, 'x = (\n');
    assert.equal((await first).diagnostics.length, 1);
    const cleared = s.nextDiagnostics(uri);
    await s.conn.sendNotification(lsp.DidCloseTextDocumentNotification.type, { textDocument: { uri } });
    assert.deepEqual((await cleared).diagnostics, []);
  });
});

describe('navigation', () => {
  let s;
  const uri = uriOf('main.vrl');
  before(async () => {
    s = start();
    await s.init();
    const first = s.nextDiagnostics(uri);
    await s.open(uri, PROGRAM);
    await first;
  });
  after(async () => { await s.stop(); });

  test('document symbols: systems, capsules with fields and methods, functions, permits, imports', async () => {
    const symbols = await s.conn.sendRequest(lsp.DocumentSymbolRequest.type, { textDocument: { uri } });
    const shape = (list) => list.map((x) => [x.name, x.kind, shape(x.children || [])]);
    const K = lsp.SymbolKind;
    assert.deepEqual(shape(symbols), [
      ['util', K.Module, []],
      ['Shape', K.Class, [['name', K.Field, []], ['sides', K.Field, []], ['describe', K.Method, []]]],
      ['Square', K.Class, [['side', K.Field, []], ['area', K.Method, []]]],
      ['Reader', K.Namespace, [['fs.read("data/")', K.Key, []], ['helper', K.Function, []], ['launch', K.Function, []]]],
    ]);
    const reader = symbols[3];
    assert.deepEqual(reader.selectionRange.start, at(PROGRAM, 'Reader'));
    const lastBrace = PROGRAM.lastIndexOf('}');
    assert.deepEqual(reader.range.end, at(PROGRAM, '}', 1, PROGRAM.split('}').length - 2));
    assert.equal(lastBrace, PROGRAM.length - 2);
  });

  // (what the cursor is on, the declaration it should lead to, in which file)
  const DEFINITIONS = [
    ['a local', ['return total', 7], ['total =', 0]],
    ['a parameter', ['a + b', 0], ['helper(a', 7]],
    ['a function', ['helper(1', 0], ['helper(a', 0]],
    ['a capsule', ['Square {', 0], ['Square extends', 0]],
    ['an inherited method', ['describe("', 0], ['describe(prefix', 0]],
    ['a field through self', ['self.name', 5], ['name, sides', 0]],
  ];
  for (const [what, [from, shift], [to, toShift]] of DEFINITIONS) {
    test('definition of ' + what, async () => {
      const loc = await s.conn.sendRequest(lsp.DefinitionRequest.type,
        { textDocument: { uri }, position: at(PROGRAM, from, shift) });
      assert.ok(loc, 'a location');
      assert.equal(loc.uri, uri);
      assert.deepEqual(loc.range.start, at(PROGRAM, to, toShift));
    });
  }

  test('definition across files: the chamber import and a function it defines', async () => {
    const file = await s.conn.sendRequest(lsp.DefinitionRequest.type,
      { textDocument: { uri }, position: at(PROGRAM, 'util', 2) });
    assert.equal(file.uri, uriOf('util.plt'));
    const fn = await s.conn.sendRequest(lsp.DefinitionRequest.type,
      { textDocument: { uri }, position: at(PROGRAM, 'twice(4)', 1) });
    assert.equal(fn.uri, uriOf('util.plt'));
    assert.deepEqual(fn.range.start, { line: 1, character: 2 });
  });

  const HOVERS = [
    ['a service: its arguments and permit', ['airlock(', 2], ['fs.airlock(path)', 'fs.read']],
    ['a function: its parameters', ['helper(1', 1], ['helper(a, b)', 'Reader']],
    ['a method', ['describe("', 1], ['Shape.describe(prefix)']],
    ['a capsule', ['Square {', 1], ['capsule Square extends Shape', 'area()']],
  ];
  for (const [what, [from, shift], parts] of HOVERS) {
    test('hover on ' + what, async () => {
      const h = await s.conn.sendRequest(lsp.HoverRequest.type,
        { textDocument: { uri }, position: at(PROGRAM, from, shift) });
      assert.ok(h, 'a hover');
      for (const p of parts) assert.ok(h.contents.value.includes(p), h.contents.value + ' lacks ' + p);
    });
  }

  test('no definition or hover where there is nothing to find', async () => {
    for (const req of [lsp.DefinitionRequest.type, lsp.HoverRequest.type]) {
      const got = await s.conn.sendRequest(req,
        { textDocument: { uri }, position: at(PROGRAM, '"data/")') });
      assert.equal(got, null);
    }
  });
});

describe('completion on broken code', () => {
  // The text up to the cursor is the prefix of each case, and what follows is broken: the
  // answers must come from the tokens, not from a tree.
  const CASES = [
    ['service operations after a module', 'system S {\n  launch() {\n    x = fs.', ['airlock', 'write', 'exists', 'delete'], ['push']],
    ['fields and methods of self', 'capsule P {\n  x, y\n  m() {\n    return self.', ['x', 'y', 'm'], ['airlock']],
    ['built-in methods on any value', 'words = "a b"\nn = words.', ['split', 'upper', 'length', 'push', 'keys'], ['if']],
    ['names in scope and keywords', 'system S {\n  f(alpha, beta) {\n    gamma = 1\n    transmit(', ['alpha', 'beta', 'gamma', 'f', 'fs', 'orbit', 'transmit'], []],
    ['a word being typed after a dot', 'x = time.no', ['now', 'sleep'], ['airlock']],
  ];
  let s;
  before(async () => { s = start(); await s.init(); });
  after(async () => { await s.stop(); });

  for (const [what, text, present, absent] of CASES) {
    test(what, async () => {
      const uri = uriOf('complete_' + what.replace(/\W+/g, '_') + '.vrl');
      const full = text + ' ) } ] = = \n';
      await s.open(uri, full);
      const lines = text.split('\n');
      const list = await s.conn.sendRequest(lsp.CompletionRequest.type, {
        textDocument: { uri },
        position: { line: lines.length - 1, character: lines[lines.length - 1].length },
      });
      const labels = list.items.map((i) => i.label);
      for (const p of present) assert.ok(labels.includes(p), `${p} missing from ${labels}`);
      for (const a of absent) assert.ok(!labels.includes(a), `${a} should not be offered`);
    });
  }
});

describe('formatting', () => {
  // The answer is what `vantorel fmt` writes: one edit over the whole text, none for a
  // text already in form or one that does not parse.
  const MESSY = 'system  S {\n launch( ) {\n      x=1+2\n  transmit( x )  // the sum\n}\n}\n';
  const TIDY = 'system S {\n  launch() {\n    x = 1 + 2\n    transmit(x) // the sum\n  }\n}\n';
  const CASES = [
    ['a messy program becomes the canonical text', MESSY, TIDY],
    ['a canonical program needs no edit', TIDY, null],
    ['a program that does not parse is left alone', 'system S {\n  launch( {\n', null],
  ];
  let s;
  before(async () => { s = start(); await s.init(); });
  after(async () => { await s.stop(); });

  for (const [what, text, expected] of CASES) {
    test(what, async () => {
      const uri = uriOf('format_' + what.replace(/\W+/g, '_') + '.vrl');
      await s.open(uri, text);
      const edits = await s.conn.sendRequest(lsp.DocumentFormattingRequest.type,
        { textDocument: { uri }, options: { tabSize: 2, insertSpaces: true } });
      if (expected === null) {
        assert.deepEqual(edits, []);
        return;
      }
      assert.equal(edits.length, 1);
      assert.deepEqual(edits[0].range.start, { line: 0, character: 0 });
      assert.deepEqual(edits[0].range.end, at(text + '$', '$'));
      assert.equal(edits[0].newText, expected);
    });
  }
});

describe('protocol errors', () => {
  // Raw frames written by hand, answers read with the client library's reader.
  function raw() {
    const child = spawn(BIN, ['lsp'], { stdio: ['pipe', 'pipe', 'pipe'] });
    const reader = new rpc.StreamMessageReader(child.stdout);
    const queue = [];
    const waiting = [];
    reader.listen((m) => (waiting.length ? waiting.shift()(m) : queue.push(m)));
    return {
      child,
      write(body) {
        const bytes = Buffer.from(body, 'utf8');
        child.stdin.write(`Content-Length: ${bytes.length}\r\n\r\n`);
        child.stdin.write(bytes);
      },
      next() {
        return queue.length ? Promise.resolve(queue.shift()) : new Promise((r) => waiting.push(r));
      },
    };
  }

  const CASES = [
    ['malformed JSON', '{"jsonrpc": "2.0", "id": 7, "method": ', -32700, null],
    ['a JSON value that is no request', '[1, 2, 3]', -32600, null],
    ['a request without a method', '{"jsonrpc": "2.0", "id": 8}', -32600, 8],
    ['a request of another JSON-RPC version', '{"jsonrpc": "1.0", "id": 9, "method": "shutdown"}', -32600, 9],
    ['an unknown method', '{"jsonrpc": "2.0", "id": 10, "method": "vantorel/nothing"}', -32601, 10],
    ['a position that is not a number', '{"jsonrpc": "2.0", "id": 11, "method": "textDocument/hover", "params": {"textDocument": {"uri": "file:///a.vrl"}, "position": {"line": "x", "character": 0}}}', -32602, 11],
    ['a document request without a document', '{"jsonrpc": "2.0", "id": 12, "method": "textDocument/definition", "params": {}}', -32602, 12],
  ];

  test('each bad message gets its error code and the server stays up', async () => {
    const r = raw();
    r.write('{"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"capabilities": {}}}');
    assert.ok((await r.next()).result.capabilities);
    for (const [what, body, code, id] of CASES) {
      r.write(body);
      const m = await r.next();
      assert.equal(m.error && m.error.code, code, what + ': ' + JSON.stringify(m));
      assert.equal(m.id, id, what);
    }
    // Unknown notifications and cancellations are ignored: nothing answers them.
    r.write('{"jsonrpc": "2.0", "method": "$/cancelRequest", "params": {"id": 3}}');
    r.write('{"jsonrpc": "2.0", "method": "vantorel/whatever", "params": {}}');
    r.write('{"jsonrpc": "2.0", "id": 20, "method": "shutdown"}');
    assert.deepEqual(await r.next(), { jsonrpc: '2.0', id: 20, result: null });
    r.write('{"jsonrpc": "2.0", "method": "exit"}');
    const code = await new Promise((resolve) => r.child.on('exit', resolve));
    assert.equal(code, 0);
  });

  test('a body announced larger than the limit is dropped without being buffered', async () => {
    const r = raw();
    r.child.stdin.write('Content-Length: 999999999999999999999\r\n\r\n');
    const m = await r.next();
    assert.equal(m.error.code, -32600);
    r.child.stdin.end();
    assert.equal(await new Promise((resolve) => r.child.on('exit', resolve)), 1);
  });
});
