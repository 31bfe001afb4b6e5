" Comments and indentation for Vantorel buffers.
if exists("b:did_ftplugin")
  finish
endif
let b:did_ftplugin = 1

setlocal commentstring=//\ %s
setlocal comments=://
setlocal cindent cinoptions=j1,J1
let b:undo_ftplugin = "setlocal commentstring< comments< cindent< cinoptions<"
