// The sleepers twin: COUNT goroutines asleep at once in time.Sleep. Mode "lateness":
// each sleeps SECONDS from its own start and reports how late it woke (ms); mode
// "drain": each sleeps until one common deadline and reports when it woke.
// usage: sleepers COUNT SECONDS lateness|drain
package main

import (
	"fmt"
	"os"
	"sort"
	"strconv"
	"time"
)

func main() {
	n, _ := strconv.Atoi(os.Args[1])
	seconds, _ := strconv.Atoi(os.Args[2])
	drain := os.Args[3] == "drain"
	d := time.Duration(seconds) * time.Second
	deadline := time.Now().Add(d)
	got := make(chan float64, 1024)
	for i := 0; i < n; i++ {
		if drain {
			go func() {
				time.Sleep(time.Until(deadline))
				got <- float64(time.Since(deadline)) / 1e6
			}()
		} else {
			go func() {
				before := time.Now()
				time.Sleep(d)
				got <- float64(time.Since(before)-d) / 1e6
			}()
		}
	}
	fmt.Println("asleep")
	all := make([]float64, 0, n)
	for len(all) < n {
		all = append(all, <-got)
	}
	sort.Float64s(all)
	if drain {
		fmt.Println("drain ms", all[n-1])
	} else {
		fmt.Println("lateness ms p99", all[int(float64(n)*0.99)])
	}
}
