"""`vastrel check`: the settings as read, warnings, and a plan that the
following real runs carry out, with nothing done meanwhile."""
import os
import re
from pathlib import Path

import pytest

from harness import ERR, NEW, NOTICE, OLD, SCRATCH, TIMESTAMP, WATERMARK

CHECK = "/opt/vastrel/bin/vastrel"
NOW = WATERMARK + 3600 + 50  # with a retention age of one hour: OLD is aged, NEW not


def check(world, **kwargs):
    return world.run(CHECK, args=["check"], **kwargs)


def state(world):
    """Everything check must leave as it is."""
    files = {p.name: (os.stat(p).st_mtime_ns, p.read_bytes()) for p in world.scan.iterdir()}
    return files, SCRATCH.exists(), os.stat(TIMESTAMP).st_mtime_ns


def test_each_likely_mistake_is_warned_of_once_and_nothing_is_done(world):
    world.timestamp(WATERMARK)
    world.file("f", mtime=NEW)
    world.file("new\nline\x1b[31m", mtime=NEW)  # a name that would end a line and colour the rest
    for tool in ("curl", "sed", "killall"):
        world.fake(tool, exit=[0])
    world.settings(
        f"MOD_VASTREL_SCANFOLDER={world.scan}\n"
        "MOD_VASTREL_REMOTEURL=ftp://u:hidden@h/up/\n"
        "MOD_VASTREL_PASSWORD=\"pw\"\n"
        "MOD_VASTREL_RUPLOADED =1\n"           # a blank before "="
        " MOD_VASTREL_CHECKFTP=1\n"            # a leading blank
        "MOD_VASTREL_TIMECOUNT=12days\n"
        "mod_vastrel_timecount=3\n"            # set again, in lower case
        "MOD_VASTREL_TIMEUNIT=-1\n"
        "MOD_VASTREL_DOWNLOAD=x\n"
        "MOD_VASTREL_SCANFOLDR=/elsewhere\n"   # a typo
        "MOD_VASTREL_USERNAME=ab\"cd\n"        # cut at the inner quote
        "MOD_VASTREL_PARTIAL_SUFFIX=.p\x1bt\n"
        "MOD_VASTREL_X\x7f=1\n")
    before = state(world)
    run = check(world)
    assert run.rc == 0, run.stdout
    warnings = [w for w in run.stdout.splitlines() if "warning:" in w]
    expected = [
        "line 2: MOD_VASTREL_REMOTEURL holds a password",
        'line 4: "MOD_VASTREL_RUPLOADED " is not read as MOD_VASTREL_RUPLOADED',
        'line 5: " MOD_VASTREL_CHECKFTP" is not read as MOD_VASTREL_CHECKFTP',
        "line 6: MOD_VASTREL_TIMECOUNT=12days reads as 12",
        "line 7: MOD_VASTREL_TIMECOUNT is set again; only line 6 counts",
        "line 8: MOD_VASTREL_TIMEUNIT=-1 reads as 4294967295",
        "line 9: MOD_VASTREL_DOWNLOAD=x reads as 0",
        "line 10: MOD_VASTREL_SCANFOLDR is not a known key",
        'line 11: the value of MOD_VASTREL_USERNAME is cut at its last double quote and reads as "ab"',
        "line 13: MOD_VASTREL_X\\177 is not a known key",
    ]
    assert len(warnings) == len(expected)
    for warning, text in zip(warnings, expected):
        assert text in warning
    assert "hidden" not in run.stdout and "pw" not in run.stdout.replace("(set)", "")
    assert re.search(r"MOD_VASTREL_PASSWORD +\(set\)", run.stdout)
    assert re.search(r"MOD_VASTREL_ENABLED +0 +\(default\)", run.stdout)
    assert "ftp://u:***@h/up/" in run.stdout
    # Values show their control characters in octal: only the report's own line ends are raw.
    assert not re.search(r"[\x01-\x09\x0b-\x1f\x7f]", run.stdout), run.stdout
    assert "new\\012line\\033[31m" in run.stdout
    assert re.search(r"MOD_VASTREL_PARTIAL_SUFFIX +\.p\\033t\n", run.stdout)
    # Nothing changed, nothing logged, no tool started.
    assert state(world) == before
    assert run.all_lines == []
    assert all(world.calls(t) == [] for t in ("curl", "sed", "killall"))


