#pragma once

// The WebSocket peers of the end-to-end tests, Python programs run with
// /usr/bin/python3 (python3-websockets): an echo server and a client that
// checks what comes back.
//
//   test::Subprocess server({"/usr/bin/python3", "-c", e2e::kWebSocketServer});
//   server.WaitForStderr("\n", 30s);  std::string port = e2e::WebSocketServerPort(server.Stderr());
//   test::Subprocess client({"/usr/bin/python3", "-c", e2e::kWebSocketClient, std::to_string(port)});
//
// Thread safety: constants.

#include <string>

namespace tovik::e2e {

// A WebSocket echo server (python3-websockets): "/old" is refused with 426,
// anything else echoes every message. Its port goes to standard error.
inline constexpr const char* kWebSocketServer = R"(
import asyncio, http, sys, websockets
async def echo(ws, path=None):
    async for m in ws:
        await ws.send(m)
def refuse(path, headers):
    if path.startswith("/old"):
        return (http.HTTPStatus.UPGRADE_REQUIRED, [("X-Why", "old")], b"use /chat\n")
    return None
async def main():
    async with websockets.serve(echo, "127.0.0.1", 0, subprotocols=["chat"], process_request=refuse,
                                max_size=None) as srv:
        print("port %d" % srv.sockets[0].getsockname()[1], file=sys.stderr, flush=True)
        await asyncio.Future()
asyncio.run(main())
)";

// A WebSocket client: subprotocol, a text and a 1 MiB binary message
// echoed, the close code, then the refused path's status.
inline constexpr const char* kWebSocketClient = R"(
import asyncio, sys, websockets
async def main(port):
    out = []
    async with websockets.connect("ws://127.0.0.1:%d/chat?room=1" % port, subprotocols=["chat"], max_size=None) as ws:
        out.append(ws.subprotocol)
        await ws.send("hello")
        out.append(await ws.recv())
        big = bytes(range(256)) * 4096
        await ws.send(big)
        out.append(str(await ws.recv() == big))
    out.append(str(ws.close_code))
    try:
        async with websockets.connect("ws://127.0.0.1:%d/old" % port):
            out.append("upgraded")
    except websockets.exceptions.InvalidStatusCode as e:
        out.append(str(e.status_code))
    print(" ".join(out))
asyncio.run(main(int(sys.argv[1])))
)";

// The port in the server's "port N" line, once its standard error has it.
inline std::string WebSocketServerPort(const std::string& err) {
  const std::size_t at = err.find("port ");
  if (at == std::string::npos) return {};
  return err.substr(at + 5, err.find('\n', at) - at - 5);
}

}  // namespace tovik::e2e
