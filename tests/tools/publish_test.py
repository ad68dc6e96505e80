"""`publish`: from a folder of artifacts to a tree, again and again, under the eyes of readers."""

import fcntl
import functools
import itertools
import json
import os
import pty
import re
import resource
import shutil
import signal
import struct
import subprocess
import termios
import threading

import pytest

from tree_files import assert_complete, manifest_of, write_files


def vocabulary(universe, era=4):
    return {"era_number": era, "named_universe": universe, "features": {}, "metadata": {"named_universe": universe}}


ARTIFACTS = {
    "features/u/signal_is/a__b__c__d.arrow": b"feature",
    "features/signal_is/plain.arrow": b"unscoped",
    "found_signals/p/e/signal_is/pnl.arrow": b"found",
    "found_strategies/p/e/strategy_is/pnl.arrow": b"",
    "useful_signals/p/e/signal_os/pnl.arrow": b"os",
    "useful_signals/p/e/strategy_is/pnl.arrow": b"is",
    "named_universes/u/vocabulary.json": vocabulary("u"),
    "functions.json": {"era_number": 4},
    "signals_index.json": {"era_number": 4, "found_signals": {"e": {"files": ["found_signals/p/e/signal_is/pnl.arrow"]}}},
    "modules/vault-linux_aarch64.so": b"ELF",
}


@pytest.fixture
def source(tmp_path):
    return write_files(tmp_path / "artifacts", ARTIFACTS)


@pytest.fixture
def tree(tool, source, tmp_path):
    """Version 1 of era 4."""
    tool("publish", source, tmp_path / "tree", "--era", 4, "--version", 1)
    return tmp_path / "tree"


def test_manifest_describes_every_artifact(tool, source, tmp_path):
    write_files(source, {"shuffle_seed.enc": b"s" * 60, ".sync_hash_cache.json": {}, "manifest.json": {}, "x.tmp": b""})
    write_files(source, {".\x1b[2J\n\x9b": b""})
    said = tool("publish", source, tmp_path / "tree", "--era", 4, "--version", 9, "--base-url", "https://cdn.example.com/4")
    assert ".\\x1b[2J\\x0a\\x9b" in said  # not for the terminal to obey
    manifest = assert_complete(tmp_path / "tree")
    assert (manifest["era_number"], manifest["version"], manifest["base_url"]) == (4, 9, "https://cdn.example.com/4")
    assert (manifest["signals_index"], manifest["functions"]) == ("signals_index.json", "functions.json")
    assert len({entry["kind"] for entry in manifest["files"].values()}) == 9 and len(manifest["files"]) == len(ARTIFACTS)
    assert manifest["files"]["modules/vault-linux_aarch64.so"]["platform"] == "linux_aarch64"
    assert (tmp_path / "tree/data/shuffle").read_bytes() == b"s" * 60


@pytest.mark.parametrize("switches", [[], ["--link"]], ids=["copies", "links"])
def test_next_version_places_what_changed_and_drops_what_left(tool, source, tmp_path, switches):
    tree = tmp_path / "tree"
    tool("publish", source, tree, "--era", 4, "--version", 1, *switches)
    kept = tree / "data/files/functions.json"
    before = kept.stat().st_ino
    documents = [tree / path for path in ("data/manifest.json", "data/manifest-version.json", "era/current.json", "data/shuffle")]
    dates = [int(document.stat().st_mtime) for document in documents]
    (tree / ".publishing").mkdir()  # as a publication that died leaves it
    (tree / ".publishing" / "0").write_bytes(b"half")
    changed = source / "features/u/signal_is/a__b__c__d.arrow"
    changed.unlink()
    changed.write_bytes(b"FEATURE")  # of the same size
    (source / "features/signal_is/plain.arrow").unlink()
    write_files(source, {"found_signals/p/f/signal_is/pnl.arrow": b"new"})

    said = tool("publish", source, tree, "--era", 4, "--version", 2, *switches)

    assert "(2 placed, 8 kept, 1 dropped, 0 left out)" in said
    assert "since era 4 version 1:\n  1 new (3 B): found_signals/p/f/signal_is/pnl.arrow\n  1 changed (7 B): features/u/" in said
    assert "\n  1 removed: features/signal_is/plain.arrow\n" in said
    assert_complete(tree)
    assert (tree / "data/files/features/u/signal_is/a__b__c__d.arrow").read_bytes() == b"FEATURE"
    assert kept.stat().st_ino == before
    # to a server that makes validators of size and second, each is another document
    assert all(int(document.stat().st_mtime) > date for document, date in zip(documents, dates, strict=True))
    assert not (tree / "data/files/features/signal_is").exists()


