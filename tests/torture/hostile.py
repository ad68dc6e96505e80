"""Servers that do what no server should: each ends in its named error or is waited out, harms nothing and learns nothing."""

import dataclasses
import functools
import itertools
import json
from base64 import b64encode
from collections.abc import Callable, Iterable, Iterator
from urllib.parse import quote

from torture.case import Case, draw
from torture.hostile_case import BAD_JSON, MEMORY_KIB, NAMED, STARTED, Row, one_of, run
from torture.hostile_documents import documents
from torture.hostile_server import (
    BIG, NAMES, PLACES, PNL, SMALL, TOKEN, WELL, Attack, Exchange, answer, changed, cut, document, endless, head, raw, small_world,
)  # fmt: skip
from torture.world import CHUNK_BYTES, World

LOST = "URLError|ConnectionResetError"  # as which a broken connection or answer counts
PARTIAL = "waits partial_transfer"

# ---- statuses -------------------------------------------------------------------------------------------------------

TRANSIENT = (408, 425, 429, 500, 502, 503, 504)
STATUSES = (*TRANSIENT, 201, 204, 206, 300, 301, 304, 307, 400, 401, 402, 403, 404, 405, 410, 416, 418, 451, 501, 505, 511, 599)
# The token as it stands and as somebody packed it, also where a word of the server's is cut.
PACKED = [quote(TOKEN, ""), quote(TOKEN, "").lower(), *(b64encode(b"x" * shift + TOKEN.encode()).decode() for shift in range(3))]
ECHO = json.dumps({"error": f"Bearer {TOKEN}", "reason": "x" * 1014 + TOKEN, "dependency": PACKED, "retryable": "false"}).encode()
FINAL = json.dumps({"retryable": False, "error": "X" * 5000, "reason": TOKEN, "dependency": {TOKEN: TOKEN}}).encode()
NOT_FINAL = [b"", b"null", b"[]", b"\xff", b"[" * 100_000, *(b'{"retryable": %s' % end for end in (b"null}", b"0}", b'"false"}', b"false"))]
FAILURES = {"manifest": "SyncError: Failed to fetch manifest", "seed": "SyncError: Failed to download shuffle seed"} | {
    place: f"PermanentDownloadError: Download failed for {name}" for place, name in NAMES.items()
}


def of_status(place: str, status: int) -> str:
    """What a status means at each place of a pass."""
    if status in TRANSIENT:
        return f"waits http_{status}"
    if status == 401:
        where = "" if place in ("version", "manifest") else f" while downloading {NAMES.get(place, 'shuffle seed')}"
        return f"AuthError: Authentication failed{where}: HTTP 401"
    if place == "version" or (place, status) == ("pnl", 404):
        return ""  # no hint; an artifact that storage has lost
    if (place, status) == ("big", 206):
        return "waits sha256_mismatch"  # 206 is what a range asks for; these are other bytes
    return f"{FAILURES[place]}: HTTP {status}"


def statuses() -> Iterator[Row]:
    for place, status in itertools.product((*NAMES, "version", "manifest", "seed"), STATUSES):
        yield Row(f"status {status}", place, answer(status, b"" if status in (204, 304) else ECHO), of_status(place, status))
    unavailable = "SyncUnavailableError: BrackenFen data sync unavailable after 1 attempt.*retryable=False.*"
    for place in ("version", "manifest", "small", "seed"):
        yield Row("final", place, answer(503, FINAL), unavailable)
    for number, body in enumerate(NOT_FINAL):
        yield Row(f"error-body {number}", "manifest", answer(503, body), "waits http_503")
    at_files = f"AuthError: .*{SMALL}: HTTP 401"
    for operation, place, expected in (
        ("needs_sync", "version", ""), ("watch", "era", ""), ("transition", "era manifest small", ".*401"),
        ("repair", "small", at_files), ("features", "small", at_files),
    ):  # fmt: skip
        yield Row("refused", place, answer(401, ECHO), expected, operation)


# ---- broken HTTP ----------------------------------------------------------------------------------------------------

