// The keep-alive HTTP responder twin: net/http answers every request with the fixed
// response (the same headers as the others: no Date) and keeps connections open.
// usage: keepalive PORT
package main

import (
	"net/http"
	"os"
)

func main() {
	body := []byte("Hello, world!")
	http.HandleFunc("/", func(w http.ResponseWriter, r *http.Request) {
		h := w.Header()
		h["Date"] = nil
		h.Set("Content-Type", "text/plain")
		h.Set("Content-Length", "13")
		w.Write(body)
	})
	panic(http.ListenAndServe(":"+os.Args[1], nil))
}
