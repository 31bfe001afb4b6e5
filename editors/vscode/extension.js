// Starts `vantorel lsp` for Vantorel files and connects VS Code to it through
// vscode-languageclient. The command comes from the setting `vantorel.server.path`
// ("vantorel" on the PATH when unset).
'use strict';
const vscode = require('vscode');
const { LanguageClient } = require('vscode-languageclient/node');

let client;

function activate(context) {
  const command = vscode.workspace.getConfiguration('vantorel').get('server.path') || 'vantorel';
  const server = { command, args: ['lsp'] };
  client = new LanguageClient(
    'vantorel',
    'Vantorel',
    { run: server, debug: server },
    { documentSelector: [{ scheme: 'file', language: 'vantorel' }] },
  );
  context.subscriptions.push({ dispose: () => client && client.stop() });
  return client.start();
}

function deactivate() {
  return client ? client.stop() : undefined;
}

module.exports = { activate, deactivate };
