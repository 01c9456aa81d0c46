"""`keyvane users import` and `export` against the real binary and SQLite file.

The hashes of the imported users are made here by other systems' libraries
(passlib, argon2-cffi, hashlib, the C library's crypt), one user per format; each
signs in with its old password, after which its stored hash is the server's bcrypt.
"""
import base64
import hashlib
import json
import sqlite3
import uuid
import warnings

import argon2
import pytest
from passlib.hash import django_pbkdf2_sha256, pbkdf2_sha256, pbkdf2_sha512, scrypt

from helpers import bcrypt_hash, data_of, error_of, login
from keyvane import base_env, prepare_workdir, run_once
from test_load import database

VERIFIED_AT = 1_700_000_000


def django_pbkdf2_sha512(password, salt="pepperpepper12", iterations=2000):
    digest = hashlib.pbkdf2_hmac("sha512", password.encode(), salt.encode(), iterations)
    return f"pbkdf2_sha512${iterations}${salt}${base64.b64encode(digest).decode()}"


def hashed_users():
    """(address, password, stored hash) for every format sign-in reads."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        import crypt  # the C library's bcrypt, as Python writes it
    b2b = crypt.crypt("bcrypt b", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16))
    b2y = crypt.crypt("bcrypt y", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16))
    made = {
        "bcrypt-2a": ("bcrypt a", bcrypt_hash("bcrypt a")),
        "bcrypt-2b": ("bcrypt b", b2b),
        "bcrypt-2y": ("bcrypt y", "$2y$" + b2y[4:]),  # the same algorithm under PHP's name
        "argon2id": ("argon two id", argon2.PasswordHasher(time_cost=2, memory_cost=4096, parallelism=2).hash("argon two id")),
        "argon2i": ("argon two i", argon2.PasswordHasher(time_cost=2, memory_cost=4096, parallelism=1,
                                                         type=argon2.Type.I).hash("argon two i")),
        "pbkdf2-sha256": ("pbkdf two", pbkdf2_sha256.using(rounds=2000).hash("pbkdf two")),
        "pbkdf2-sha512": ("pbkdf five", pbkdf2_sha512.using(rounds=2000).hash("pbkdf five")),
        "django-sha256": ("django two", django_pbkdf2_sha256.using(rounds=2000).hash("django two")),
        "django-sha512": ("django five", django_pbkdf2_sha512("django five")),
        "scrypt": ("scrypt pass", scrypt.using(rounds=12, block_size=8, parallelism=1).hash("scrypt pass")),
    }
    assert made["bcrypt-2b"][1].startswith("$2b$") and made["django-sha256"][1].startswith("pbkdf2_sha256$")
    return [(f"{name}@Example.com", password, stored) for name, (password, stored) in made.items()]


def import_file(workdir, path, db=None):
    env = base_env(workdir, **({"DATABASE_URL": db} if db else {}))
    return run_once(workdir, env=env, args=["users", "import", str(path)], timeout=60)


def stored_hashes(db):
    with sqlite3.connect(db) as conn:
        return dict(conn.execute("SELECT email, password FROM keyvane_users"))


def test_every_hash_format_signs_in_once_imported_and_becomes_bcrypt(keyvane, tmp_path):
    workdir = prepare_workdir(tmp_path / "srv")
    users = hashed_users()
    lines = [json.dumps({"email": email, "firstName": "Imported", "passwordHash": stored,
                         "emailVerifiedAt": VERIFIED_AT, "createdAt": VERIFIED_AT - 100})
             for email, _, stored in users]
    # Refused: line 3 (no address), a hash past its cost bound and a misspelled member.
    lines.insert(2, json.dumps({"firstName": "Nobody"}))
    lines.append(json.dumps({"email": "costly@example.com", "passwordHash": "$scrypt$ln=24,r=8,p=1$c2FsdHNhbHRzYWx0c2FsdA$"
                             "A9lBa6RTbfBovWqamVIqXKovIl4Vk6OZyVojLJmYmSI"}))
    lines.append(json.dumps({"email": "typo@example.com", "pasword": "x"}))
    path = tmp_path / "users.jsonl"
    path.write_text("\n".join(lines) + "\n")
    n = len(users)

    first = import_file(workdir, path)
    assert first.returncode == 1, first.stderr
    assert first.stdout.strip() == f"imported {n}, existing 0, refused 3"
    assert "line 3: email is missing\n" in first.stderr
    assert f"line {n + 2}: scrypt hash: cost out of range\n" in first.stderr
    assert f"line {n + 3}: unknown member \"pasword\"\n" in first.stderr
    db = str(workdir / "keyvane.db")
    imported = stored_hashes(db)
    assert imported == {email.lower(): stored for email, _, stored in users}

    srv = keyvane(workdir=workdir, env={"RATE_LIMITS": "off"})  # two attempts a user, from one client
    for email, password, stored in users:
        assert error_of(login(srv, email, password + "!"), "login") == "invalid password", email
        assert stored_hashes(db)[email.lower()] == stored, email
        assert data_of(login(srv, email, password), "login")["accessToken"], email
    after = stored_hashes(db)
    for email, password, stored in users:
        if stored.startswith("$2"):
            assert after[email.lower()] == stored, email  # bcrypt already: kept
        else:
            assert after[email.lower()].startswith("$2a$10$"), email
        assert data_of(login(srv, email, password), "login")["accessToken"], email

    # A second run changes nothing: the rehashed users keep their new hashes.
    second = import_file(workdir, path)
    assert second.returncode == 1
    assert second.stdout.strip() == f"imported 0, existing {n}, refused 3"
    assert stored_hashes(db) == after


def test_export_then_import_into_a_fresh_database_round_trips(tmp_path):
    source = prepare_workdir(tmp_path / "source")
    users = [{"email": f"user{i}@example.com", "firstName": f"F{i}", "lastName": "Lee" if i % 2 else "",
              "image": "https://img.example.com/p.png" if i % 3 == 0 else "",
              "passwordHash": pbkdf2_sha256.using(rounds=1000).hash(f"pw{i}") if i % 4 else "",
              "signupMethod": "basic_auth" if i % 5 else "google",
              "emailVerifiedAt": VERIFIED_AT + i if i % 2 else None, "createdAt": VERIFIED_AT - i}
             for i in range(2500)]
    (tmp_path / "in.jsonl").write_text("".join(json.dumps(u) + "\n" for u in users))
    assert import_file(source, tmp_path / "in.jsonl").returncode == 0

    out = tmp_path / "out.jsonl"
    exported = run_once(source, env=base_env(source), args=["users", "export", "--output", str(out)])
    assert exported.returncode == 0, exported.stderr
    assert "exported 2500 users" in exported.stderr
    assert "\r" not in exported.stderr  # no progress line: the error output is no terminal
    assert oct(out.stat().st_mode & 0o777) == "0o600"  # password hashes: the owner's only
    assert [json.loads(line) for line in out.read_text().splitlines()] == users

    # To the standard output too, nothing else mixed in.
    to_stdout = run_once(source, env=base_env(source), args=["users", "export"])
    assert to_stdout.returncode == 0
    assert to_stdout.stdout == out.read_text()

    target = prepare_workdir(tmp_path / "target")
    again = import_file(target, out)
    assert again.returncode == 0, again.stderr
    assert again.stdout.strip() == "imported 2500, existing 0, refused 0"
    columns = "email, first_name, last_name, image, password, signup_method, email_verified_at, created_at"
    with sqlite3.connect(source / "keyvane.db") as a, sqlite3.connect(target / "keyvane.db") as b:
        assert (b.execute(f"SELECT {columns} FROM keyvane_users ORDER BY id").fetchall()
                == a.execute(f"SELECT {columns} FROM keyvane_users ORDER BY id").fetchall())


def test_usage_errors(tmp_path):
    workdir = prepare_workdir(tmp_path / "srv")
    for args, text in [(["users"], "export or import?"), (["users", "drop"], 'unknown command "drop"'),
                       (["users", "import"], "import takes one file"),
                       (["users", "export", "--format", "csv"], 'unexpected argument "--format"')]:
        r = run_once(workdir, args=args)
        assert r.returncode == 2, args
        assert text in r.stderr and "Usage:" in r.stderr, args
    missing = import_file(workdir, tmp_path / "nothing-here.jsonl")
    assert missing.returncode == 1 and "cannot read" in missing.stderr


@pytest.mark.parametrize("kind", ["postgres", "mysql"])
def test_import_signs_in_and_exports_on_a_database_server(keyvane, tmp_path, kind):
    """The same through the back end's module, on the shared server of scripts/services.sh (the
    addresses are this run's own)."""
    settings, query = database(kind, tmp_path)
    workdir = prepare_workdir(tmp_path / "srv0")
    tag = uuid.uuid4().hex[:12]
    users = [(f"{tag}-{email}", password, stored) for email, password, stored in hashed_users()
             if email.startswith(("argon2id", "pbkdf2-sha512", "scrypt", "bcrypt-2y"))]
    path = tmp_path / "users.jsonl"
    path.write_text("".join(json.dumps({"email": e, "passwordHash": h, "emailVerifiedAt": VERIFIED_AT}) + "\n"
                            for e, _, h in users))
    env = base_env(workdir, **settings)
    first = run_once(workdir, env=env, args=["users", "import", str(path)], timeout=60)
    assert (first.returncode, first.stdout.strip()) == (0, f"imported {len(users)}, existing 0, refused 0"), first.stderr

    srv = keyvane(workdir=workdir, env=settings)
    for email, password, _ in users:
        assert data_of(login(srv, email, password), "login")["accessToken"], email
    stored = dict(query(f"SELECT email, password FROM keyvane_users WHERE email LIKE '{tag}-%'"))
    assert sorted(stored) == sorted(e.lower() for e, _, _ in users)
    for email, _, original in users:
        assert stored[email.lower()] == original if original.startswith("$2") else stored[email.lower()].startswith("$2a$10$")

    again = run_once(workdir, env=env, args=["users", "import", str(path)], timeout=60)
    assert again.stdout.strip() == f"imported 0, existing {len(users)}, refused 0"
    exported = run_once(workdir, env=env, args=["users", "export"], timeout=120)
    assert exported.returncode == 0, exported.stderr
    mine = {u["email"]: u["passwordHash"] for u in map(json.loads, exported.stdout.splitlines())
            if u["email"].startswith(tag)}
    assert mine == stored
