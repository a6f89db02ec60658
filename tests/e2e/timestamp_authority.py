"""An RFC 3161 time-stamp authority on loopback for the signing tests: a test TSA certificate
made with openssl, and an HTTP server that answers each application/timestamp-query POST with
`openssl ts -reply`'s application/timestamp-reply."""

import http.server
import subprocess
import tempfile
import threading
from pathlib import Path

CONFIG = """\
[tsa]
default_tsa = test_tsa
[test_tsa]
serial = {dir}/serial
crypto_device = builtin
signer_cert = {dir}/tsa.crt
signer_key = {dir}/tsa.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.57264.1.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


class TimestampAuthority:
    """Serves on 127.0.0.1 until close(); .url is its address, .certificate its PEM
    certificate (the root a verifier trusts for the stamps), .requests how many it answered."""

    def __init__(self):
        self._dir = tempfile.TemporaryDirectory(prefix="quor-tsa-")
        folder = Path(self._dir.name)
        self.certificate = folder / "tsa.crt"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-days", "30",
                        "-nodes", "-subj", "/CN=QUOR test time-stamp authority",
                        "-keyout", str(folder / "tsa.key"), "-out", str(self.certificate),
                        "-addext", "keyUsage=critical,digitalSignature",
                        "-addext", "extendedKeyUsage=critical,timeStamping",
                        "-addext", "basicConstraints=CA:FALSE"],
                       check=True, capture_output=True, timeout=60)
        (folder / "serial").write_text("01\n")
        config = folder / "tsa.cnf"
        config.write_text(CONFIG.format(dir=folder))
        self.requests = 0
        authority = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                if self.headers.get("Content-Type") != "application/timestamp-query":
                    self.send_error(415)
                    return
                with tempfile.TemporaryDirectory(dir=folder) as tmp:
                    (Path(tmp) / "q.tsq").write_bytes(query)
                    r = subprocess.run(["openssl", "ts", "-reply", "-config", str(config),
                                        "-queryfile", f"{tmp}/q.tsq", "-out", f"{tmp}/r.tsr"],
                                       capture_output=True, timeout=60)
                    if r.returncode != 0:
                        self.send_error(500, r.stderr.decode(errors="replace")[-200:])
                        return
                    reply = (Path(tmp) / "r.tsr").read_bytes()
                authority.requests += 1
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}/tsa"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def close(self):
        self._server.shutdown()
        self._server.server_close()
        self._dir.cleanup()