OK = b"HTTP/1.1 200 OK\r\n"
CHUNKED = OK + b"Transfer-Encoding: chunked\r\n\r\n"
BINARY = bytes(range(256)) * 40
# No HTTP, or none that says where it ends.
UNREADABLE = {
    "text": b"just text", "nothing-but-lines": b"\r\n" * 1000, "binary": BINARY, "encrypted": b"\x16\x03\x01\x02\x00\x01" + bytes(500),
    "status-0": b"HTTP/1.1 000 Odd\r\n\r\n", "status-999": b"HTTP/1.1 999 Odd\r\n\r\n", "status-text": b"HTTP/1.1 OK\r\n\r\n",
    "http-9": b"HTTP/9.9 200 OK\r\n\r\n", "two-lengths": OK + b"Content-Length: 1\r\nContent-Length: 2\r\n\r\nab",
    "length-and-chunked": OK + b"Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    "bad-chunk": CHUNKED + b"zz\r\nab", "wide-chunk": CHUNKED + b"f" * 18 + b"\r\nab",
    "packed-transfer": OK + b"Transfer-Encoding: gzip\r\n\r\nab", "cut-head": OK + b"Name: va",
    "nul-head": OK + b"Na\0me: va\0lue\r\n\r\n", "long-line": OK + b"a" * 400_000,
    "many-headers": OK + b"Name: value\r\n" * 30_000, "long-trailer": CHUNKED + b"0\r\n" + b"a" * 400_000,
} | {f"length-{length.decode()}": OK + b"Content-Length: %s\r\n\r\nab" % length for length in (b"twelve", b"-5", b"9" * 20)}
BROKEN: dict[str, tuple[Attack, str]] = {name: (raw(shape), LOST) for name, shape in UNREADABLE.items()} | {
    "silent": (raw(), "ConnectionResetError"), "no-body": (cut(0, True), "ConnectionResetError"),
    "reset": (raw(reset=True), "ConnectionResetError"), "reset-head": (raw(OK, reset=True), LOST),
    "reset-body": (cut(20, True, reset=True), "ConnectionResetError"),
    "away": (lambda exchange: exchange.server.down(0.1), "ConnectionRefusedError|ConnectionResetError"),
    "mute": (raw(hold=True), "TimeoutError"), "stalled-head": (raw(OK, hold=True), "TimeoutError"),
    "stalled-body": (cut(10, True, hold=True), "TimeoutError"), "dripped-body": (changed(bytes, pause=0.03), "TimeoutError"),
    "dripped-head": (raw(OK, b"Name: " + b"v" * 200, pause=0.02), "TimeoutError"),
    "interim": (raw(b"HTTP/1.1 100 Continue\r\n\r\n" * 200_000), LOST + "|TimeoutError"),
}  # fmt: skip
# What is read as an answer, and as less than what was announced.
SHORT = {
    "length": OK + b"Content-Length: 9223372036854775807\r\n\r\n{", "chunk": CHUNKED + b"64\r\n{", "http-2": b"HTTP/2 200\r\n\r\n",
    "no-length": OK + b"\r\n{", "packed": OK + b"Content-Encoding: gzip\r\n\r\n\x1f\x8b{",
}  # fmt: skip
# What a small answer that ends too early means; beside these, the head always has to be whole.
CUTS = (
    ("version", "sync", ""), ("version", "needs_sync", "JSONDecodeError: .*"), ("era", "watch", ""), ("manifest", "sync", BAD_JSON),
    ("small", "sync", PARTIAL), ("seed", "sync", PARTIAL), ("index", "sync", "ManifestError: Invalid signals_index.json JSON: .*"),
)  # fmt: skip


def broken() -> Iterator[Row]:
    where = [(place, "sync") for place in ("version", "manifest", "small", "big", "index", "seed")]
    where += [("version", "needs_sync"), ("era", "transition"), ("small", "repair")]
    for (name, (attack, reason)), (place, operation) in itertools.product(BROKEN.items(), where):
        yield Row(f"broken {name}", place, attack, f"waits {reason}", operation)
    meanings = {"manifest": f"{BAD_JSON}|UnicodeDecodeError: .*", "small": PARTIAL, "version": ""}
    for (name, shape), (place, expected) in itertools.product(SHORT.items(), meanings.items()):
        yield Row(f"short {name}", place, raw(shape), expected)


