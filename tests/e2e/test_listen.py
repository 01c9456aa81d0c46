"""Where the server listens: every address of the machine by default, one
address with BIND_ADDRESS (loopback only behind a proxy)."""
import socket

import requests


def accepts(host, port):
    try:
        with socket.create_connection((host, port), timeout=2):
            return True
    except OSError:
        return False


def test_bind_address_limits_the_listening_socket(keyvane, run_keyvane):
    everywhere = keyvane()
    assert accepts("127.0.0.1", everywhere.port) and accepts("127.0.0.2", everywhere.port)
    loopback = keyvane(env={"BIND_ADDRESS": "127.0.0.1"})
    assert accepts("127.0.0.1", loopback.port)
    assert not accepts("127.0.0.2", loopback.port)  # another address of this machine
    r = requests.post(loopback.url + "/graphql", json={"query": "{ meta { version } }"}, timeout=10)
    assert r.status_code == 200 and r.json()["data"]["meta"]["version"]
    refused = run_keyvane(env={"BIND_ADDRESS": "localhost", "PORT": "0"})
    assert refused.returncode != 0 and 'not an IP address: "localhost"' in refused.stdout + refused.stderr