@pytest.mark.parametrize("mode", ["curl", "sftp"])
def test_no_secret_shows_wherever_the_settings_put_it(world, mode):
    """Passwords where people put them: before a trailing comment, inside a
    URL, in a line the reading rules cut, and in the sftp split."""
    secrets = [f"Sekr1t-{mode}-{n}" for n in ("pw", "dl", "url", "dlurl", "again")]
    url = (f"sftp://bob:{secrets[2]}@files.example/upload" if mode == "sftp"
           else f'"ftp://bob:{secrets[2]}@files.example/up/"   # the server')
    world.settings(
        f"MOD_VASTREL_SCANFOLDER={world.scan}\n"
        f'MOD_VASTREL_PASSWORD="{secrets[0]}"   # the FTP password\n'
        f'MOD_VASTREL_DOWNLOAD_PASSWD="{secrets[1]}" # "quoted" comment\n'
        f"MOD_VASTREL_REMOTEURL={url}\n"
        "MOD_VASTREL_DOWNLOAD=1\n"
        f'MOD_VASTREL_DOWNLOAD_URL="ftp://carol:{secrets[3]}@h/down/"  # comment\n'
        f"mod_vastrel_password={secrets[4]}\n")
    run = check(world)
    for secret in secrets:
        assert secret not in run.stdout, run.stdout
    warned = [w for w in run.stdout.splitlines() if "holds a password" in w]
    assert len(warned) == 2, run.stdout
    assert "MOD_VASTREL_REMOTEURL" in warned[0] and "MOD_VASTREL_PASSWORD instead" in warned[0]
    assert "MOD_VASTREL_DOWNLOAD_PASSWD instead" in warned[1]
    if mode == "sftp":
        assert "host bob:***@files.example" in run.stdout


def counts(run):
    send = re.search(r"next upload would send (\d+) files, (\d+) bytes", run.stdout)
    remove = re.search(r"next remove would delete (\d+) files", run.stdout)
    return int(send.group(1)), int(send.group(2)), int(remove.group(1))


@pytest.mark.shim
@pytest.mark.parametrize("suffix", ["", ".part"])
@pytest.mark.parametrize("mode", ["curl", "curl-batch", "sftp"])
def test_the_plan_is_what_remove_and_upload_then_do(world, mode, suffix):
    world.timestamp(WATERMARK)
    # The long name's queue line fits, but not with the temporary name beside it.
    new = [world.file(n, n * 3, mtime=NEW) for n in ("a", "bb", "tab\tname", "S" * 120)]
    world.file("sent-before", mtime=OLD)
    world.file("aged", mtime=OLD - 5)
    world.file("L" * (256 - len(str(world.scan))), mtime=NEW)  # its path would be cut
    (world.scan / "sub").mkdir()
    if mode.startswith("curl"):
        # A batch run reports each transfer: one line for each of the three it gets.
        world.fake("curl", exit=[0], stdout=["0 \n0 \n0 \n" if mode == "curl-batch" else ""])
        url = "ftp://h/up/"
    else:
        world.fake("sftp", exit=[0])
        os.symlink(world.fakebin / "sftp", "/opt/vastrel/bin/sftp")
        os.symlink("/usr/bin/ssh", "/opt/vastrel/bin/ssh")
        SCRATCH.mkdir()
        (SCRATCH / "ssh_config").write_text("")
        url = "sftp://h/up"
    world.settings(REMOTEURL=url, TIMEUNIT=1, TIMECOUNT=1, CURL_BATCH=int(mode == "curl-batch"),
                   PARTIAL_SUFFIX=suffix)
    run = check(world, now=NOW)
    assert run.rc == 0, run.stdout
    send, size, remove = counts(run)
    assert "skipped: 1 entries whose path is longer than 255 characters" in run.stdout
    by_suffix = int(mode == "sftp" and suffix != "")
    assert ("1 are skipped only because of the suffix" in run.stdout) == bool(by_suffix)
    assert ("written as NAME.part and renamed" in run.stdout) == bool(suffix)
    removed = world.run("/opt/vastrel/bin/remove", now=NOW)
    assert len(removed.matching("were removed")) == remove == 2
    uploaded = world.run()
    sent = [m for _, m in uploaded.matching("was uploaded")]
    assert len(sent) == send
    assert size == sum(os.stat(f.parent / f.name).st_size for f in new
                       if any(str(f) in m for m in sent))
    # sftp and curl's batch leave a name with a control character out; curl tries it.
    assert send == (4 if mode == "curl" else 3) - by_suffix


LONG = "L" * 1100  # a password no credential line can hold
FAR = "ftp://h/" + "f" * 130  # one file whose list line is too long
DEEP = "ftp://h/" + "d" * 300 + "/"  # a folder whose every listed line is too long


def scratch_file(world):
    SCRATCH.write_text("in the way")


def lock_folder(world):
    (SCRATCH / "lock").mkdir(parents=True)


def listing(world):
    world.fake("curl", exit=[0], stdout=["a\n", ""])


