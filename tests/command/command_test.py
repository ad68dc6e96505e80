"""The command brackenfen-sync as a terminal, a pipe and a script see it, against a served tree."""

import contextlib
import fcntl
import functools
import io
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time
from types import SimpleNamespace

import pytest
from rich.console import Console

# A run in the background of a shell ignores Ctrl-C, and so would every process that the tests start.
signal.signal(signal.SIGINT, signal.default_int_handler)

TOKEN = "canary-71c0ffee"
FEATURE = "features/liquid_500/signal_is/momentum__close__w005__z0.arrow"
COMMAND = [sys.executable, "-m", "brackenfen.sync_command"]


@pytest.fixture(scope="session")
def site(tool, tool_path, tmp_path_factory):
    """A served tree of era 1, its folder, and a directory that was synced from it."""
    folder = tmp_path_factory.mktemp("site")
    tool("sample", folder / "eras", "--source", "--files", 24, "--bytes", "200kB", "--eras", 2, "--universes", "liquid_500")
    tool("publish", folder / "eras" / "era-1", folder / "tree", "--era", 1, "--version", 1)
    with contextlib.ExitStack() as stack:

        def serve(tree, *switches):
            process = subprocess.Popen([tool_path, "serve", tree, "--token", TOKEN, *switches], stdout=subprocess.PIPE, text=True)
            stack.callback(process.wait)
            stack.callback(process.kill)
            stack.callback(process.stdout.close)
            return process.stdout.readline().rsplit(" at ", 1)[1].strip()

        tree, synced = folder / "tree", folder / "synced"
        found = SimpleNamespace(folder=folder, tree=tree, serve=serve, url=serve(tree), synced=synced, tool=tool)
        assert run(found, "sync", "--create", directory=found.synced).returncode == 0
        yield found


@pytest.fixture
def directory(site, tmp_path):
    return pathlib.Path(shutil.copytree(site.synced, tmp_path / "data"))


def environment(site, directory=None, **changes):
    given = {"BRACKENFEN_SERVER": site.url, "BRACKENFEN_TOKEN": TOKEN, "XDG_CONFIG_HOME": "/nowhere", "TERM": "xterm"}
    if directory is not None:
        given["BRACKENFEN_DIRECTORY"] = str(directory)
    return {name: value for name, value in (os.environ | given | changes).items() if value is not None}


def run(site, *arguments, directory=None, **changes):
    given = environment(site, directory, **changes)
    return subprocess.run([*COMMAND, *map(str, arguments)], env=given, capture_output=True, text=True, timeout=60)


def damage(directory):
    (directory / FEATURE).write_bytes(b"x")


def huge(site, tmp_path):
    """The address of the same tree whose manifest asks for more than any disk has."""
    tree = shutil.copytree(site.tree, tmp_path / "huge", symlinks=True)
    manifest = json.loads((tree / "data/manifest.json").read_bytes()) | {"version": 2}
    manifest["files"][FEATURE] |= {"size_bytes": 10**17, "sha256": "0" * 64, "mandatory": True}
    (tree / "data/manifest.json").write_text(json.dumps(manifest))
    (tree / "data/manifest-version.json").write_text(json.dumps({"version": 2, "era_number": 1}))
    return site.serve(tree)


def next_era(site, tmp_path):
    tree = shutil.copytree(site.tree, tmp_path / "next", symlinks=True)
    site.tool("publish", site.folder / "eras" / "era-2", tree, "--era", 2, "--version", 2)
    return site.serve(tree)