def test_readers_never_meet_a_manifest_without_its_files(tool, source, tree):
    faults, done, looks = [], threading.Event(), itertools.count()

    def read():
        while not done.is_set():
            manifest = manifest_of(tree)
            missing = [path for path in manifest["files"] if not (tree / "data/files" / path).exists()]
            if missing and manifest_of(tree)["version"] == manifest["version"]:
                faults.append((manifest["version"], missing))
            version = json.loads((tree / "data/manifest-version.json").read_bytes())["version"]
            if manifest_of(tree)["version"] < version:
                faults.append(f"version {version} announced before its manifest")
            next(looks)

    reader = threading.Thread(target=read)
    reader.start()
    try:
        for version in range(2, 22):
            (source / f"features/u/signal_is/v{version - 1}.arrow").unlink(missing_ok=True)
            write_files(source, {f"features/u/signal_is/v{version}.arrow": b"x" * version})
            tool("publish", source, tree, "--era", 4, "--version", version)
    finally:
        done.set()
        reader.join()
    assert faults == [] and next(looks) > 20
    assert_complete(tree)


def outside_link(source):
    (source.parent / "secret").write_bytes(b"s")
    (source / "features/leak.arrow").symlink_to(source.parent / "secret")


REFUSALS = {
    "link out of the folder": (outside_link, "leads out of"),
    "pipe": (lambda source: os.mkfifo(source / "pipe"), "neither a file nor a folder"),
    "blank in a name": (lambda source: write_files(source, {"a b": b""}), "'a b' cannot be published: it holds a blank"),
    "catalogue of another era": (lambda source: write_files(source, {"functions.json": {"era_number": 3}}), "era_number 3"),
    "broken document": (lambda source: write_files(source, {"functions.json": b"{"}), "not valid JSON"),
    "vocabulary of another universe": (
        lambda source: write_files(source, {"named_universes/u/vocabulary.json": vocabulary("v")}),
        "names the universe 'v', its path 'u'",
    ),
    "index of a missing file": (
        lambda source: write_files(source, {"signals_index.json": {"era_number": 4, "useful_signals": {"e": {"files": ["gone"]}}}}),
        "names 'gone', which is not there",
    ),
    "file where the tree has a folder": (
        lambda source: (shutil.rmtree(source / "modules"), write_files(source, {"modules": b""})),
        "is a folder in the tree",
    ),
}


@pytest.mark.parametrize(("spoil", "words"), REFUSALS.values(), ids=REFUSALS.keys())
def test_bad_source_is_refused_and_the_tree_stays(tool, source, tree, spoil, words):
    spoil(source)
    assert words in tool("publish", source, tree, "--era", 4, "--version", 2, code=1)
    assert manifest_of(tree)["version"] == 1
    assert all((tree / "data/files" / path).is_file() for path in manifest_of(tree)["files"])


@pytest.mark.parametrize(
    ("era", "version", "words"),
    [(4, 7, "holds version 7 of era 4 already"), (4, 6, "publish a version above it"), (3, 8, "era 3 is over")],
)
def test_versions_and_eras_only_advance(tool, source, tmp_path, era, version, words):
    tool("publish", source, tmp_path / "tree", "--era", 4, "--version", 7)
    assert words in tool("publish", source, tmp_path / "tree", "--era", era, "--version", version, "--no-check", code=1)
    tool("publish", source, tmp_path / "tree", "--era", 5, "--version", 1, "--no-check")
    assert_complete(tmp_path / "tree")
    assert [path.name for path in (tmp_path / "tree/data/seeds").iterdir()] == ["era-5.enc"]


