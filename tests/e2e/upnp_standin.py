#!/usr/bin/env python3
"""A minimal UPnP Internet gateway for the router cases Debian's miniupnpd cannot play.

  upnp_standin.py LAN_ADDRESS MODE [WAN_ADDRESS]

miniupnpd leaves its WAN address out of GetExternalIPAddress when that address is private or
reserved, as routers running it behind carrier-grade NAT do; other routers answer it as it is.
This stands in for those: it answers SSDP searches on LAN_ADDRESS (port 1900, the group
239.255.255.250) with a description at http://LAN_ADDRESS:5000/rootDesc.xml of one WANIPConnection
service, and every SOAP call to it with

  MODE "answer": a GetExternalIPAddress answer holding WAN_ADDRESS;
  MODE "trickle": an answer that never ends, one header byte a second, so that no read of the
    client ever times out.

It prints "ready" once both sockets listen, and ends after a minute, or when killed.
"""

import socket
import socketserver
import struct
import sys
import threading
import time

GROUP = "239.255.255.250"
HTTP_PORT = 5000
LIFETIME = 60  # seconds

DESCRIPTION = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>stand-in gateway</friendlyName>
<UDN>uuid:7a1c0f5e-0000-4000-8000-00000000cafe</UDN>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>
<controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL>
</service></serviceList>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL>
</service></serviceList>
</device></deviceList>
</device></deviceList>
</device>
</root>
"""

ANSWER = """<?xml version="1.0"?>
<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" \
s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>\
<u:GetExternalIPAddressResponse xmlns:u="urn:schemas-upnp-org:service:WANIPConnection:1">\
<NewExternalIPAddress>{}</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>"""


def http_answer(body: str, kind: str) -> bytes:
    data = body.encode()
    return (f"HTTP/1.1 200 OK\r\nContent-Type: {kind}\r\nContent-Length: {len(data)}\r\n"
            f"Connection: close\r\n\r\n").encode() + data


def serve_ssdp(sock: socket.socket, location: str) -> None:
    while True:
        data, peer = sock.recvfrom(2048)
        if not data.startswith(b"M-SEARCH"):
            continue
        target = next((line.split(b":", 1)[1].strip() for line in data.split(b"\r\n")
                       if line.lower().startswith(b"st:")), b"")
        sock.sendto(b"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + target
                    + b"\r\nUSN: uuid:7a1c0f5e-0000-4000-8000-00000000cafe::" + target
                    + b"\r\nEXT:\r\nSERVER: stand-in UPnP/1.1\r\nLOCATION: " + location.encode()
                    + b"\r\n\r\n", peer)


def main() -> int:
    lan, mode = sys.argv[1], sys.argv[2]
    wan = sys.argv[3] if len(sys.argv) > 3 else ""

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            self.request.settimeout(10)
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = self.request.recv(4096)
                if not chunk:
                    return
                head += chunk
            if head.startswith(b"GET"):
                self.request.sendall(http_answer(DESCRIPTION, "text/xml"))
            elif mode == "trickle":
                self.request.sendall(b"HTTP/1.1 200 OK\r\n")
                for _ in range(LIFETIME):
                    time.sleep(1)
                    self.request.sendall(b"X")
            else:
                self.request.sendall(http_answer(ANSWER.format(wan), 'text/xml; charset="utf-8"'))

    socketserver.ThreadingTCPServer.daemon_threads = True
    socketserver.ThreadingTCPServer.allow_reuse_address = True
    server = socketserver.ThreadingTCPServer((lan, HTTP_PORT), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    ssdp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ssdp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ssdp.bind(("0.0.0.0", 1900))
    ssdp.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                    struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton(lan)))
    threading.Thread(target=serve_ssdp, args=(ssdp, f"http://{lan}:{HTTP_PORT}/rootDesc.xml"),
                     daemon=True).start()
    print("ready", flush=True)
    time.sleep(LIFETIME)
    return 0


if __name__ == "__main__":
    sys.exit(main())
