"""Two server instances sharing one PostgreSQL and one Redis, behind nginx on
loopback (bench/load_mixed.py's Topology): whatever one instance does, the other
honours, and the mixed load runs through nginx against both.
"""
import re
import sys
from pathlib import Path

import pytest
import requests

from accounts import error_message, field, gql, login, logout, new_address, profile, set_cookies, signup, token
from private_services import SmtpSink, wait_until

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
import load_mixed  # noqa: E402

MAILED = "Verification email has been sent. Please check your inbox"


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """Two instances with email verification on (mail to a sink), KEYVANE_URL the address of nginx."""
    work = tmp_path_factory.mktemp("cluster")
    with SmtpSink(work / "smtp") as sink:
        with load_mixed.Topology(work, instances=2, env={**sink.env(), "DISABLE_EMAIL_VERICATION": None}) as topo:
            topo.sink = sink
            yield topo


def mailed_link(sink, email):
    mail = wait_until(lambda: [m for m in sink.messages() if m["rcpt_tos"] == [email]], 20, f"the mail to {email}")
    return re.search(r'href="([^"]+)"', mail[0]["body"]).group(1)


def signed_up_and_verified(cluster, signup_on, verify_on):
    """Signs up through `signup_on`, follows the mailed link on `verify_on`; returns the address."""
    email = new_address("scale")
    auth, r = signup(signup_on, email)
    assert auth["message"] == MAILED, r.text
    link = mailed_link(cluster.sink, email)
    # Links point at the shared public address, not at the instance that mailed them.
    assert link.startswith(cluster.url + "/verify_email?token="), link
    r = requests.get(verify_on + link[len(cluster.url):], allow_redirects=False, timeout=30)
    assert r.status_code == 307, (r.status_code, r.text)
    assert any(c.startswith("keyvane=") and not c.startswith("keyvane=;") for c in set_cookies(r)), set_cookies(r)
    return email


def test_a_session_opened_on_one_instance_serves_on_the_other(cluster):
    a, b = (s.url for s in cluster.servers)
    email = signed_up_and_verified(cluster, a, b)
    auth, r = login(a, email)
    assert auth["message"] == "Logged in successfully", r.text
    access, user_id = auth["accessToken"], auth["user"]["id"]

    assert profile(b, access)[0] == {"id": user_id, "email": email}
    renewed, r = token(b, access)
    assert renewed["message"] == "Token verified" and renewed["user"]["email"] == email, r.text
    assert cluster.redis.cli("EXISTS", f"keyvane_{user_id}") == "1"

    # Through nginx with the session cookie alone (it is Secure, so sent by hand over plain HTTP):
    # requests land on both instances, and all are honoured.
    _, r = login(cluster.url, email)
    cookie = re.match(r"keyvane=([^;]+)", set_cookies(r)[0]).group(1)
    upstreams = set()
    for _ in range(6):
        r = requests.post(cluster.url + "/graphql", json={"query": "{ profile { email } }"},
                          headers={"Cookie": f"keyvane={cookie}"}, timeout=30)
        assert field(r, "profile") == {"email": email}, r.text
        upstreams.add(r.headers["X-Upstream"])
    assert upstreams == {f"127.0.0.1:{s.port}" for s in cluster.servers}

    # Logout on one instance ends the session on both.
    out, r = logout(b, access)
    assert out == {"message": "Logged out successfully"}, r.text
    assert cluster.redis.cli("EXISTS", f"keyvane_{user_id}") == "0"
    for url in (a, b):
        assert error_message(gql(url, "{ profile { id } }", token=access)) == "unauthorized"


@pytest.mark.parametrize("signup_on,verify_on", [(0, 1), (1, 0), (0, "nginx"), (1, "nginx")])
def test_a_verification_link_works_on_either_instance(cluster, signup_on, verify_on):
    urls = [s.url for s in cluster.servers]
    visit = cluster.url if verify_on == "nginx" else urls[verify_on]
    email = signed_up_and_verified(cluster, urls[signup_on], visit)
    # Verified for both: either instance logs the account in.
    for url in urls:
        assert login(url, email)[0]["message"] == "Logged in successfully"


def test_mixed_load_through_nginx_reaches_both_instances(tmp_path):
    """bench/load_mixed.py's checks, shortened, with the load spread by nginx over two instances."""
    lines = []
    with load_mixed.Topology(tmp_path, instances=2) as topo:
        report = load_mixed.run(topo, duration=10, connections=200, runs=1, pairs=30, out=lines.append)
        counts = topo.nginx.upstream_counts()
        assert all(s.proc.poll() is None for s in topo.servers)
    assert report["ok"], "\n".join(lines)
    served = [counts.get(f"127.0.0.1:{s.port}", 0) for s in topo.servers]
    assert min(served) > 0.3 * sum(served), counts