LONG = "features/u/signal_is/" + "x" * 252
STUMBLING_BLOCKS = {
    "no vocabulary": (lambda files: files.pop("named_universes/u/vocabulary.json"), "named_universes/{universe}/vocabulary.json"),
    "no catalogue": (lambda files: files.pop("functions.json"), "it has no functions.json"),
    "vocabulary without its own era": (
        lambda files: files.update({"named_universes/u/vocabulary.json": {}}),
        "named_universes/u/vocabulary.json: vocabulary.json missing required keys: ['era_number', 'features',",
    ),
    "index of another era": (lambda files: files.update({"signals_index.json": {"era_number": 3}}), "does not match manifest era_number=4"),
    "index without artifacts": (
        lambda files: files.update({"signals_index.json": {"found_signals": {"e": {"files": []}, "f": {"files": ["gone"]}}}}),
        "names files that clients do not get: gone\nwarning: the signals index has entries without a PnL artifact: found_signals e, found_",
    ),
    "retired file": (lambda files: files.update({"a/b.pxd": b""}), "kind that is retired: a/b.pxd"),
    "name too long for a staging file": (lambda files: files.update({LONG: b""}), "more than 251 characters: features/u/"),
    "letter case": (lambda files: files.update({"x/a": b"", "x/A": b""}), "ignores letter case cannot hold these: x/a (like x/A)"),
    "own file but for letter case": (lambda files: files.update({"Manifest.json": b""}), "Manifest.json (like a file of the library's own)"),
    "many": (lambda files: files.update({f"{name}.pxd": b"" for name in "abcdefg"}), "a.pxd, b.pxd, c.pxd, d.pxd, e.pxd and 2 more\n"),
}


@pytest.mark.parametrize(("spoil", "words"), STUMBLING_BLOCKS.values(), ids=STUMBLING_BLOCKS.keys())
def test_what_clients_would_stumble_on_is_told(tool, tmp_path, spoil, words):
    files = dict(ARTIFACTS)
    spoil(files)
    tree = tmp_path / "tree"
    warned = tool("publish", write_files(tmp_path / "src", files), tree, "--era", 4, "--version", 1, "--no-check", warned=True)
    assert words in warned
    assert tool("check", tree, code=1).startswith(warned)


def test_files_that_got_lost_in_a_tree_are_told(tool, tree):
    assert "10 files, nothing that clients would stumble on" in tool("check", tree)
    os.truncate(tree / "data/files/features/signal_is/plain.arrow", 3)
    (tree / "data/files/useful_signals/p/e/signal_os/pnl.arrow").unlink()
    said = tool("check", tree, code=1)
    assert "missing or not as large as stated: features/signal_is/plain.arrow\n" in said
    assert "clients leave out PnL artifacts that are missing or not as large as stated: useful_signals/p/e/signal_os/pnl.arrow\n" in said


def test_files_that_clients_keep_for_a_pass_are_named(tool, source, tmp_path):
    publish = ("publish", source, tmp_path / "tree", "--era", 4, "--version")
    tool(*publish, 1)
    write_files(source, {"features/signal_is/plain.arrow": b"other", "modules/vault-linux_aarch64.so": b"other", "shuffle_seed.enc": b"t" * 60})
    write_files(source, {"functions.json": {"era_number": 4, "x": 1}, "named_universes/u/vocabulary.json": {**vocabulary("u"), "x": 1}})
    warned = tool(*publish, 2, warned=True)
    assert "another one comes with the next era\nwarning: clients that hold version 1 keep these as they are" in warned
    assert warned.endswith("it: features/signal_is/plain.arrow\n")
    assert tool(*publish, 3, warned=True) == ""


def state_of(tree):
    return {path: path.is_dir() or path.read_bytes() for path in tree.rglob("*")}


def test_full_disk_leaves_the_tree_as_it_was(tool, source, tree):
    before = state_of(tree)
    write_files(source, {"new/folder/large": b"x" * 100_000, "features/signal_is/plain.arrow": b"other"})
    for limit in (50_000, 500):  # a write fails as on a full disk: that of an artifact, or of the manifest when all artifacts are staged
        def fill_up(limit=limit):
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        assert "File too large" in tool("publish", source, tree, "--era", 4, "--version", 2, code=1, preexec_fn=fill_up)
        assert state_of(tree) == before
        (source / "new/folder/large").write_bytes(b"small")