# Each refusal a run makes before a transfer or fetch starts: the settings
# ({secret} stands where people put passwords), what to set up, and the
# run's own err line, which check must give as a problem. None: check's
# problem alone (the run goes on, and fails).
REFUSALS = [
    ("scratch not a folder", {}, scratch_file,
     "Cannot create scratch folder /var/vastrel(Not a directory)"),
    ("lock is a folder", {}, lock_folder, "Cannot open lock file /var/vastrel/lock(Is a directory)"),
    ("no scan folder", dict(SCANFOLDER=""), None, "Cannot open dir: "),
    ("unreadable", dict(SCANFOLDER="/nonexistent"), None, "Cannot open dir: /nonexistent"),
    ("suffix over http", dict(REMOTEURL="http://bob:{secret}@h/up/", PARTIAL_SUFFIX=".part"), None,
     "Remote URL http://bob:{secret}@h/up/ cannot rename a file after its transfer (ftp://, "
     "ftps:// and sftp:// can), nothing is sent while MOD_VASTREL_PARTIAL_SUFFIX is set"),
    ("option URL", dict(REMOTEURL="-oX"), None, 'Remote URL -oX starts with "-", refused'),
    ("option user", dict(USERNAME="-x"), None, 'User name -x starts with "-", refused'),
    ("long password", dict(PASSWORD=LONG), None,
     "Credential line is longer than 1023 characters, nothing is sent"),
    ("no sftp://", dict(REMOTEURL="ftp://bob:{secret}@sftp-host/"), None,
     "Remote URL ftp://bob:{secret}@sftp-host/ holds sftp but not sftp://, nothing is sent"),
    ("long sftp URL", dict(REMOTEURL="sftp://" + "h" * 128), None,
     f"Remote URL sftp://{'h' * 128} is longer than 127 characters after sftp://, nothing is sent"),
    ("sftp host option", dict(REMOTEURL="sftp://-oProxyCommand=x/d"), None,
     'Host -oProxyCommand=x starts with "-", refused'),
    ("sftp user option", dict(REMOTEURL="sftp://h/d", USERNAME="-oX"), None,
     'User name -oX starts with "-", refused'),
    ("long sftp command", dict(REMOTEURL="sftp://bob:{secret}@h/d", USERNAME="u" * 1000), None,
     "sftp command line for sftp://bob:{secret}@h/d is longer than 1023 characters, nothing is sent"),
    ("field in the host", dict(REMOTEURL="ftp://bob:{secret}@{{device}}.example/up/"), None,
     "Remote URL ftp://bob:{secret}@{{device}}.example/up/ holds a field before its path, nothing "
     "is sent"),
    ("name in a folder", dict(REMOTEURL="sftp://h/up/{{name}}/x/"), None,
     "Remote URL sftp://h/up/{{name}}/x/ holds {{name}} before its last segment, nothing is sent"),
    ("device with a slash", dict(REMOTEURL="ftp://h/up/{{device}}/", DEVICE="a/b"), None,
     'Device name "a/b" cannot be a folder name, nothing is sent'),
    ("device of 65", dict(REMOTEURL="sftp://h/up/{{device}}/", DEVICE="d" * 65), None,
     f'Device name "{"d" * 65}" cannot be a folder name, nothing is sent'),
    ("download without folder", dict(SCANFOLDER="", DOWNLOAD=1, DOWNLOAD_URL="ftp://h/d/x"), None,
     "Scan folder is not set, nothing is downloaded"),
    ("download URL option", dict(DOWNLOAD=1, DOWNLOAD_URL="-Kfile"), None,
     'Download URL -Kfile starts with "-", refused'),
    ("download user option", dict(DOWNLOAD=1, DOWNLOAD_URL="ftp://h/d/", DOWNLOAD_USER="-oops"),
     None, 'Download user name -oops starts with "-", refused'),
    ("long download password", dict(DOWNLOAD=1, DOWNLOAD_URL="ftp://h/d/", DOWNLOAD_PASSWD=LONG),
     None, "Download credential line is longer than 127 characters, nothing is downloaded"),
    ("long file URL", dict(DOWNLOAD=1, DOWNLOAD_URL=FAR), None,
     f"Download list line {FAR[:127]}... is longer than 127 characters, not fetched"),
    ("long folder URL", dict(DOWNLOAD=1, DOWNLOAD_URL=DEEP), listing,
     f"Download list line {DEEP[:127]}... is longer than 127 characters, not fetched"),
    ("long listing", dict(DOWNLOAD=1, DOWNLOAD_URL="ftp://h/" + "d" * 1000 + "/"), None,
     f"Command line for listing ftp://h/{'d' * 1000}/ is longer than 1023 characters, not run"),
    ("long metrics folder", dict(METRICS_DIR="/" + "m" * 4100), None,
     f"Metrics folder /{'m' * 4100} is too long, no metrics written"),
    ("floor above 99", dict(KEEP_FREE=100), None,  # a remove run's
     "MOD_VASTREL_KEEP_FREE=100 is above 99: the free-space rule is not applied"),
    ("empty URL", dict(REMOTEURL=""), None, None),
    ("no curl", {}, None, None),
    ("no sftp client", dict(REMOTEURL="sftp://h/d"), None, None),
]
CHECK_ONLY = {"empty URL": "MOD_VASTREL_REMOTEURL is empty: every file fails",
              "no curl": "missing tool: curl",
              "no sftp client": "missing tool: /opt/vastrel/bin/sftp"}


