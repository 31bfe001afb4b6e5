// The https server of bench/https_fetch.sh: a small fixed body for every request, and
// every connection closed after its response, so that each client pays for a connection
// and a TLS handshake per request, as Vantorel's client (Connection: close) does.
package main

import (
	"net/http"
	"os"
)

func main() {
	srv := &http.Server{Addr: os.Args[1], Handler: http.HandlerFunc(
		func(w http.ResponseWriter, r *http.Request) {
			w.Header().Set("Connection", "close")
			w.Write([]byte("hello over tls\n"))
		})}
	srv.SetKeepAlivesEnabled(false)
	if err := srv.ListenAndServeTLS(os.Args[2], os.Args[3]); err != nil {
		panic(err)
	}
}