def cuts() -> Iterator[Row]:
    """Before and after each byte."""
    for place, operation, expected in CUTS:
        status, more, body = small_world(*STARTED.get(operation, ())).answer(PLACES[place])
        start = len(head(status, **more, Content_Length=len(body)))
        for at in range(start + len(body)):
            yield Row(f"cut {at}", place, cut(at), expected if at > start else f"waits {LOST}", operation, 1)


# ---- too much -------------------------------------------------------------------------------------------------------

WIDE_KIB = MEMORY_KIB + (3 * 256 << 10)  # beside a document, which may have 256 MiB: as it grows, and in its error


def too_much(long: bool) -> Iterator[Row]:
    exhausted = "IntegrityError: Checksum failure for .*: server data inconsistent after unchanged manifest repair bound; contact .*"
    more = changed(lambda body: body + b"more")
    for place in ("small", "big"):
        yield Row("endless", place, endless(), exhausted)
        yield Row("endless stated", place, endless(Content_Length=1 << 50), exhausted)
    yield Row("endless part", "big", endless(206), exhausted)
    yield Row("endless once", "small", endless(), "waits sha256_mismatch")
    yield Row("longer", "small", more, exhausted)
    yield Row("longer", "seed", more, PARTIAL, times=3)
    yield Row("longer", "big", more, one_of("Integrity"))
    for place in ("version", "manifest", "seed", "index", "vocabulary"):
        yield Row("endless", place, endless(pause=0.02), "waits TimeoutError|partial_transfer")
    yield Row("endless fast", "manifest", endless(), BAD_JSON, memory_kib=WIDE_KIB)
    yield Row("endless error", "manifest", endless(503), "waits http_503")
    yield Row("endless refusal", "manifest", endless(403), "SyncError: Failed to fetch manifest: HTTP 403")
    yield Row("packed", "manifest", changed(lambda _: b"\x1f\x8b" + b"\0" * 50_000), one_of("UnicodeDecode"))

    def listed(count: int, path: str, **fields: str) -> Attack:
        entry = {"size_bytes": 1, "sha256": "0" * 64, **fields}
        return document(lambda data: data["files"].update({path.format(number): entry for number in range(count)}))

    missing = listed(300, "features/us/signal_is/f{}.arrow", kind="feature")
    yield Row("missing files", "manifest", missing, f"{one_of('PermanentDownload')}: HTTP 404")
    yield Row("lost artifacts", "manifest", listed(300, PNL.replace("/s1/", "/{}/"), kind="found_signal_is_pnl"), "")
    if long:
        million = listed(1_000_000, "lib/{}.so", kind="vault_module", platform="another")
        yield Row("million files", "manifest", million, "", times=1, memory_kib=1 << 20)


# ---- other origins --------------------------------------------------------------------------------------------------

REFUSED = {
    "loop": "{path}", "loop-absolute": "{home}{path}", "fragment": "#x", "file": "file:///etc/passwd", "ftp": "ftp://127.0.0.1/x",
    "data": "data:,x", "script": "javascript:x", "gopher": "gopher://127.0.0.1/_x", "machine": "http://data.example.com/x",
    "user": "http://user:hidden@127.0.0.1/x", "user-token": "http://{token}@127.0.0.1/x", "token-host": "http://{token}.invalid/",
    "port": "http://127.0.0.1:99999/", "port-0": "http://127.0.0.1:0/", "octal": "http://0177.0.0.1/", "short": "http://127.1/",
    "number": "http://2130706433/", "empty-host": "http:///x", "ipv6": "http://[::ffff:10.0.0.1]/", "no-scheme": "//data.example.com/x",
    "long": f"http://{'a' * 70_000}.invalid/",
}  # fmt: skip


def at_address(make: Callable[[str], Attack], address: str) -> Attack:
    """In the address {home} and {other} stand for the server and another one."""

    def attack(exchange: Exchange) -> None:
        server = exchange.server
        known = dict(home=server.url, other=server.stranger.url, port=server.port, path=exchange.path, token=TOKEN)
        make(address.format(**known))(exchange)

    return attack


