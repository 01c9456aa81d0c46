"""Start-up stops of the settings, through the real binary."""
import re

import pytest

TIMESTAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


@pytest.mark.parametrize("env,args,status,message", [
    ({"ADMIN_SECRET": None}, [], 2, "root admin secret is required"),
    # The secret is checked before the command line: even the option list needs it.
    ({"ADMIN_SECRET": ""}, ["-h"], 2, "root admin secret is required"),
    ({"DATABASE_URL": None, "DATABASE_TYPE": None}, [], 2, "Database url is required"),
    ({"DATABASE_TYPE": ""}, [], 2, "Database type is required"),
    ({"DATABASE_URL": None}, ["-database_url="], 2, "Database url is required"),
    ({"JWT_SECRET": ""}, [], 2, "jwt secret is required"),
    # The first request would otherwise choose every link the server mails.
    ({"KEYVANE_URL": None}, [], 2, "KEYVANE_URL is required in production"),
    ({"KEYVANE_URL": "", "ENV": None}, [], 2, "KEYVANE_URL is required in production"),
    ({"JWT_TYPE": "PS256"}, [], 2, "unsupported jwt type: PS256"),
    # Browsers would refuse every passkey ceremony with these.
    ({"WEBAUTHN_RP_ID": "other.example"}, [], 2,
     'WEBAUTHN_RP_ID "other.example" is neither the host of http://127.0.0.1 nor a domain above it'),
    ({"WEBAUTHN_ORIGINS": "https://app.example.com/login"}, [], 2,
     'WEBAUTHN_ORIGINS: not an http or https origin: "https://app.example.com/login"'),
])
def test_mandatory_settings_stop_startup(run_keyvane, env, args, status, message):
    r = run_keyvane(env=env, args=args)
    assert r.returncode == status, r.stderr
    assert re.search("^" + TIMESTAMP + re.escape(message) + "$", r.stderr, re.M), r.stderr


@pytest.mark.parametrize("args", [["-h"], ["--help"], ["-help"]])
def test_help_lists_the_options(run_keyvane, args):
    r = run_keyvane(args=args)
    assert r.returncode == 0
    for text in ["-database_url string", "Database connection string",
                 "-databse_type string", "Database type, possible values are postgres,mysql,sqlit",
                 "-KEYVANE_URL string", "URL for keyvane instance, eg: "]:
        assert text in r.stderr


@pytest.mark.parametrize("args,error", [
    (["-unknown"], "flag provided but not defined: -unknown"),
    (["--database_url"], "flag needs an argument: -database_url"),
])
def test_bad_options_exit_2_with_the_list(run_keyvane, args, error):
    r = run_keyvane(args=args)
    assert r.returncode == 2
    assert error in r.stderr
    assert "Usage of keyvane:" in r.stderr


def test_missing_dotenv_is_logged_once(run_keyvane):
    r = run_keyvane(env={"ADMIN_SECRET": None})
    assert len(re.findall(TIMESTAMP + "Error loading .env file$", r.stderr, re.M)) == 1


def test_malformed_dotenv_names_its_line_and_uses_nothing(run_keyvane, tmp_path):
    wd = tmp_path / "run"
    wd.mkdir()
    (wd / ".env").write_text("ADMIN_SECRET=from-file\nthis is not a pair\n")
    r = run_keyvane(env={"ADMIN_SECRET": None}, workdir=wd)
    assert "Error loading .env file" in r.stderr
    assert "line 2" in r.stderr
    # None of the file's values was used: the secret is still missing.
    assert r.returncode == 2 and "root admin secret is required" in r.stderr


def test_dotenv_supplies_missing_settings(run_keyvane, tmp_path):
    wd = tmp_path / "run"
    wd.mkdir()
    (wd / ".env").write_text("export ADMIN_SECRET='s3cret'\nJWT_TYPE=\"HS9\"\n")
    r = run_keyvane(env={"ADMIN_SECRET": None, "JWT_TYPE": None}, workdir=wd)
    assert r.returncode == 2 and "unsupported jwt type: HS9" in r.stderr
