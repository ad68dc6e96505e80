"""Documents that no server should send: manifests, indexes, vocabularies, versions, eras and what goes with the seed."""

import base64
import itertools
import json
from collections.abc import Callable, Iterator
from typing import Any

from torture.hostile_case import BAD_JSON, NAMED, Row, one_of
from torture.hostile_server import PNL, SMALL, TOKEN, VOCABULARY, answer, document
from torture.world import FUNCTIONS, INDEX, digest

Change = Callable[[dict[str, Any]], Any]

# ---- whole bodies, instead of any document ----------------------------------------------------------------------------

BODIES = {
    "empty": b"", "null": b"null", "list": b"[1]", "number": b"12", "text": b'"x"', "object": b"{}", "utf8": b'{"a": "\xff"}',
    "bom": b"\xef\xbb\xbf{}", "utf16": '{"a": 1}'.encode("utf-16"), "trailing": b"{} x", "cut": b'{"a', "html": b"<html>", "nul": b"{}\0",
    "deep": b"[" * 100_000, "deep-closed": b'{"a":' * 100_000 + b"1" + b"}" * 100_000, "huge": b'{"version": "%s"}' % (b"9" * 5_000_000),
    "repeated": b'{"files": {}, "files": 5, "version": 1}', "echo": f"Bearer {TOKEN}".encode(), "echo-utf8": b"\xff" + TOKEN.encode(),
    "echo-packed": base64.b64encode(f"Bearer {TOKEN}".encode()),
}  # fmt: skip
BODY_MEANS = {
    "manifest": BAD_JSON + "|" + one_of("UnicodeDecode", "Attribute", "Manifest", "Sync"), "index": one_of("Manifest", "Integrity"),
    "vocabulary": one_of("Sync", "Integrity"), "version": "", "era": "",
}  # fmt: skip

# ---- fields, each with every value that is none of its own -------------------------------------------------------------

VALUES = {
    "missing": "", "null": "null", "true": "true", "zero": "0", "negative": "-5", "wide": str(2**63), "vast": str(10**400),
    "infinite": "1e400", "nan": "NaN", "text": '"x"', "digits": '"7"', "list": "[1, null, {}]", "object": '{"x": [5]}',
    "surrogate": r'"http://\ud800"', "other-era": "8",
}  # fmt: skip
FIELDS = {
    "manifest": [
        "era_number", "version", "base_url", "functions", "signals_index", "artifacts", "rotation", "found_signals",
        "files", *(f"files {path}" for path in (SMALL, PNL, FUNCTIONS, VOCABULARY)), f"files {FUNCTIONS} sha256",
        *(f"files {SMALL} {key}" for key in ("kind", "size_bytes", "sha256", "mandatory", "_manifest_version", "_manifest_base_url")),
    ],
    "index": ["era_number", "found_signals", "found_signals e", "found_signals e files", "useful_signals", "more"],
    "vocabulary": ["era_number", "named_universe", "features", "metadata", "metadata named_universe", "metadata t_signal_is", "more"],
    "version": ["version", "era_number", "manifest_sha256"],
    "era": ["era_number", "state", "min_library_version", "next_closing_at"],
}  # fmt: skip


def instead(body: bytes) -> Change:
    return lambda _: body


def valued(field: str, value: str) -> Change:
    def change(data: dict[str, Any]) -> bytes:
        *way, last = field.split(" ")
        holder = data
        for key in way:
            holder = holder.setdefault(key, {})
        holder[last] = "@value@"
        if not value:
            del holder[last]
        return json.dumps(data).replace('"@value@"', value).encode()

    return change


# ---- what no product holds ----------------------------------------------------------------------------------------------


def listed(path: str, **fields: Any) -> Change:
    """One more file of the manifest, or other fields of one."""
    entry = {"size_bytes": 1, "sha256": digest(b"x"), "kind": "data"}
    return lambda data: data["files"].update({path: {**data["files"].get(path, entry), **fields}})


def top(**fields: Any) -> Change:
    return lambda data: data.update(fields)