@pytest.mark.parametrize(("arguments", "changes", "code", "keys"), [
    (["sync"], {}, 0, {"era_number", "version", "files", "bytes", "bytes_downloaded", "seconds"}),
    (["status"], {"BRACKENFEN_SERVER": None}, 0, {"era_number", "kinds", "holder", "wait", "rotation", "leftovers", "damage"}),
    (["why"], {}, 0, {"holder", "wait", "server", "in_transition"}),
    (["why"], {"BRACKENFEN_TOKEN_FILE": "/nowhere/token"}, 0, {"holder", "server"}),
    (["verify"], {"BRACKENFEN_SERVER": None}, 0, {"valid", "corrupted_files", "missing_files"}),
    (["repair"], {}, 0, {"repaired"}),
    (["repair", FEATURE], {}, 0, {"repaired", "bytes_downloaded"}),
    (["plan"], {}, 0, {"fetch", "fetch_bytes", "keep", "remove", "free_bytes", "fits"}),
    (["rotation"], {"BRACKENFEN_SERVER": None}, 0, {"generation", "next_rotation_at", "skipped_relative_paths"}),
    (["features", "momentum__close__w005__z0"], {}, 0, {"features"}),
    (["features", "momentum__close__w005__z0", "nonsense"], {}, 1, {"unknown"}),
    (["era"], {}, 0, {"local_era_number", "server", "differ"}),
    (["clean"], {"BRACKENFEN_SERVER": None}, 0, {"found", "removed"}),
    (["doctor"], {}, 0, {"faults", "findings"}),
    (["sync"], {"BRACKENFEN_DIRECTORY": "/nowhere/at/all"}, 2, {"error"}),
    (["sync"], {"BRACKENFEN_SERVER": None}, 2, {"error"}),
    (["sync"], {"BRACKENFEN_SERVER": f"https://user:{TOKEN}@example.com"}, 2, {"error"}),
    (["repair", "nonsense"], {}, 2, {"error"}),
    (["verify", "--nonsense"], {}, 2, {"error"}),
    (["verify", "--directory", ""], {}, 2, {"error"}),
    (["verify"], {"BRACKENFEN_CONFIG": "/dev/zero"}, 2, {"error"}),
    (["sync", "--wait", "0.2"], {"BRACKENFEN_SERVER": "http://127.0.0.1:9"}, 4, {"error"}),
    (["plan", "--wait", "0.2"], {"BRACKENFEN_SERVER": "http://127.0.0.1:9"}, 4, {"error"}),
    (["sync"], {"BRACKENFEN_TOKEN": "wrong"}, 5, {"error"}),
    (["sync"], {"BRACKENFEN_TOKEN_FILE": "/nowhere/token"}, 5, {"error"}),
    (["sync"], {"BRACKENFEN_TOKEN_FILE": "/dev/zero"}, 5, {"error"}),
    (["era"], {"BRACKENFEN_TOKEN": None, "BRACKENFEN_TOKEN_COMMAND": f"sh -c 'echo {TOKEN}; exit 3'"}, 5, {"error"}),
])  # fmt: skip
def test_exit_codes_and_documents(site, directory, arguments, changes, code, keys):
    done = run(site, *arguments, "--json", directory=directory, **changes)
    assert done.returncode == code, done.stdout + done.stderr
    assert not (directory / "sync-progress.json").exists() or arguments[0] == "sync"
    document = json.loads(done.stdout)
    assert (document["exit_code"], document["ok"], document["command"]) == (code, code == 0, arguments[0]) and keys <= set(document)
    plain = run(site, *arguments, directory=directory, **changes)
    assert plain.returncode == code and (plain.stdout or plain.stderr)
    assert not document.get("error") or plain.stderr.count(document["error"]["message"].removesuffix(".")) == 1, plain.stderr
    assert "SyncBackoffCancelled" not in plain.stderr
    for text in (done.stdout, done.stderr, plain.stdout, plain.stderr):
        assert "\x1b" not in text and TOKEN not in text and "Traceback" not in text


def test_what_is_damaged_too_large_or_of_another_era_has_a_code_of_its_own(site, directory, tmp_path):
    damage(directory)
    assert json.loads(run(site, "verify", "--json", directory=directory).stdout)["corrupted_files"] == [FEATURE]
    assert [run(site, "verify", directory=directory).returncode, run(site, "repair", directory=directory).returncode] == [3, 0]
    too_large = {"BRACKENFEN_SERVER": huge(site, tmp_path)}
    assert [run(site, command, directory=tmp_path, **too_large).returncode for command in ("plan", "sync")] == [6, 6]
    another = {"BRACKENFEN_SERVER": next_era(site, tmp_path)}
    assert run(site, "era", directory=directory, **another).returncode == 7
    assert json.loads(run(site, "plan", "--json", directory=directory, **another).stdout)["is_transition"] is True
    document = json.loads(run(site, "sync", "--json", directory=directory, **another).stdout)
    assert (document["transition_from"], document["era_number"]) == (1, 2)
    assert run(site, "era", directory=directory, **another).returncode == 0
    for name, content in (("manifest.json", b"\xef\xbb\xbf{}"), ("feature-rotation-state.json", b"")):
        (directory / name).write_bytes(content)
    assert run(site, "clean", "--yes", directory=directory).stderr.startswith("warning: Failed to load manifest")
    for command in (["status"], ["verify"], ["repair"], ["features", "close"], ["era"]):
        assert run(site, *command, directory=directory).returncode == 3, command


