"""The PostgreSQL and MySQL back ends are modules beside the binary, loaded at
start-up only when DATABASE_TYPE names them: an SQLite server maps none of
their client libraries, and a missing or broken module stops start-up with a
message naming it."""
import shutil
import subprocess

import pytest

from keyvane import BINARY, base_env, prepare_workdir

REMOTE_LIBRARIES = ("libpq.so", "libmariadb.so", "libsoci_postgresql", "libsoci_mysql", "libkeyvane-")
MODULES = {"postgres": "libkeyvane-postgres.so", "mysql": "libkeyvane-mysql.so"}
# Nothing listens on port 1: a server whose module loaded fails at connecting.
CLOSED = {"postgres": "postgres://keyvane@127.0.0.1:1/keyvane", "mysql": "mysql://keyvane@127.0.0.1:1/keyvane"}


def mapped_files(pid):
    with open(f"/proc/{pid}/maps") as maps:
        return {line.split()[-1] for line in maps if len(line.split()) >= 6}


def test_sqlite_server_maps_no_remote_client_library(keyvane):
    srv = keyvane()
    assert srv.gql("{ meta { version } }").status_code == 200
    files = mapped_files(srv.proc.pid)
    assert any("libsqlite3" in f for f in files), "the maps were not read"
    assert [f for f in files if any(lib in f for lib in REMOTE_LIBRARIES)] == []


def layout(root, where, db_type):
    """Copies the binary (and the module where `where` says) under `root`; returns the binary's path."""
    bin_dir = root / "bin"
    bin_dir.mkdir(parents=True)
    binary = bin_dir / "keyvane"
    shutil.copy2(BINARY, binary)
    module = MODULES[db_type]
    if where == "installed":  # /usr/local/bin/keyvane and /usr/local/lib/keyvane/
        (root / "lib" / "keyvane").mkdir(parents=True)
        shutil.copy2(BINARY.parent / module, root / "lib" / "keyvane" / module)
    elif where == "damaged":
        (bin_dir / module).write_bytes(b"not a shared object\n")
    return binary


@pytest.mark.parametrize("db_type", ["postgres", "mysql"])
@pytest.mark.parametrize("where, expected", [
    ("alone", "{module} not found (looked for {root}/bin/{module}, {root}/bin/../lib/keyvane/{module})"),
    ("damaged", "cannot load the {db_type} back end: {root}/bin/{module}: "),
    ("installed", None),
])
def test_start_up_loads_the_module_of_the_database_type(tmp_path, db_type, where, expected):
    root = tmp_path / "root"
    binary = layout(root, where, db_type)
    workdir = prepare_workdir(tmp_path / "work")
    env = base_env(workdir, DATABASE_TYPE=db_type, DATABASE_URL=CLOSED[db_type])
    run = subprocess.run([str(binary)], cwd=workdir, env=env, capture_output=True, text=True, timeout=60)
    output = run.stdout + run.stderr
    assert run.returncode == 1, output
    assert "Failed to init db:" in output
    if expected is None:  # loaded: the failure is the refused connection
        assert "cannot load" not in output and "back end" not in output, output
    else:
        assert expected.format(module=MODULES[db_type], root=root, db_type=db_type) in output, output