@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM])
def test_signal_during_a_long_publication_leaves_the_tree_as_it_was(tool_path, source, tree, number):
    before = state_of(tree)
    (source / "long").touch()
    os.truncate(source / "long", 1 << 36)  # a minute's worth of hashing, and no room on the disk
    command = [tool_path, "publish", source, tree, "--era", "4", "--version", "2", "--link", "--progress", "0.01"]
    heed = functools.partial(signal.signal, number, signal.SIG_DFL)  # what a shell starts in the background ignores SIGINT
    with subprocess.Popen(command, stderr=subprocess.PIPE, text=True, preexec_fn=heed) as process:
        assert " of 11 files, " in process.stderr.readline()
        assert (tree / ".publishing").exists()
        process.send_signal(number)
        said = process.communicate(timeout=20)[1]
    assert process.returncode == -number and "before anything was published" in said
    assert state_of(tree) == before


@pytest.fixture
def start(tool_path, source, tmp_path):
    """Begins a long publication."""

    def run(*prefix, size=1 << 27, **options):
        (source / "long").touch()
        os.truncate(source / "long", size)
        switches = ("--era", "4", "--version", "1", "--link", "--progress", "0.001")
        return subprocess.Popen([*prefix, tool_path, "publish", source, tmp_path / "tree", *switches], **options)

    return run


@pytest.mark.parametrize("streams", [">/dev/full 2>&1", "2>&1 | true", ">&- 2>&-"], ids=["full", "gone", "closed"])
def test_publication_goes_on_where_nobody_listens(start, tmp_path, streams):
    assert start("sh", "-c", f'"$@" {streams}', "sh").wait(60) == 0
    assert_complete(tmp_path / "tree")


def test_progress_keeps_to_one_line_of_a_narrow_terminal(start):
    ours, theirs = pty.openpty()
    fcntl.ioctl(theirs, termios.TIOCSWINSZ, struct.pack("4H", 24, 20, 0, 0))
    with start(stderr=theirs, stdout=subprocess.DEVNULL, env={**os.environ, "TERM": "xterm"}):
        assert re.match(rb"\rpublishing: [^\r]{7}\x1b\[K", os.read(ours, 1000))


def test_file_that_is_replaced_before_it_is_linked_is_told(start, source):
    other = write_files(source.parent / "other", {"long": b"other"}) / "long"
    with start(size=1 << 30, stderr=subprocess.PIPE, text=True) as process:
        next(line for line in process.stderr if " MB of " in line)  # the file is open
        os.replace(other, source / "long")
        assert "long changed while it was being published" in process.communicate(timeout=60)[1]


PUBLISH = ["publish", "a", "b", "--era", 1, "--version", 1]


@pytest.mark.parametrize(("arguments", "words"), [
    (["publsh", "a"], "no command 'publsh'\nThe commands are publish, check, serve, sample, advance."),
    (["--loud"], "no option '--loud'"),
    ([], "is needed\nThe commands are publish, check, serve, sample, advance."),
    *(([*PUBLISH, "--progress", seconds], f"'{seconds}' is no number of seconds, 0 or more\n") for seconds in ("nan", "inf", "-1")),
    (["publish", "a", "", *PUBLISH[3:]], "OUT: no name is given"),
    ([*PUBLISH, "--base-url", "cdn.example.com/4"], "must be an absolute data-file URL"),
    ([*PUBLISH, "--base-url", "ftp://cdn.example.com"], "must begin with https://"),
    ([*PUBLISH, "--base-url", "http://cdn.example.com"], "must use https"),
    ([*PUBLISH, "--base-url", "https://user:secret@cdn.example.com"], "must not hold a user name"),
    ([*PUBLISH, "--base-url", "https://cdn.example.com/4#top"], "part of its fragment"),
])  # fmt: skip
def test_a_command_line_that_is_wrong_is_told_in_short(tool, arguments, words):
    said = tool(*arguments, code=2)
    assert words in said and "secret" not in said