@pytest.mark.parametrize(("arguments", "token", "streams", "code", "said"), [
    ("sync", TOKEN, ">&- 2>&-", 0, ""),
    ("sync --json", "wrong", ">&-", 5, "error: Authentication failed"),
    ("sync", "wrong", "2>/dev/full", 5, ""),
    ("status", TOKEN, ">/dev/full", 1, "error: standard output cannot be written: No space left on device\n"),
    ("watch --json", TOKEN, ">/dev/full", 1, "watching"),
    ("verify --events /dev/full", TOKEN, "", 0, "warning: events were lost"),
    ("status --json", TOKEN, ">/dev/full", 1, "error: standard output cannot be written: No space left on device\n"),
])  # fmt: skip
def test_streams_that_take_nothing_change_no_result(site, directory, arguments, token, streams, code, said):
    words = ["sh", "-c", f"{sys.executable} -m brackenfen.sync_command {arguments} {streams}"]
    given = environment(site, directory, BRACKENFEN_TOKEN=token)
    done = subprocess.run(words, env=given, capture_output=True, text=True, timeout=60)
    assert done.returncode == code and done.stderr.startswith(said) and bool(said) == bool(done.stderr), done.stderr


HOLDER = f"import fcntl, os, sys; fcntl.flock(os.open(sys.argv[1], os.O_RDONLY), fcntl.LOCK_EX); print('holds', flush=True); os.kill(os.getpid(), {signal.SIGSTOP:d})"


def hold_and_stop(directory, request):
    process = subprocess.Popen([sys.executable, "-c", HOLDER, directory], stdout=subprocess.PIPE, text=True)
    request.addfinalizer(lambda: (process.kill(), process.wait(), process.stdout.close()))
    assert process.stdout.readline() == "holds\n"
    while pathlib.Path(f"/proc/{process.pid}/stat").read_text().rpartition(")")[2].split()[0] != "T":
        time.sleep(0.01)


def written(name, content=b""):
    def plant(directory, **_):
        (directory / name).parent.mkdir(exist_ok=True)
        (directory / name).write_bytes(content)

    return plant


def broken_module(tmp_path, **_):
    (tmp_path / "brackenfen").mkdir()
    (tmp_path / "brackenfen" / "auth.py").write_text("import nonsense")
    return {"PYTHONPATH": f"{os.environ['PYTHONPATH']}:{tmp_path}"}


def faulty(fault):
    return lambda site, **_: {"BRACKENFEN_SERVER": site.serve(site.tree, "--fault", fault)}


def given(**changes):
    return lambda **_: changes