PATHS = {
    "ManifestError: Manifest file path .*": (
        "/etc/evil", "../evil", "a/../../evil", "a\\..\\..\\evil", "a\0b", ".", "", "  ", "./a/../manifest.json", f"../{TOKEN}",
        "named_universes/../vocabulary.json",
    ),
    "ManifestError: Manifest lists a file of the library's own: .*": (
        "manifest.json", ".//manifest.json", "manifest.json/x", ".sync_flock", ".sync_hash_cache.json", ".consumer_count", ".told_era",
        "feature-rotation-state.json", "feature-rotation-settings.json", ".prefetched-features.json", "shuffle_seed.enc",
        "sync-progress.json", ".transition_era8.tmp/x", ".transition_move8.1.tmp", SMALL + ".tmp",
    ),
    one_of("Value"): ("a\r\nX: y", "a b", "\u202egnp.exe"), one_of("PermanentDownload"): ("%2e%2e/evil", "a?b#c"), BAD_JSON: ("a\ud800",),
    NAMED: ("~/evil", "a" * 300, "x" * 255, "a/" * 3000 + "b", SMALL + "/x", f" {SMALL} "),
}  # fmt: skip
BASES = ("/x", "file:///etc", "ftp://127.0.0.1/", "http://example.com/", "http://u:hidden@127.0.0.1/", "http://127.0.0.1:0/", "http://[::1")
OTHERS: dict[str, list[tuple[str, Change, str]]] = {
    "manifest": [
        *((f"path {ascii(path)[1:40]}", listed(path), expected) for expected, paths in PATHS.items() for path in paths),
        *((f"base {base}", top(base_url=base), one_of("Manifest")) for base in BASES),
        ("base-control", top(base_url="http://127.0.0.1:1/\1"), NAMED), ("echo-era", top(era_number=[f"Bearer {TOKEN}"]), ".*Error: .*"),
        ("size-below", listed(SMALL, size_bytes=59), ""), ("size-text", listed(SMALL, size_bytes="60"), ""),
        ("size-cancelling", lambda data: [listed("a", size_bytes=10**18)(data), listed("b", size_bytes=-(10**18))(data)], NAMED),
        ("size-of-data", listed("plain.bin", size_bytes=2**64), one_of("MandatoryArtifactsTooLarge", "DiskSpace")),
        ("sha-upper", lambda data: listed(SMALL, sha256=data["files"][SMALL]["sha256"].upper())(data), one_of("Integrity")),
        ("alias", lambda data: data["files"].update(dict.fromkeys((SMALL.replace("/", "//"), "./" + SMALL), data["files"][SMALL])), NAMED),
        ("artifacts-odd", top(artifacts=[{"path": 5}, {"relative_path": "../x"}]), NAMED),
        ("rotation-odd", top(rotation={"scope": 5}), NAMED),
        ("functions-elsewhere", top(functions="./functions.json"), one_of("Sync")),
        ("index-absent", lambda data: data["files"].pop(INDEX) and data.update(signals_index=INDEX), one_of("Manifest")),
        ("vault", listed("lib/x.so", kind="vault_module", platform="other"), ""),
    ],
    "index": [
        ("echo-era", top(era_number=[TOKEN]), "EraError: signals_index.json has invalid era_number=.*"),
        ("climbing", top(found_signals={"g": {"files": [5, None, "../x"]}}), NAMED),
        ("unlisted", top(found_signals={"e": {"files": [PNL.replace("/s1/", "/s9/")]}}), NAMED),
    ],
    "era": [
        ("closing", top(era_number=None, state="closing"), ""), ("back", top(era_number=6), ""),
        ("announced", top(era_number=7, next_closing_at={"deep": [TOKEN]}), ""),
    ],
}  # fmt: skip
ODD_SECTION = "ManifestError: signals_index.json useful_signals must be a JSON object"
# Where more is known than what may come of a body or of a value.
TEXTS = {
    "manifest": {
        "functions missing": "SyncError: manifest is missing functions.json pointer",
        f"files {SMALL} sha256 missing": "", "version digits": "",
        f"files {VOCABULARY} missing": "SyncError: manifest is missing per-universe vocabulary.json entries",
        "base_url text": "ManifestError: Manifest base_url must be an absolute data-file URL",
    },
    "index": {
        "null": "ManifestError: signals_index.json must contain a JSON object", "list": "ManifestError: .* must contain a JSON object",
        "utf8": "ManifestError: Invalid signals_index.json UTF-8: .*", "cut": "ManifestError: Invalid signals_index.json JSON: .*",
        "era_number other-era": "EraError: signals_index.json era_number=8 does not match manifest era_number=7",
        "era_number text": "EraError: signals_index.json has invalid era_number='x'",
        **dict.fromkeys(("useful_signals text", "useful_signals null", "useful_signals list"), ODD_SECTION),
    } | dict.fromkeys(("object", "repeated", "huge", "era_number null", "more text"), ""),  # which lack no key that must be there
    "vocabulary": {
        "null": "SyncError: vocabulary.json must contain a JSON object", "utf8": "SyncError: vocabulary.json is not valid JSON: .*",
        "features missing": r"SyncError: vocabulary.json missing required keys: \['features'\]", "era_number digits": "EraError: .*",
        "era_number other-era": "EraError: vocabulary.json era_number=8 does not match manifest era_number=7",
        "named_universe text": "SyncError: .*named_universe does not match.*", "metadata null": "SyncError: .* metadata must be an object",
        "metadata named_universe text": "SyncError: .*metadata.named_universe does not match.*", "more text": "IntegrityError: .*",
    },
}  # fmt: skip
# What else meets the document, beginning with a directory that is whole.
LATER = {"manifest": ("transition", "later"), "version": ("later", "needs_sync"), "era": ("transition",)}
SEED_ERAS: dict[str, dict[str, object]] = {"absent": {}} | {value[:9]: {"X_Era_Id": value} for value in ("x", "8", TOKEN, "  ", "9" * 400)}


def documents() -> Iterator[Row]:
    for place, fields in FIELDS.items():
        rows: list[tuple[str, Change, str]] = [(name, instead(body), BODY_MEANS[place]) for name, body in BODIES.items()]
        rows += [(f"{field} {name}", valued(field, value), NAMED) for field, (name, value) in itertools.product(fields, VALUES.items())]
        for name, change, expected in rows + OTHERS.get(place, []):
            if (place, name) != ("manifest", "era_number digits"):  # which is kept, and refuses each version until manifest.json goes
                exact = TEXTS.get(place, {}).get(name, expected)
                yield Row(name, place, document(change), exact, "watch" if place == "era" else "sync")
            for operation in LATER.get(place, ()):
                yield Row(name, place, document(change), NAMED, operation)
    for name, headers in SEED_ERAS.items():
        yield Row(f"era {name}", "seed", answer(200, b"s" * 60, **headers), "(Sync|Era)Error: shuffle_seed.enc response .*")
