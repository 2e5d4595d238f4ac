"""`vastrel check`: the settings as read, warnings, and a plan that the
following real runs carry out, with nothing done meanwhile."""
import os
import re

import pytest

from harness import NOTICE, SCRATCH, TIMESTAMP

CHECK = "/opt/vastrel/bin/vastrel"
WATERMARK = 1_700_000_000
NEW, OLD = WATERMARK + 100, WATERMARK - 100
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
        "MOD_VASTREL_USERNAME=ab\"cd\n")       # cut at the inner quote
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
    ]
    assert len(warnings) == len(expected)
    for warning, text in zip(warnings, expected):
        assert text in warning
    assert "hidden" not in run.stdout and "pw" not in run.stdout.replace("(set)", "")
    assert re.search(r"MOD_VASTREL_PASSWORD +\(set\)", run.stdout)
    assert re.search(r"MOD_VASTREL_ENABLED +0 +\(default\)", run.stdout)
    assert "ftp://u:***@h/up/" in run.stdout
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
    new = [world.file(n, n * 3, mtime=NEW) for n in ("a", "bb", "tab\tname", "S" * 100)]
    world.file("sent-before", mtime=OLD)
    world.file("aged", mtime=NOW - 2 * 3600)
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


@pytest.mark.parametrize("case, settings, message", [
    ("no scan folder", dict(SCANFOLDER=""), "MOD_VASTREL_SCANFOLDER is not set"),
    ("unreadable", dict(SCANFOLDER="/nonexistent"), "the scan folder cannot be read"),
    ("empty URL", dict(), "MOD_VASTREL_REMOTEURL is empty"),
    ("option URL", dict(REMOTEURL="-oX"), "the remote URL would be read as an option"),
    ("no curl", dict(REMOTEURL="ftp://h/"), "missing tool: curl"),
    ("no sftp://", dict(REMOTEURL="ftp://sftp-host/"), "holds sftp but not sftp://"),
    ("no client", dict(REMOTEURL="sftp://h/d"), "missing tool: /opt/vastrel/bin/sftp"),
    ("suffix over http", dict(REMOTEURL="http://h/up/", PARTIAL_SUFFIX=".part"),
     "only ftp://, ftps:// and sftp:// URLs can rename"),
])
def test_each_blocking_problem_gives_exit_status_1(world, case, settings, message):
    world.settings(**settings)
    env = {"PATH": str(world.fakebin)} if case == "no curl" else None
    run = check(world, env=env)
    problems = [line for line in run.stdout.splitlines() if "problem:" in line]
    assert run.rc == 1
    assert any(message in p for p in problems), run.stdout
    assert run.all_lines == []


def test_the_program_under_its_own_name_tells_its_usage(world):
    for args in ([], ["--help"], ["check", "more"]):
        run = world.run(CHECK, args=args)
        assert run.rc == 0
        assert run.log == [(NOTICE, "started"), (NOTICE, "unknown operation"), (NOTICE, "exited")]
        assert "usage: vastrel check" in run.stderr and "upload" in run.stderr
        assert run.stdout == ""