FAULTS = {
    "no directory": (given(BRACKENFEN_DIRECTORY=None), "directory", "none is set", "--directory"),
    "directory missing": (given(BRACKENFEN_DIRECTORY="/nowhere"), "directory", "does not exist", "mkdir"),
    "directory is a file": (given(BRACKENFEN_DIRECTORY=__file__), "directory", "is no directory", "name the directory"),
    "lock file is a folder": (lambda directory, **_: (directory / ".sync_flock").mkdir(), "locks", "no regular file", "rm -r"),
    "holder is stopped": (lambda directory, request, **_: hold_and_stop(directory, request), "locks", "is stopped", "kill -CONT"),
    "manifest empty": (written("manifest.json"), "state files", "power failure", "sync"),
    "manifest with a lone surrogate": (written("manifest.json", rb'{"version": "\ud800"}'), "state files", "Lone surrogate", "sync"),
    "rotation state empty": (written("feature-rotation-state.json"), "state files", "power failure", "clean resets"),
    "rotation settings": (written("feature-rotation-settings.json", b'{"seed": 1}'), "state files", "seed", "rotation.md"),
    "hash cache": (written(".sync_hash_cache.json", b"{"), "state files", "counts as empty", "rm"),
    "consumer count": (written(".consumer_count", b"many"), "state files", "consumer count", "rm"),
    "seed missing": (lambda directory, **_: (directory / "shuffle_seed.enc").unlink(), "state files", "shuffle_seed.enc", "sync"),
    "catalogue": (written("functions.json", b"{}"), "state files", "vocabulary", "sync"),
    "data file": (lambda directory, **_: damage(directory), "data files", FEATURE, "repair"),
    "transition killed": (written(".transition_lock", b"1"), "leftovers", "killed", "clean"),
    "staged era": (written(".transition_era9.tmp/a", b"1"), "leftovers", ".transition_era9.tmp", "clean"),
    "partial download": (written("features/a.arrow.tmp", b"1"), "leftovers", "interrupted", "next pass"),
    "old era": (written("era_0/a", b"1"), "leftovers", "era_0", "clean"),
    "clock": (lambda directory, **_: os.utime(directory / "manifest.json", (2e9, 2e9)), "clock", "went back", "clock"),
    "server down": (given(BRACKENFEN_SERVER="http://127.0.0.1:9"), "server", "ConnectionRefusedError", "server up"),
    "no such name": (given(BRACKENFEN_SERVER="https://nowhere.invalid"), "name look-up", "does not resolve", "resolv.conf"),
    "plain http": (given(BRACKENFEN_SERVER="http://203.0.113.1"), "server", "https", "--server"),
    "maintenance": (faulty("*:status=503,error-code=MAINTENANCE"), "server", "HTTP 503", "retry_later"),
    "another server": (faulty("*:status=404"), "server", "has no", "address"),
    "login page": (faulty("*:wrong-bytes"), "server", "no JSON", "login page"),
    "no TLS there": (lambda site, **_: {"BRACKENFEN_SERVER": site.url.replace("http:", "https:")}, "server", "SSLError", "TLS"),
    "no authorities": (lambda site, **_: {"BRACKENFEN_SERVER": site.url.replace("http:", "https:"), "SSL_CERT_FILE": "/nowhere"}, "server", "TrustStoreError", "SSL_CERT_FILE"),
    "no token": (given(BRACKENFEN_TOKEN=None), "token", "none is given", "--token-file"),
    "wrong token": (given(BRACKENFEN_TOKEN="wrong"), "token", "refuses", "renew"),
    "token file empty": (given(BRACKENFEN_TOKEN_FILE="/dev/null"), "token", "is empty", "--token-file"),
    "disk": (lambda site, tmp_path, **_: {"BRACKENFEN_SERVER": huge(site, tmp_path)}, "disk", "may be used", "make room"),
    "another era": (lambda site, tmp_path, **_: {"BRACKENFEN_SERVER": next_era(site, tmp_path)}, "era", "server in era 2", "sync"),
    "setting": (given(BRACKENFEN_SYNC_MAX_CONCURRENCY="many"), "settings", "MAX_CONCURRENCY", "docs/settings.md"),
    "host module": (broken_module, "libraries", "brackenfen.auth", "mend"),
}  # fmt: skip


@pytest.mark.parametrize(("plant", "check", "what", "do"), FAULTS.values(), ids=FAULTS)
def test_doctor_names_a_planted_fault_and_what_to_do(site, directory, tmp_path, request, plant, check, what, do):
    changes = plant(site=site, directory=directory, tmp_path=tmp_path, request=request)
    done = run(site, "doctor", "--json", directory=directory, **(changes if isinstance(changes, dict) else {}))
    findings = json.loads(done.stdout)["findings"]
    named = [found for found in findings if found["check"] == check and what in found["what"] and do in found["do"]]
    assert any(found["level"] != "fine" for found in named), findings
    assert not any("this check failed" in found["what"] for found in findings) and TOKEN not in done.stdout + done.stderr
    assert done.returncode == (1 if any(found["level"] == "fault" for found in findings) else 0)


def test_who_holds_the_directory_is_told_and_nothing_is_cleaned_meanwhile(site, directory):
    written("era_0/a", b"1")(directory)
    descriptor = os.open(directory, os.O_RDONLY)
    fcntl.flock(descriptor, fcntl.LOCK_EX)
    assert json.loads(run(site, "why", "--json", directory=directory).stdout)["holder"]["pid"] == os.getpid()
    refused = run(site, "clean", "--yes", directory=directory)
    assert refused.returncode == 1 and str(os.getpid()) in refused.stderr
    os.close(descriptor)
    before = {path for path in directory.rglob("*")}
    assert json.loads(run(site, "clean", "--json", directory=directory).stdout)["removed"] == []
    assert json.loads(run(site, "clean", "--yes", "--json", directory=directory).stdout)["removed"] == ["era_0"]
    assert before - set(directory.rglob("*")) == {directory / "era_0", directory / "era_0" / "a"}


