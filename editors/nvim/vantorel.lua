-- Neovim: Vantorel files get the language server `vantorel lsp` (diagnostics, outline,
-- go to definition, hover, completion). Put this file in ~/.config/nvim/plugin/ or
-- `require` it from init.lua; `vantorel` must be on the PATH (or change `cmd`).
vim.cmd([[autocmd BufRead,BufNewFile *.vrl,*.plt setfiletype vantorel]])

vim.api.nvim_create_autocmd('FileType', {
  pattern = 'vantorel',
  callback = function(args)
    local config = {
      name = 'vantorel',
      cmd = { 'vantorel', 'lsp' },
      root_dir = vim.fs and vim.fs.dirname(args.file) or vim.fn.fnamemodify(args.file, ':p:h'),
    }
    if vim.lsp.start then
      vim.lsp.start(config) -- Neovim 0.8 and later: reuses a running server
    else
      local id = vim.lsp.start_client(config) -- Neovim 0.7
      if id then vim.lsp.buf_attach_client(args.buf, id) end
    end
  end,
})
