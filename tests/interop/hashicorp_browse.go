package main

import (
	"encoding/json"
	"fmt"
	"net"
	"os"
	"time"

	"github.com/hashicorp/mdns"
)

func main() {
	iface, err := net.InterfaceByName(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	ch := make(chan *mdns.ServiceEntry, 64)
	params := mdns.DefaultParams(os.Args[2])
	params.Entries = ch
	params.Interface = iface
	params.Timeout = 3 * time.Second
	go func() { mdns.Query(params); close(ch) }()
	for e := range ch {
		b, _ := json.Marshal(map[string]interface{}{"name": e.Name, "host": e.Host, "v4": e.AddrV4.String(), "port": e.Port, "txt": e.InfoFields})
		fmt.Println(string(b))
	}
}
