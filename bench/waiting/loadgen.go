// A fixed-rate HTTP/1.1 keep-alive load generator, for latency at a given rate: each of
// CONNS connections sends one request every CONNS/RATE seconds on a fixed schedule and
// reads its response before the next; when a response is late the next request goes out
// at once. Prints p50 and p99 of the time from the moment each request was due to its
// whole response (a late schedule counts against the responder, as in wrk2, but so does
// the generator's own timer lateness), p50 and p99 from the moment it was sent, and the
// requests per second achieved.
// usage: loadgen HOST:PORT CONNS RATE SECONDS
package main

import (
	"bufio"
	"bytes"
	"fmt"
	"io"
	"net"
	"os"
	"sort"
	"strconv"
	"sync"
	"time"
)

var request = []byte("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")

// readResponse reads one response: headers to the empty line, then Content-Length bytes.
func readResponse(r *bufio.Reader) error {
	length := 0
	for {
		line, err := r.ReadSlice('\n')
		if err != nil {
			return err
		}
		if len(line) <= 2 {
			break
		}
		if k := bytes.IndexByte(line, ':'); k > 0 && bytes.EqualFold(line[:k], []byte("Content-Length")) {
			length, _ = strconv.Atoi(string(bytes.TrimSpace(line[k+1:])))
		}
	}
	_, err := r.Discard(length)
	return err
}

func main() {
	addr := os.Args[1]
	conns, _ := strconv.Atoi(os.Args[2])
	rate, _ := strconv.ParseFloat(os.Args[3], 64)
	seconds, _ := strconv.ParseFloat(os.Args[4], 64)
	interval := time.Duration(float64(conns) / rate * 1e9)
	start := time.Now().Add(100 * time.Millisecond)
	end := start.Add(time.Duration(seconds * 1e9))
	var mu sync.Mutex
	var fromDue, fromSent []time.Duration
	var wg sync.WaitGroup
	for i := 0; i < conns; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			c, err := net.Dial("tcp", addr)
			if err != nil {
				fmt.Fprintln(os.Stderr, err)
				return
			}
			defer c.Close()
			r := bufio.NewReader(c)
			var due, sent []time.Duration
			for t := start.Add(interval * time.Duration(i) / time.Duration(conns)); t.Before(end); t = t.Add(interval) {
				time.Sleep(time.Until(t))
				t0 := time.Now()
				if _, err := c.Write(request); err != nil {
					fmt.Fprintln(os.Stderr, err)
					return
				}
				if err := readResponse(r); err != nil && err != io.EOF {
					fmt.Fprintln(os.Stderr, err)
					return
				}
				now := time.Now()
				due = append(due, now.Sub(t))
				sent = append(sent, now.Sub(t0))
			}
			mu.Lock()
			fromDue = append(fromDue, due...)
			fromSent = append(fromSent, sent...)
			mu.Unlock()
		}(i)
	}
	wg.Wait()
	sort.Slice(fromDue, func(a, b int) bool { return fromDue[a] < fromDue[b] })
	sort.Slice(fromSent, func(a, b int) bool { return fromSent[a] < fromSent[b] })
	n := len(fromDue)
	ms := func(d time.Duration) string { return fmt.Sprintf("%.3f", float64(d)/1e6) }
	fmt.Println(ms(fromDue[n/2]), ms(fromDue[n*99/100]), ms(fromSent[n/2]), ms(fromSent[n*99/100]),
		fmt.Sprintf("%.0f", float64(n)/seconds))
}
