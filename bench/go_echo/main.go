// A Go WebSocket peer for the side-by-side runs (gorilla/websocket, from
// Debian's golang-github-gorilla-websocket-dev): like echo_floor, it answers
// each request with the frame the service sends for the mock "SendRawCmd",
// built from the request's id without a JSON parser, one goroutine a
// connection. Usage: go_echo PORT. Prints one JSON line once it listens.
package main

import (
	"bytes"
	"fmt"
	"net"
	"net/http"
	"os"

	"github.com/gorilla/websocket"
)

var upgrader = websocket.Upgrader{CheckOrigin: func(*http.Request) bool { return true }}

func serve(w http.ResponseWriter, r *http.Request) {
	c, err := upgrader.Upgrade(w, r, nil)
	if err != nil {
		return
	}
	defer c.Close()
	out := make([]byte, 0, 128)
	for {
		_, in, err := c.ReadMessage()
		if err != nil {
			return
		}
		out = append(out[:0], `{"id":"`...)
		if start := bytes.Index(in, []byte(`"id":"`)); start >= 0 {
			rest := in[start+6:]
			if end := bytes.IndexByte(rest, '"'); end >= 0 {
				out = append(out, rest[:end]...)
			}
		}
		out = append(out, `","method":"","args":null,"result":"YQA="}`...)
		if err := c.WriteMessage(websocket.TextMessage, out); err != nil {
			return
		}
	}
}

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: go_echo PORT")
		os.Exit(2)
	}
	l, err := net.Listen("tcp", "127.0.0.1:"+os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Printf("{\"port\":%d}\n", l.Addr().(*net.TCPAddr).Port)
	http.HandleFunc("/ws", serve)
	http.Serve(l, nil)
}
