"""Documents that no server should send: manifests, indexes, vocabularies, versions, eras and what goes with the seed."""

import base64
import json
from collections.abc import Callable, Iterator
from typing import Any

from torture.hostile_case import BAD_JSON, Row, next_world
from torture.hostile_server import FUNCTIONS, INDEX, PNL, SMALL, TOKEN, VOCABULARY, World, answer, document, entry


def put(path: str, **fields: Any) -> Callable[[dict[str, Any]], None]:
    """One more file of the manifest, or other fields of one."""
    return lambda data: data["files"].update({path: {**data["files"].get(path, entry(b"x")), **fields}})


def top(**fields: Any) -> Callable[[dict[str, Any]], None]:
    return lambda data: data.update(fields)


def without(*keys: str) -> Callable[[dict[str, Any]], Any]:
    return lambda data: [data.pop(key) for key in keys] and None


def body(value: bytes) -> Callable[[dict[str, Any]], bytes]:
    return lambda _: value


OWN = "ManifestError: Manifest lists a file of the library's own: .*"
UNSAFE = "ManifestError: Manifest file path .*"
MANIFESTS: dict[str, tuple[Callable[[dict[str, Any]], Any], str]] = {
    "empty": (body(b""), BAD_JSON), "null": (body(b"null"), "AttributeError: .*"), "list": (body(b"[1]"), "AttributeError: .*"),
    "number": (body(b"12"), "AttributeError: .*"), "text": (body(b'"x"'), "AttributeError: .*"), "utf8": (body(b'{"a": "\xff"}'), "UnicodeDecodeError: .*"),
    "bom": (body(b"\xef\xbb\xbf{}"), BAD_JSON), "utf16": (body('{"a": 1}'.encode("utf-16")), "UnicodeDecodeError: .*|" + BAD_JSON), "trailing": (body(b"{} x"), BAD_JSON),
    "deep": (body(b"[" * 100_000), ".*nest.*|.*deep.*|.*depth.*"), "deep-closed": (body(b'{"a": ' * 100_000 + b"1" + b"}" * 100_000), ".*nest.*|.*deep.*|.*depth.*"),
    "surrogate": (top(base_url="http://\ud800"), "ManifestError: .*|ValueError: .*"), "html": (body(b"<html>"), BAD_JSON), "nul": (body(b"{}\0"), BAD_JSON),
    "no-keys": (body(b"{}"), ".*"), "no-files": (without("files"), ".*"), "files-list": (top(files=[1]), ".*"), "files-null": (top(files=None), ".*"), "files-text": (top(files="x"), ".*"),
    "entry-null": (lambda data: data["files"].update({SMALL: None}), ".*"), "entry-list": (lambda data: data["files"].update({SMALL: [1]}), ".*"),
    "entry-text": (lambda data: data["files"].update({SMALL: "x"}), ".*"), "kind-number": (put(SMALL, kind=7), ""), "kind-null": (put(SMALL, kind=None), ".*"),
    "kind-list": (put(SMALL, kind=["feature"]), ".*"), "no-functions": (without("functions"), "SyncError: manifest is missing functions.json pointer"),
    "functions-elsewhere": (top(functions="./functions.json"), "SyncError: manifest is missing functions.json pointer"),
    "no-vocabulary": (lambda data: data["files"].pop(VOCABULARY) and None, "SyncError: manifest is missing per-universe vocabulary.json entries"),
    "functions-kind": (put(FUNCTIONS, kind="data"), "SyncError: .*kind must be functions"),
    "functions-sha": (put(FUNCTIONS, sha256=""), 'SyncError: manifest files."functions.json"..sha256 is required'),
    "size-text": (put(SMALL, size_bytes="60"), ""), "size-half": (put(SMALL, size_bytes=60.5), ""), "size-true": (put(SMALL, size_bytes=True), ".*"),
    "size-null": (put(SMALL, size_bytes=None), ".*"), "size-list": (put(SMALL, size_bytes=[60]), ".*"), "size-negative": (put(SMALL, size_bytes=-1), ".*"),
    "size-2^63": (put(SMALL, size_bytes=2**63), "DiskSpaceError: .*|MandatoryArtifactsTooLargeError: .*|.*"), "size-2^64": (put("plain.bin", size_bytes=2**64), "MandatoryArtifactsTooLargeError: .*|DiskSpaceError: .*"),
    "size-wide": (put("plain.bin", size_bytes=10**400), "MandatoryArtifactsTooLargeError: .*|DiskSpaceError: .*"),
    "size-infinite": (lambda data: json.dumps(data).replace('"size_bytes": 60', '"size_bytes": 1e400').encode(), ".*"),
    "size-nan": (lambda data: json.dumps(data).replace('"size_bytes": 60', '"size_bytes": NaN').encode(), ".*"),
    "size-cancelling": (lambda data: data["files"].update({"a": entry(b"") | {"size_bytes": 10**18}, "b": entry(b"") | {"size_bytes": -(10**18)}}), ".*"),
    "size-below": (put(SMALL, size_bytes=59), ""), "size-0": (put(SMALL, size_bytes=0), ""),
    "sha-upper": (lambda data: put(SMALL, sha256=data["files"][SMALL]["sha256"].upper())(data), "IntegrityError: .*"), "sha-short": (put(SMALL, sha256="0" * 63), "IntegrityError: .*"),
    "sha-null": (put(SMALL, sha256=None), ".*"), "sha-list": (put(SMALL, sha256=["x"]), ".*"), "sha-none": (lambda data: data["files"][SMALL].pop("sha256") and None, ""),
    "version-text": (top(version="7"), ""), "version-half": (top(version=7.9), ""), "version-null": (top(version=None), ".*"), "version-list": (top(version=[]), ".*"),
    "version-wide": (top(version=2**70), ""), "version-negative": (top(version=-1), ""), "version-infinite": (lambda data: json.dumps(data).replace('"version": 1', '"version": 1e999').encode(), ".*"),
    "era-text": (top(era_number="seven"), ".*"), "era-null": (top(era_number=None), ".*"), "era-wide": (top(era_number=2**70), ".*"), "era-other": (top(era_number=8), ".*"),
    "era-own-text": (top(era_number="7"), ""),
    "absolute": (put("/etc/evil"), UNSAFE), "climbing": (put("../evil"), UNSAFE), "climbing-deep": (put("a/../../evil"), UNSAFE), "climbing-back": (put("a\\..\\..\\evil"), UNSAFE),
    "path-nul": (put("a\0b"), UNSAFE), "path-dot": (put("."), UNSAFE), "path-empty": (put(""), UNSAFE), "path-blank": (put("  "), UNSAFE), "home": (put("~/evil"), ".*"),
    "path-newline": (put("a\r\nX: y"), "ValueError: .*"), "path-space": (put("a b"), "ValueError: .*"), "path-long": (put("a" * 300), ".*"), "path-deep": (put("a/" * 3000 + "b"), ".*"),
    "path-unicode": (put("\u202egnp.exe"), "ValueError: .*"), "path-surrogate": (put("a\ud800"), BAD_JSON), "path-percent": (put("%2e%2e/evil"), "PermanentDownloadError: .*"), "path-query": (put("a?b#c"), "PermanentDownloadError: .*"),
    "own-manifest": (put("manifest.json"), OWN), "own-alias": (put("./a/../manifest.json"), UNSAFE), "own-dotted": (put(".//manifest.json"), OWN), "own-lock": (put(".sync_flock"), OWN), "own-cache": (put(".sync_hash_cache.json"), OWN),
    "own-count": (put(".consumer_count"), OWN), "own-state": (put("feature-rotation-state.json"), OWN), "own-settings": (put("feature-rotation-settings.json"), OWN),
    "own-seed": (put("shuffle_seed.enc"), OWN), "own-era": (put(".transition_era8.tmp/x"), OWN), "own-below": (put("manifest.json/x"), OWN), "own-told": (put(".told_era"), OWN),
    "own-progress": (put("sync-progress.json"), OWN), "own-prefetched": (put(".prefetched-features.json"), OWN), "own-staging": (put(SMALL + ".tmp"), OWN), "own-move": (put(".transition_move8.1.tmp"), OWN),
    "alias": (lambda data: data["files"].update({SMALL.replace("/", "//"): data["files"][SMALL], "./" + SMALL: data["files"][SMALL], SMALL.replace("/", "\\"): data["files"][SMALL]}), ".*"),
    "file-and-folder": (put(SMALL + "/x"), ".*"), "blank-ends": (put(f" {SMALL} "), ".*"), "many-names": (put("x" * 255), ".*"),
    "base-relative": (top(base_url="/x"), "ManifestError: Manifest base_url must be an absolute data-file URL"), "base-file": (top(base_url="file:///etc"), "ManifestError: .*"),
    "base-ftp": (top(base_url="ftp://127.0.0.1/"), "ManifestError: .*"), "base-http": (top(base_url="http://example.com/"), "ManifestError: .*"), "base-user": (top(base_url="http://u:hidden@127.0.0.1/"), "ManifestError: .*"),
    "base-port-0": (top(base_url="http://127.0.0.1:0/"), "ManifestError: .*"), "base-port-wide": (top(base_url="http://127.0.0.1:99999/"), "ManifestError: .*"), "base-control": (top(base_url="http://127.0.0.1:1/\1"), ".*"),
    "base-number": (top(base_url=5), ".*"), "base-blank": (top(base_url="  "), ""), "own-keys": (put(SMALL, _manifest_version=-5, _manifest_era_id=99, _manifest_base_url="http://127.0.0.1:1/"), ""),
    "artifacts-odd": (top(artifacts=[1, None, {"path": 5}, {"relative_path": "../x"}, {}]), ".*"), "artifacts-text": (top(artifacts="x"), ".*"), "rotation-odd": (top(rotation={"scope": {"named_universes": 5, "market": []}}), ".*"),
    "sections-odd": (top(found_signals=5, found_strategies={"e": {"files": [1]}}, useful_signals=[]), ""), "index-elsewhere": (top(signals_index="other.json"), "ManifestError: .*signals_index.json"),
    "index-number": (top(signals_index=5), "ManifestError: .*"), "index-absent": (lambda data: data["files"].pop(INDEX) and data.update(signals_index=INDEX), "ManifestError: .*"),
    "universe-climbs": (put("named_universes/../vocabulary.json"), UNSAFE), "repeated": (body(b'{"files": {}, "files": 5, "era_number": 1, "era_number": 7}'), ".*"),
    "echo": (body(f"Bearer {TOKEN}".encode()), BAD_JSON), "echo-utf8": (body(b"\xff" + TOKEN.encode()), "UnicodeDecodeError: .*"), "echo-packed": (body(base64.b64encode(f"Bearer {TOKEN}".encode())), BAD_JSON),
    "echo-era": (top(era_number=[f"Bearer {TOKEN}"]), ".*Error: .*"), "echo-path": (put(f"../{TOKEN}"), UNSAFE),
    "vault": (put("lib/x.so", kind="vault_module", platform="other"), ""), "pnl-kind": (put(PNL, kind="feature"), ".*"),
}  # fmt: skip
INDEXES: dict[str, tuple[Callable[[dict[str, Any]], Any], str]] = {
    "empty": (body(b""), ".*"), "null": (body(b"null"), "ManifestError: signals_index.json must contain a JSON object"), "list": (body(b"[]"), "ManifestError: .*object"), "utf8": (body(b"\xff"), "ManifestError: Invalid signals_index.json UTF-8: .*"),
    "cut": (body(b'{"a'), "ManifestError: Invalid signals_index.json JSON: .*"), "era": (top(era_number=8), "EraError: signals_index.json era_number=8 does not match manifest era_number=7"),
    "era-text": (top(era_number="x"), "EraError: signals_index.json has invalid era_number='x'"), "era-null": (top(era_number=None), ""), "era-list": (top(era_number=[TOKEN]), "EraError: signals_index.json has invalid era_number=.*"),
    "section": (top(useful_signals=5), "ManifestError: signals_index.json useful_signals must be a JSON object"), "entry": (top(found_signals={"e": 5, "f": {"files": 5}, "g": {"files": [5, None, "../x"]}}), ".*"),
    "unlisted": (top(found_signals={"e": {"files": ["found_signals/q/e/signal_is/pnl.arrow"]}}), ".*"), "deep": (body(b"[" * 100_000), "ManifestError: .*"), "other": (top(more=1), ""),
}  # fmt: skip
VOCABULARIES: dict[str, tuple[Callable[[dict[str, Any]], Any], str]] = {
    "empty": (body(b""), ".*Error: .*"), "null": (body(b"null"), "SyncError: vocabulary.json must contain a JSON object"), "utf8": (body(b"\xff"), "SyncError: vocabulary.json is not valid JSON: .*"),
    "keys": (without("features", "era_number"), r"SyncError: vocabulary.json missing required keys: \['era_number', 'features'\]"), "era": (top(era_number=8), "EraError: vocabulary.json era_number=8 does not match manifest era_number=7"),
    "era-text": (top(era_number="7"), "EraError: .*"), "metadata": (top(metadata=None), "SyncError: vocabulary.json metadata must be an object"), "universe": (top(named_universe="eu"), "SyncError: .*named_universe does not match.*"),
    "universe-inner": (top(metadata={"named_universe": "eu"}), "SyncError: .*metadata.named_universe does not match.*"), "changed": (top(more=1), "IntegrityError: .*"),
    "numbers": (top(metadata={"named_universe": "us", "t_signal_is": 2**70, "t_strategy_is": None, "n_instruments": "x"}), ".*Error: .*"), "deep": (body(b"[" * 100_000), "SyncError: .*"),
}  # fmt: skip