@pytest.mark.parametrize(("arguments", "end", "code", "last"), [
    (["sync"], signal.SIGINT, 130, "interrupted"),
    (["era", "--json"], signal.SIGINT, 130, "interrupted"),
    (["watch", "--json", "--events", "events"], signal.SIGINT, 130, "interrupted"),
    (["watch"], signal.SIGTERM, 0, "stopped"),
    (["watch"], signal.SIGHUP, 130, "interrupted"),
])  # fmt: skip
def test_an_interrupt_ends_cleanly_in_one_line(site, directory, tmp_path, arguments, end, code, last):
    changes = {"BRACKENFEN_SERVER": "http://127.0.0.1:9"} if arguments[0] != "watch" else {}
    if end == signal.SIGTERM:
        changes = {"BRACKENFEN_TOKEN": None, "BRACKENFEN_TOKEN_COMMAND": "sleep 300"}
    given, pipes = environment(site, directory, **changes), {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE}
    heard = functools.partial(signal.signal, signal.SIGHUP, signal.SIG_DFL)  # also where the tests run under nohup
    process = subprocess.Popen([*COMMAND, *arguments], env=given, cwd=tmp_path, text=True, preexec_fn=heard, **pipes)
    assert "watching" in (said := process.stderr.readline()) or "not available" in said, said
    process.send_signal(end)
    out, err = process.communicate(timeout=20)
    assert process.returncode == code and err.splitlines()[-1].startswith(last) and "Traceback" not in err, err
    assert all(err.splitlines()), "no line is empty"
    if "--events" in arguments:
        events = [json.loads(line) for line in (tmp_path / "events").read_text().splitlines()]
        assert [events[0]["event_type"], events[-1]["event_type"]] == ["watch_started", "watch_ended"]
        assert all("time" in event for event in events)
        assert [json.loads(line)["event_type"] for line in out.splitlines()][:2] == ["watch_started", "watch_ended"]


def test_the_token_comes_from_the_first_place_that_names_one(site, directory, tmp_path):
    (tmp_path / "token").write_text(TOKEN + "\n")
    settings = tmp_path / "settings.toml"
    settings.write_text(f'directory = "data"\nserver = "{site.url}"\ntoken_command = ["cat", "{tmp_path}/token"]\n')
    bare = {"BRACKENFEN_SERVER": None, "BRACKENFEN_TOKEN": None}
    assert run(site, "plan", "-c", settings, **bare).returncode == 0
    assert run(site, "plan", "-c", settings, **bare | {"BRACKENFEN_TOKEN": "wrong"}).returncode == 5
    assert run(site, "plan", "-c", settings, "--token-file", tmp_path / "token", **bare | {"BRACKENFEN_TOKEN": "wrong"}).returncode == 0
    for line in (f'token = "{TOKEN}"', 'tokens = "x"', "server = 1", "poll_interval_seconds = 0"):
        settings.write_text(line)
        refused = run(site, "plan", "-c", settings, directory=directory, **bare)
        assert refused.returncode == 2 and TOKEN not in refused.stderr, line


NO_CLICK = "raise ModuleNotFoundError(\"No module named 'click'\", name='click')"
TO_INSTALL = "brackenfen-sync needs the package click: pip install 'brackenfen-sync[cli]'\n"
SIGNAL = "import os, signal\nclass Last:\n    def __del__(self): os.kill(os.getpid(), signal.SIGTERM)\nLast()\nraise SystemExit(9)"


@pytest.mark.parametrize(("imported", "code", "said"), [(NO_CLICK, 2, TO_INSTALL), (SIGNAL, 130, "interrupted\n")])
def test_an_import_that_fails_or_is_interrupted_is_told(site, tmp_path, imported, code, said):
    (tmp_path / "click.py").write_text(imported)
    done = run(site, "status", PYTHONPATH=f"{tmp_path}:{os.environ['PYTHONPATH']}")
    assert (done.returncode, done.stderr) == (code, said)


def test_bars_fit_the_terminal_and_show_no_escapes_of_a_server():
    from brackenfen import sync
    from brackenfen.sync_command.progress import amounts, drawing

    files = tuple(sync.FileInFlight(f"features/\x1b[31m{'long' * 30}{i}", 5, 10) for i in range(40))
    wait = sync.Wait("/data/\x1b]0;x\x07", 3, "http_503", 90.0, 104.0)
    progress = sync.Progress("sync", "downloading", 3, 7, 5 * 10**6, 10**7, 10**6, files, 90.0, wait)
    text = io.StringIO()
    Console(file=text, force_terminal=True, color_system=None, width=80, height=24).print(drawing(progress, 80, 24, 100.0))
    lines = text.getvalue().splitlines()
    assert len(lines) <= 24 and max(map(len, lines)) <= 80 and "\x1b[31m" not in text.getvalue() and "\x07" not in text.getvalue()
    assert amounts(progress) == "3 of 7 files, 5.0 MB of 10.0 MB, 1.0 MB/s, 5.0 s left"
    assert "HTTP 503, attempt 3, next try in" in text.getvalue()