def redirects() -> Iterator[Row]:
    def to(address: str, status: int = 302) -> Attack:
        return at_address(lambda location: answer(status, Location=location), address)

    def back_and_forth(exchange: Exchange) -> None:
        exchange.server.stranger.attacks[exchange.path] = (answer(302, Location=exchange.server.url + exchange.path), 1)
        to("{other}{path}")(exchange)

    for name, address in REFUSED.items():
        yield Row(f"redirect {name}", "manifest", to(address), "waits RedirectRefusedError|URLError|ConnectionRefusedError", times=12)
    for place, status in itertools.product(("version", "manifest", "small", "big", "seed"), (301, 302, 303, 307, 308)):
        yield Row(f"redirect abroad {status}", place, to("{other}{path}", status), "", times=1, asks_stranger=True)
    yield Row("redirect back", "manifest", back_and_forth, "", times=1, asks_stranger=True)


def bases() -> Iterator[Row]:
    """Files from another base."""
    for name, base, expected in (
        ("other", "{other}/data/files", ""), ("own", "{home}/data/files/", ""),
        ("empty", "{home}/nothing", one_of("PermanentDownload") + "404"), ("unknown", "https://no-such-host.invalid/x", "waits URLError"),
        ("refusing", "http://127.0.0.1:1/x", "waits ConnectionRefusedError"),
        ("not-encrypted", "https://127.0.0.1:{port}/x", "waits TimeoutError|SSLError"),  # it may find a line in the greeting
    ):  # fmt: skip
        attack = at_address(lambda url: document(lambda data: data.update(base_url=url)), base)
        operation = "stopped" if "waits" in expected else "sync"
        yield Row(f"base {name}", "manifest", attack, expected, operation, asks_stranger=name == "other")


def encrypted() -> Iterator[Row]:
    for name in ("unknown", "other-host", "expired", "old-protocol"):
        yield Row(f"tls {name}", "", WELL, "waits SSLError" if name == "old-protocol" else "waits SSLCertVerificationError", handshake=name)
    hello, gone = b"\x16\x03\x03\x00\x7a\x02\x00\x00\x76\x03\x03", "ConnectionResetError|SSLError"
    for name, handshake, reason in (
        ("plain", answer(200, b"{}"), "SSLError"), ("alert", raw(b"\x15\x03\x03\x00\x02\x02\x28"), "SSLError"),
        ("binary", raw(BINARY), gone), ("closed", raw(), gone), ("reset", raw(reset=True), gone), ("cut", raw(hello), gone),
        ("mute", raw(hold=True), "TimeoutError"), ("stalled", raw(hello, hold=True), "TimeoutError"),
        ("huge-record", raw(b"\x16\x03\x03\xff\xff" + b"x" * 70_000), gone),
    ):  # fmt: skip
        yield Row(f"tls {name}", "", WELL, f"waits {reason}", handshake=handshake)
    for name, place, attack, expected in (
        ("cut", "small", cut(30, True), PARTIAL), ("cut", "manifest", cut(30, True), BAD_JSON),
        ("status", "small", answer(503, ECHO), "waits http_503"),
        ("reset-body", "manifest", cut(30, True, reset=True), "waits ConnectionResetError|BrokenPipeError"),
        ("mute-body", "manifest", cut(30, True, hold=True), "waits TimeoutError"),
        ("down-to-http", "manifest", answer(302, Location="http://127.0.0.1:1/"), "waits RedirectRefusedError"),
    ):  # fmt: skip
        yield Row(f"tls {name}", place, attack, expected, times=1, handshake="good")


# ---- what moves under a pass ----------------------------------------------------------------------------------------


def step(make: Callable[[Exchange], World]) -> Attack:
    """The world becomes another one before the answer."""

    def attack(exchange: Exchange) -> None:
        exchange.server.world = make(exchange)
        WELL(exchange)

    return attack


