" Vantorel programs (.vrl) and chamber modules (.plt).
autocmd BufRead,BufNewFile *.vrl,*.plt setfiletype vantorel