def documents() -> Iterator[Row]:
    for place, table in (("manifest", MANIFESTS), ("index", INDEXES), ("vocabulary", VOCABULARIES)):
        for name, (change, expected) in table.items():
            if name != "era-own-text":  # which a directory keeps, and with it an EraError for each version after, until its manifest.json goes
                yield Row(f"{place} {name}", place, document(change), expected)
            if place == "manifest":
                yield Row(f"{place} {name} era", place, document(change), ".*", "transition", start="old", world=next_world("transition"))
                yield Row(f"{place} {name} later", place, document(change), ".*", start="old", world=lambda: World(7, 2))
    for name, value in {
        "text": b'"x"', "list": b"[]", "null": b'{"version": null}', "word": b'{"version": "x"}', "wide": b'{"version": %d, "era_number": 7}' % 10**300, "negative": b'{"version": -1, "era_number": 7}',
        "era": b'{"version": 1, "era_number": 8}', "era-text": b'{"version": 1, "era_number": "x"}', "infinite": b'{"version": 1e999, "era_number": NaN}', "utf8": b"\xff", "sha": b'{"version": 1, "era_number": 7, "manifest_sha256": [1]}',
        "deep": b"[" * 100_000, "huge": b'{"version": "%s"}' % (b"9" * 5_000_000),
    }.items():  # fmt: skip
        for operation in ("sync", "needs_sync"):
            yield Row(f"version {name} {operation}", "version", answer(200, value), ".*Error.*|", operation, start="old")
        yield Row(f"version {name} cold", "version", answer(200, value), "")
    for name, value in {
        "text": b'"x"', "list": b"[]", "null": b'{"era": null}', "closing": b'{"era": null, "state": "closing"}', "era-text": b'{"era_number": "eight"}', "era-half": b'{"era_number": 8.5, "state": "active"}',
        "wide": b'{"era_number": %d, "state": "active"}' % 10**300, "back": b'{"era_number": 6, "state": "active"}', "state-list": b'{"era_number": 8, "state": []}', "library": b'{"era_number": 8, "state": "active", "min_library_version": [1]}',
        "announced": b'{"era_number": 7, "state": "active", "next_closing_at": {"deep": ["%s"]}}' % TOKEN.encode(), "infinite": b'{"era_number": 1e999}', "bool": b'{"era_number": true}', "utf8": b"\xff", "deep": b"[" * 100_000,
    }.items():  # fmt: skip
        for operation in ("watch", "transition"):
            yield Row(f"era {name} {operation}", "era", answer(200, value), "" if operation == "watch" else ".*", operation, start="old", world=next_world("watch"))
    for name, headers in {"absent": {}, "text": {"X_Era_Id": "x"}, "other": {"X_Era_Id": "8"}, "token": {"X_Era_Id": TOKEN}, "blank": {"X_Era_Id": ""}, "wide": {"X_Era_Id": "9" * 400}}.items():
        yield Row(f"seed-era {name}", "seed", answer(200, b"s" * 60, **headers), r"(SyncError|EraError): shuffle_seed.enc response .*")
    yield Row("seed-era lower-case", "seed", lambda exchange: answer(200, exchange.server.world.seed[:60], x_era_id=" 7 ")(exchange), "")
