// A million lines printed with fmt.Println: the numbers 0 to 999999, one a line.
// os.Stdout is not buffered in Go, so this is a write per line; that is the idiomatic
// program, not a tuned one.
package main

import "fmt"

func main() {
	for i := 0; i < 1000000; i++ {
		fmt.Println(i)
	}
}