@pytest.mark.parametrize("case, settings, setup, line", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_check_gives_every_refusal_of_the_run_as_its_problem(world, case, settings, setup, line):
    secret = "Sekr1t-" + re.sub(r"\W", "-", case)
    values = dict(SCANFOLDER=str(world.scan), REMOTEURL="ftp://h/up/",
                  PASSWORD=f'"{secret}"   # the server\'s', DOWNLOAD_PASSWD=f'"{secret}" # too')
    values.update({k: str(v).format(secret=secret) for k, v in settings.items()})
    world.settings("".join(f"MOD_VASTREL_{k}={v}\n" for k, v in values.items()))
    world.timestamp(WATERMARK)
    world.file("f", mtime=NEW)
    world.fake("curl", exit=[0])
    if setup:
        setup(world)
    env = {"PATH": str(world.fakebin)} if case == "no curl" else None
    if case == "no curl":
        os.unlink(world.fakebin / "curl")
    checked = check(world, env=env)
    problems = [p.split("problem: ", 1)[1] for p in checked.stdout.splitlines() if "problem:" in p]
    assert checked.rc == 1 and checked.all_lines == []
    hidden = [secret, LONG] if LONG in values.values() else [secret]
    assert not [s for s in hidden if s in checked.stdout], checked.stdout
    if line is None:
        assert CHECK_ONLY[case] in problems, checked.stdout
        return
    line = line.format(secret=secret)
    run = world.run("/opt/vastrel/bin/remove" if "floor" in case else "/opt/vastrel/bin/upload")
    assert (ERR, line) in run.log, run.log
    assert line.replace(f":{secret}@", ":***@") in problems, checked.stdout


def test_a_clean_configuration_has_no_problem_and_the_run_sends(world, ftp):
    world.timestamp(WATERMARK)
    f = world.file("f", mtime=NEW)
    world.settings(REMOTEURL=ftp.url("up/"), USERNAME=ftp.USER, PASSWORD=ftp.PASSWORD)
    checked = check(world)
    assert checked.rc == 0 and "problem:" not in checked.stdout
    assert "Nothing stands in the way of a run." in checked.stdout
    run = world.run()
    assert run.has(NOTICE, f"File {f} was uploaded") and ftp.files() == {"f": b"data"}


@pytest.mark.parametrize("password", ["p", "opt", "root"])
def test_a_short_password_leaves_the_report_readable(world, password):
    world.settings(f"MOD_VASTREL_SCANFOLDER={world.scan}\n"
                   f"MOD_VASTREL_PASSWORD={password}\n"
                   f"MOD_VASTREL_REMOTEURL=sftp://bob:{password}@files.example/upload\n")
    run = check(world)
    lines = run.stdout.splitlines()
    assert "Settings file /opt/vastrel/etc/settings: read" in lines
    assert f"Scan folder {world.scan}: readable" in lines
    assert "  remote URL sftp://bob:***@files.example/upload" in lines
    assert "  problem: missing tool: /opt/vastrel/bin/sftp" in lines
    assert re.search(r"MOD_VASTREL_PASSWORD +\(set\)", run.stdout)


def test_every_key_check_reads_is_documented_with_its_default(world):
    top = Path(__file__).resolve().parents[2]
    readme, example = (top / "README.md").read_text(), (top / "dist/settings.example").read_text()
    keys = re.findall(r"^  (MOD_VASTREL_\w+) ", check(world).stdout, re.M)
    assert len(keys) >= 30
    for key in keys:
        row = re.search(rf"^\| {key} \|[^|]+\|[^|]+\|([^|]+)\|", readme, re.M)
        assert row and row.group(1).strip(), key  # the table gives its default
        assert re.search(rf"^{key}=.*$", example, re.M), key
        assert re.search(rf"^# .*Default[^\n]*\n{key}=", example, re.M), key


def test_the_program_under_its_own_name_tells_its_usage(world):
    for args in ([], ["--help"], ["check", "more"]):
        run = world.run(CHECK, args=args)
        assert run.rc == 0
        assert run.log == [(NOTICE, "started"), (NOTICE, "unknown operation"), (NOTICE, "exited")]
        assert "usage: vastrel check" in run.stderr and "upload" in run.stderr
        assert run.stdout == ""
