# The check behind nginx's auth_request: 204 with the user in X-User-Id and
# X-User-Email for a request that carries a valid Keyvane access token
# (Authorization: Bearer ...), 401 otherwise. Listens on a unix socket.
#   KEYVANE_URL=https://auth.example.com python3 auth_request.py /run/keyvane-auth.sock
import os
import socketserver
import sys
from http.server import BaseHTTPRequestHandler

import jwt

from verify_token import user_of


class Check(BaseHTTPRequestHandler):
    def do_GET(self):
        header = self.headers.get("Authorization", "")
        try:
            user = user_of(header.removeprefix("Bearer ")) if header.startswith("Bearer ") else None
        except jwt.PyJWTError:
            user = None
        self.send_response(204 if user else 401)
        if user:
            self.send_header("X-User-Id", user["id"])
            self.send_header("X-User-Email", user["email"])
        self.end_headers()

    def log_message(self, *args):  # a unix socket has no client address to log
        pass


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


if __name__ == "__main__":
    path = sys.argv[1]
    if os.path.exists(path):
        os.unlink(path)
    with Server(path, Check) as server:
        os.chmod(path, 0o666)  # nginx's worker user connects to it
        server.serve_forever()