def after_first(attack: Attack) -> Attack:
    """From the second chunk on."""
    return lambda exchange: (attack if exchange.headers.get("range", "bytes=0-")[6:8] != "0-" else WELL)(exchange)


def resized(change: Callable[[bytes], bytes], is_told: bool) -> Attack:
    def make(exchange: Exchange) -> World:
        world = small_world(7, exchange.server.world.version + is_told)
        bodies = world.bodies | {BIG: change(world.bodies[BIG])}
        if is_told:
            return dataclasses.replace(world, bodies=bodies)
        assert world.manifest  # which states the bodies as they were
        world.bodies.update(bodies)
        return world

    return after_first(step(make))


def moving() -> Iterator[Row]:
    shapes: dict[str, Callable[[bytes], bytes]] = {
        "grows": lambda data: data + b"x" * 5000, "shrinks": lambda data: data[:5000],
        "empties": lambda _: b"", "turns": lambda data: data[::-1],
    }  # fmt: skip
    for name, change in shapes.items():
        yield Row(f"file {name} unannounced", "big", resized(change, False), "IntegrityError: .*|PermanentDownloadError: .* 416|")
        yield Row(f"file {name} announced", "big", resized(change, True), "", times=2)
    rises = step(lambda exchange: small_world(7, exchange.server.world.version + 1))
    flap = step(lambda exchange: small_world(9 if exchange.server.world.era == 8 else 8, exchange.count + 3))
    inconsistent = one_of("Integrity", "ManifestSuperseded") + "|"
    superseded = one_of("Era", "Integrity", "Sync", "ManifestSuperseded") + "|"
    for place in ("version", "manifest", "small", "big", "index", "seed"):
        yield Row("version rises", place, rises, inconsistent)
        yield Row("version rises once", place, rises, inconsistent, times=1)
        yield Row("version falls", place, step(lambda _: small_world(7, 0)), inconsistent, "later")
        yield Row("era comes", place, step(lambda _: small_world(8, 2)), superseded, "later")
    for place in ("era", "manifest", "small", "seed"):
        yield Row("eras flap", place, flap, NAMED, "transition", 41)
        yield Row("era falls back", place, step(lambda _: small_world(7, 1)), NAMED, "transition")


def ranges() -> Iterator[Row]:
    whole, always = small_world().bodies[BIG], float("inf")
    for name, attack, times, expected in (
        ("empty", after_first(answer(206)), 2, "waits SyncError"), ("416", after_first(answer(416)), 2, "waits SyncError"),
        ("416-always", after_first(answer(416)), always, one_of("Integrity", "Sync")),
        ("whole", after_first(answer(200, whole)), 9, f"{FAILURES['big']}: HTTP 200"),
        ("short", changed(lambda data: data[: len(data) // 2 + 1]), always, ""),
        ("first-again", answer(206, whole[:CHUNK_BYTES]), always, one_of("Integrity")),
        ("longer", after_first(changed(lambda data: data + b"x" * 5000)), 2, "waits sha256_mismatch"),
    ):  # fmt: skip
        yield Row(f"range {name}", "big", attack, expected, times=times)


def named(rows: Iterable[Row]) -> list[Row]:
    """Each by its name, what is attacked and the operation."""
    words = ((row, (row.text, row.place, row.operation.removeprefix("sync"))) for row in rows)
    return [dataclasses.replace(row, text=" ".join(filter(None, said))) for row, said in words]


def cases(long: bool) -> Iterator[Case]:
    """The short form has all that must come to an outcome of its own, and a sample of what many others are like."""
    of_documents = list(documents())
    own = named([*bases(), *moving(), *ranges(), *(row for row in of_documents if row.expected != NAMED)])
    any_error = [row for row in of_documents if row.expected == NAMED]
    alike = named([*statuses(), *broken(), *too_much(long), *redirects(), *encrypted(), *any_error])
    ends = named(cuts())
    assert len({row.text for row in own + alike + ends}) == len(own + alike + ends)
    for row in own + (alike + ends if long else draw(alike, 90) + draw(ends, 40)):
        yield Case(row.text, functools.partial(run, row), alone=row.memory_kib > MEMORY_KIB)
