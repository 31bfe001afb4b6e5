-- A million lines printed with print: the numbers 0 to 999999, one a line.
for i = 0, 999999 do
  print(i)
end
