"""HTTP/2 service for the mock world's TLS tunnels (needs Debian's python3-h2)."""

import gzip
import sys

try:
    import h2.config
except ImportError:  # a Python of its own (pyenv, venv) does not see Debian's packages
    sys.path.append("/usr/lib/python3/dist-packages")
    import h2.config
import h2.connection
import h2.events

from mockworld import Request


def serve_h2(world, tls, host: str) -> None:
    """Answers HTTP/2 requests on `tls` until the client goes away."""
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False,
                                                                header_encoding="utf-8"))
    conn.initiate_connection()
    tls.sendall(conn.data_to_send())
    streams = {}
    while True:
        try:
            data = tls.recv(65536)
        except OSError:
            return
        if not data:
            return
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.RequestReceived):
                streams[event.stream_id] = [list(event.headers), b""]
            elif isinstance(event, h2.events.DataReceived):
                streams[event.stream_id][1] += event.data
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                headers, body = streams.pop(event.stream_id)
                pseudo = dict(h for h in headers if h[0].startswith(":"))
                plain = [(k, v) for k, v in headers if not k.startswith(":")]
                plain.append(("host", pseudo.get(":authority", "")))
                request = Request(host, pseudo[":method"], pseudo[":path"], plain, body, "h2")
                world._record(request)
                answer = world._answer(request)
                payload = gzip.compress(answer.body) if answer.gzip else answer.body
                out = [(":status", str(answer.status))] + [(k.lower(), v) for k, v in answer.headers]
                if answer.gzip:
                    out.append(("content-encoding", "gzip"))
                out.append(("content-length", str(len(payload))))
                conn.send_headers(event.stream_id, out, end_stream=not payload)
                if payload:
                    conn.send_data(event.stream_id, payload, end_stream=True)
        tls.sendall(conn.data_to_send())
