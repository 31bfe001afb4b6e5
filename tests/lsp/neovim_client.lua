-- Neovim's own LSP client attached to `vantorel lsp` ($VANTOREL): a diagnostic appears on
-- a line with non-ASCII text before the error and clears once fixed; definition and hover
-- answer. Run headless by neovim_client.py; exits 0 when everything held, 1 otherwise.
local bin = os.getenv('VANTOREL')
local dir = os.getenv('VRL_WORK')
local failures = {}

local function check(ok, what)
  if not ok then table.insert(failures, what) end
end

local function finish()
  for _, f in ipairs(failures) do io.stderr:write('FAIL: ' .. f .. '\n') end
  if #failures == 0 then io.stdout:write('neovim client: all checks passed\n') end
  vim.cmd((#failures == 0) and 'qall!' or 'cquit! 1')
end

local function run()
  local path = dir .. '/nvim_case.vrl'
  -- "é" is two UTF-8 bytes and one UTF-16 unit, the rocket four bytes and two units: a
  -- server that counted bytes or code points would put the error elsewhere.
  local broken = {
    'system Demo {',
    '  double(n) {',
    '    return n * 2',
    '  }',
    '  launch() {',
    '    s = "café 🚀" t = ]',
    '    transmit(double(21))',
    '  }',
    '}',
  }
  vim.fn.writefile(broken, path)
  vim.cmd('edit ' .. path)
  local buf = vim.api.nvim_get_current_buf()
  local client_id = vim.lsp.start_client({
    name = 'vantorel',
    cmd = { bin, 'lsp' },
    root_dir = dir,
  })
  check(client_id ~= nil, 'the client started')
  vim.lsp.buf_attach_client(buf, client_id)

  local appeared = vim.wait(5000, function() return #vim.diagnostic.get(buf) > 0 end, 20)
  check(appeared, 'a diagnostic appeared')
  if appeared then
    local d = vim.diagnostic.get(buf)[1]
    local line = broken[6]
    local byte_col = string.find(line, ']', 1, true) - 1
    check(d.lnum == 5, 'diagnostic on line 6, got ' .. tostring(d.lnum + 1))
    check(d.col == byte_col, 'diagnostic at byte column ' .. byte_col .. ', got ' .. tostring(d.col))
    check(d.message:find('Unexpected token') ~= nil, 'parser message, got ' .. d.message)
  end

  vim.api.nvim_buf_set_lines(buf, 5, 6, false, { '    s = "café 🚀" t = 1' })
  local cleared = vim.wait(5000, function() return #vim.diagnostic.get(buf) == 0 end, 20)
  check(cleared, 'the diagnostic cleared once fixed')

  -- Cursor on the call of double (line 7), then ask where it is defined.
  vim.api.nvim_win_set_cursor(0, { 7, 14 })
  local params = vim.lsp.util.make_position_params()
  local defs = vim.lsp.buf_request_sync(buf, 'textDocument/definition', params, 3000)
  local def = defs and defs[client_id] and defs[client_id].result
  check(def ~= nil, 'definition answered')
  if def then
    local loc = def.range and def or def[1]
    check(loc.range.start.line == 1 and loc.range.start.character == 2,
          'definition at 2:3, got ' .. vim.inspect(loc.range.start))
  end

  local hovers = vim.lsp.buf_request_sync(buf, 'textDocument/hover', params, 3000)
  local hover = hovers and hovers[client_id] and hovers[client_id].result
  check(hover ~= nil and hover.contents.value:find('double%(n%)') ~= nil,
        'hover shows the parameters: ' .. vim.inspect(hover))

  vim.lsp.stop_client(client_id)
  vim.wait(2000, function() return vim.lsp.get_client_by_id(client_id) == nil end, 20)
end

local ok, err = pcall(run)
if not ok then table.insert(failures, 'error: ' .. tostring(err)) end
finish()
