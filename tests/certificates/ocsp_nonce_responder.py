#!/usr/bin/env python3
"""A one-purpose OCSP responder for tests: answers "good" for the given certificate and
controls the nonce of the answer: echo (the request's), none, or wrong (a different one), and
its validity window: current, stale (ended an hour ago) or future (starting in an hour).
Prints the port it listens on (127.0.0.1, --port or any), then serves until killed."""
import argparse
import datetime
import http.server
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509 import ocsp


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--issuer", required=True)
    ap.add_argument("--issuer-key", required=True)
    ap.add_argument("--nonce", choices=["echo", "none", "wrong"], default="echo")
    ap.add_argument("--window", choices=["current", "stale", "future"], default="current")
    ap.add_argument("--port", type=int, default=0)
    a = ap.parse_args()
    cert = x509.load_pem_x509_certificate(open(a.cert, "rb").read())
    issuer = x509.load_pem_x509_certificate(open(a.issuer, "rb").read())
    key = serialization.load_pem_private_key(open(a.issuer_key, "rb").read(), None)

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            req = ocsp.load_der_ocsp_request(body)
            now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
            hour = datetime.timedelta(hours=1)
            this_update, next_update = {
                "current": (now - datetime.timedelta(minutes=1), now + hour),
                "stale": (now - 3 * hour, now - hour),
                "future": (now + hour, now + 3 * hour),
            }[a.window]
            b = ocsp.OCSPResponseBuilder().add_response(
                cert=cert, issuer=issuer, algorithm=hashes.SHA1(), cert_status=ocsp.OCSPCertStatus.GOOD,
                this_update=this_update, next_update=next_update,
                revocation_time=None, revocation_reason=None,
            ).responder_id(ocsp.OCSPResponderEncoding.HASH, issuer)
            nonce = None
            for ext in req.extensions:
                if isinstance(ext.value, x509.OCSPNonce):
                    nonce = ext.value.nonce
            if a.nonce == "echo" and nonce is not None:
                b = b.add_extension(x509.OCSPNonce(nonce), critical=False)
            elif a.nonce == "wrong":
                b = b.add_extension(x509.OCSPNonce(b"\x04\x10" + b"\x42" * 16), critical=False)
            out = b.sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.DER)
            self.send_response(200)
            self.send_header("Content-Type", "application/ocsp-response")
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            self.wfile.write(out)

    srv = http.server.HTTPServer(("127.0.0.1", a.port), Handler)
    print(srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
