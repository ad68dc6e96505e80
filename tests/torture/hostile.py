"""Servers that do what no server should: each ends in its named error or is waited out, harms nothing and learns nothing."""

import functools
import json
from collections.abc import Callable, Iterator

from torture.case import Case, draw
from torture.hostile_case import BAD_JSON, MEMORY_KIB, Row, next_world, run
from torture.hostile_client import Report
from torture.hostile_documents import documents
from torture.hostile_server import (
    BIG, CHUNK, FEATURES, FUNCTIONS, INDEX, PLACES, PNL, SMALL, TOKEN, VOCABULARY,
    Attack, Exchange, Server, World, answer, changed, cut, document, endless, entry, head, raw,
)  # fmt: skip

NAMES = {"small": SMALL, "big": BIG, "pnl": PNL, "index": INDEX, "vocabulary": VOCABULARY, "functions": FUNCTIONS}

# ---- statuses -------------------------------------------------------------------------------------------------------

TRANSIENT = (408, 425, 429, 500, 502, 503, 504)
STATUSES = (*TRANSIENT, 201, 204, 206, 300, 301, 304, 307, 400, 401, 402, 403, 404, 405, 410, 416, 418, 451, 501, 505, 511, 599)
ECHO = json.dumps({"error": TOKEN, "reason": f"Bearer {TOKEN}", "dependency": [TOKEN], "retryable": "false"}).encode()


def of_status(place: str, status: int) -> str:
    """What a status means at each place of a pass."""
    if status in TRANSIENT:
        return f"waits http_{status}"
    if status == 401:
        where = {"version": "", "manifest": "", "seed": " while downloading shuffle seed"}.get(place, f" while downloading {NAMES.get(place)}")
        return f"AuthError: Authentication failed{where}: HTTP 401"
    if place in ("version", "pnl") and (place == "version" or status == 404):
        return ""  # no hint; an artifact that storage has lost
    if place == "manifest":
        return f"SyncError: Failed to fetch manifest: HTTP {status}"
    if place == "seed":
        return f"SyncError: Failed to download shuffle seed: HTTP {status}"
    return f"PermanentDownloadError: Download failed for {NAMES[place]}: HTTP {status}"


def statuses() -> Iterator[Row]:
    for place in ("version", "manifest", "small", "big", "pnl", "vocabulary", "functions", "index", "seed"):
        for status in STATUSES:
            expected = of_status(place, status)
            if (place, status) == ("big", 206):
                expected = "waits sha256_mismatch"  # 206 is what a range asks for; these are other bytes
            body = b"" if status in (204, 304) else ECHO
            yield Row(f"status {status} {place}", place, answer(status, body), expected, times=2 if "waits" in expected else 99)
    final = json.dumps({"retryable": False, "error": "X" * 5000, "reason": TOKEN, "dependency": {"a": TOKEN}}).encode()
    for place in ("version", "manifest", "small", "seed"):
        yield Row(f"final {place}", place, answer(503, final), r"SyncUnavailableError: BrackenFen data sync unavailable after 1 attempt.*retryable=False.*")
    for number, body in enumerate([b"", b"null", b"[]", b'{"retryable": null}', b'{"retryable": 0}', b'{"retryable": "false"}', b"\xff", b"[" * 100_000, b'{"retryable": false']):
        yield Row(f"error-body {number}", "manifest", answer(503, body), "waits http_503", times=2)
    for operation, place, expected in (
        ("needs_sync", "version", ""), ("repair", "small", f"AuthError: .*{SMALL}: HTTP 401"),
        ("features", "small", f"AuthError: .*{SMALL}: HTTP 401"), ("transition", "era manifest small", ".*401"), ("watch", "era", ""),
    ):  # fmt: skip
        yield Row(f"refused {operation}", place, answer(401, ECHO), expected, operation, start="old", world=next_world(operation))


# ---- broken HTTP ----------------------------------------------------------------------------------------------------

OK = b"HTTP/1.1 200 OK\r\n"
BROKEN: dict[str, tuple[Attack, str]] = {
    "silent": (raw(), "ConnectionResetError"),
    "reset": (raw(reset=True), "ConnectionResetError"),
    "reset-head": (raw(OK, reset=True), "ConnectionResetError|URLError"),
    "reset-body": (cut(20, True, reset=True), "ConnectionResetError"),
    "text": (raw(b"just text"), "URLError"),
    "nothing-but-lines": (raw(b"\r\n" * 1000), "URLError|ConnectionResetError"),
    "binary": (raw(bytes(range(256)) * 40), "URLError|ConnectionResetError"),
    "status-0": (raw(b"HTTP/1.1 000 Odd\r\n\r\n"), "URLError"),
    "status-999": (raw(b"HTTP/1.1 999 Odd\r\n\r\n"), "URLError"),
    "status-text": (raw(b"HTTP/1.1 OK\r\n\r\n"), "URLError"),
    "http-9": (raw(b"HTTP/9.9 200 OK\r\n\r\n"), "URLError"),
    "two-lengths": (raw(OK, b"Content-Length: 1\r\nContent-Length: 2\r\n\r\nab"), "URLError"),
    "length-wide": (raw(OK, b"Content-Length: 99999999999999999999\r\n\r\nab"), "URLError"),
    "length-text": (raw(OK, b"Content-Length: twelve\r\n\r\nab"), "URLError"),
    "length-negative": (raw(OK, b"Content-Length: -5\r\n\r\nab"), "URLError"),
    "length-and-chunked": (raw(OK, b"Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"), "URLError"),
    "bad-chunk": (raw(OK, b"Transfer-Encoding: chunked\r\n\r\nzz\r\nab"), "URLError"),
    "huge-chunk": (raw(OK, b"Transfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\nab"), "URLError"),
    "packed-transfer": (raw(OK, b"Transfer-Encoding: gzip\r\n\r\nab"), "URLError"),
    "cut-head": (raw(OK, b"Name: va"), "URLError|ConnectionResetError"),
    "nul-head": (raw(OK, b"Na\0me: va\0lue\r\n\r\n"), "URLError"),
    "long-line": (raw(OK, b"a" * 400_000), "URLError|ConnectionResetError"),
    "many-headers": (raw(OK, b"Name: value\r\n" * 30_000), "URLError|ConnectionResetError"),
    "interim": (raw(b"HTTP/1.1 100 Continue\r\n\r\n" * 200_000), "URLError|ConnectionResetError|TimeoutError"),
    "long-trailer": (raw(OK, b"Transfer-Encoding: chunked\r\n\r\n0\r\n", b"a" * 400_000), "URLError|ConnectionResetError"),
    "no-body": (cut(0, True), "ConnectionResetError"),
    "mute": (raw(hold=True), "TimeoutError"),
    "stalled-head": (raw(OK, hold=True), "TimeoutError"),
    "stalled-body": (cut(10, True, hold=True), "TimeoutError"),
    "dripped-head": (raw(OK, b"Name: " + b"v" * 200, pause=0.02), "TimeoutError"),
    "dripped-body": (changed(lambda body: body, pause=0.03), "TimeoutError"),
    "encrypted": (raw(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\0" * 500), "URLError|ConnectionResetError"),
    "away": (lambda exchange: exchange.server.down(0.1), "ConnectionRefusedError|ConnectionResetError"),
}  # fmt: skip


def broken() -> Iterator[Row]:
    for name, (attack, reason) in BROKEN.items():
        for place in ("version", "manifest", "small", "big", "index", "seed"):
            yield Row(f"broken {name} {place}", place, attack, f"waits {reason}", times=1)
        for operation, place in (("needs_sync", "version"), ("transition", "era"), ("repair", "small")):
            yield Row(f"broken {name} {operation}", place, attack, f"waits {reason}", operation, 1, "old", next_world(operation))
    for name, attack in {
        "length-max": raw(OK, b"Content-Length: 9223372036854775807\r\n\r\n{"),
        "chunk-cut": raw(OK, b"Transfer-Encoding: chunked\r\n\r\n64\r\n{"),
        "http-2": raw(b"HTTP/2 200\r\n\r\n"), "no-length": raw(OK, b"\r\n{"), "packed": raw(OK, b"Content-Encoding: gzip\r\n\r\n\x1f\x8b{"),
    }.items():  # fmt: skip
        yield Row(f"short {name} manifest", "manifest", attack, r"ManifestError: Invalid manifest JSON: .*|UnicodeDecodeError: .*")
        yield Row(f"short {name} small", "small", attack, "waits partial_transfer", times=2)
        yield Row(f"short {name} version", "version", attack, "")


def cuts() -> Iterator[Row]:
    """Before and after each byte of small answers."""
    for place, operation, expected in (
        ("version", "sync", ""), ("small", "sync", "waits partial_transfer"), ("seed", "sync", "waits partial_transfer"), ("manifest", "sync", BAD_JSON),
        ("index", "sync", "ManifestError: Invalid signals_index.json JSON: .*"), ("era", "watch", ""), ("version", "needs_sync", "JSONDecodeError: .*"),
    ):  # fmt: skip
        length = len(next_world(operation)().body(PLACES[place]) or b"")
        start = len(head(200, {"X-Era-Id": "7"} | {"Content-Length": str(length)} if place == "seed" else {"Content-Length": str(length)}))
        for at in range(start + length):
            meaning = expected if at > start else "waits URLError|ConnectionResetError"
            yield Row(f"cut {place} {operation} {at}", place, cut(at), meaning, operation, 1, "" if operation == "sync" else "old", next_world(operation))


# ---- too much -------------------------------------------------------------------------------------------------------

BLOCK = b" " * (1 << 20)
WIDE_KIB = MEMORY_KIB + (3 * 256 << 10)  # beside a document, which may have 256 MiB: as it grows, and in its error


def too_much(long: bool) -> Iterator[Row]:
    exhausted = "IntegrityError: Checksum failure for {}: server data inconsistent after unchanged manifest repair bound; contact BrackenFen.*"
    yield Row("endless small", "small", endless(BLOCK), exhausted.format(SMALL))
    yield Row("endless small-stated", "small", endless(BLOCK, Content_Length=str(1 << 50)), exhausted.format(SMALL))
    yield Row("endless big", "big", endless(BLOCK, 206), exhausted.format(BIG))
    yield Row("endless big-whole", "big", endless(BLOCK), exhausted.format(BIG))
    yield Row("endless small-once", "small", endless(BLOCK), "waits sha256_mismatch", times=1)
    yield Row("longer small", "small", changed(lambda body: body + b"more"), exhausted.format(SMALL))
    yield Row("longer seed", "seed", changed(lambda body: body + b"more"), "waits partial_transfer", times=3)
    yield Row("longer big", "big", changed(lambda body: body + b"more"), "IntegrityError: .*")
    for place in ("version", "manifest", "seed", "index", "vocabulary"):
        yield Row(f"endless {place}", place, endless(BLOCK, pause=0.02), "waits TimeoutError|partial_transfer", times=1)
    yield Row("endless manifest-slow", "manifest", endless(BLOCK), BAD_JSON, memory_kib=WIDE_KIB)
    yield Row("endless error", "manifest", endless(BLOCK, 503), "waits http_503", times=2)
    yield Row("endless refusal", "manifest", endless(BLOCK, 403), "SyncError: Failed to fetch manifest: HTTP 403")
    yield Row("packed manifest", "manifest", changed(lambda _: b"\x1f\x8b" + b"\0" * 50_000), "UnicodeDecodeError: .*")
    many = {f"{FEATURES}/f{number}.arrow": entry(b"x", "feature") for number in range(300)}
    million = {f"lib/{number}.so": {"kind": "vault_module", "platform": "another", "size_bytes": 1, "sha256": "0" * 64} for number in range(1_000_000)} if long else {}

    def lost() -> World:
        world = World()
        world.entries = world.entries | {f"found_signals/p/{number}/signal_is/pnl.arrow": entry(b"x", "found_signal_is_pnl") for number in range(300)}
        return world

    if long:
        yield Row("million files", "manifest", document(lambda data: data["files"].update(million)), "", times=1, memory_kib=1 << 20)
    yield Row("lost artifacts", "none", raw(), "", world=lost)
    yield Row("missing files", "manifest", document(lambda data: data["files"].update(many)), "PermanentDownloadError: Download failed for .*: HTTP 404")


# ---- redirects ------------------------------------------------------------------------------------------------------


def redirects() -> Iterator[Row]:
    def to(location: str, status: int = 302) -> Attack:
        """{home} and {other} stand for the addresses of the server and of another one."""

        def attack(exchange: Exchange) -> None:
            where = location.format(home=exchange.server.url, other=exchange.server.stranger.url, path=exchange.path, token=TOKEN)
            answer(status, Location=where)(exchange)

        return attack

    refused = {
        "loop": "{path}", "loop-absolute": "{home}{path}", "fragment": "#x", "file": "file:///etc/passwd", "ftp": "ftp://127.0.0.1/x", "data": "data:,x", "script": "javascript:x",
        "machine": "http://data.example.com/x", "user": "http://user:hidden@127.0.0.1/x", "user-token": "http://{token}@127.0.0.1/x", "port": "http://127.0.0.1:99999/",
        "port-0": "http://127.0.0.1:0/", "octal": "http://0177.0.0.1/", "short": "http://127.1/", "number": "http://2130706433/", "empty-host": "http:///x", "gopher": "gopher://127.0.0.1/_x",
        "ipv6": "http://[::ffff:10.0.0.1]/", "no-scheme": "//data.example.com/x", "token-host": "http://{token}.invalid/", "long": "http://" + "a" * 70_000 + ".invalid/",
    }  # fmt: skip
    for name, location in refused.items():
        yield Row(f"redirect {name}", "manifest", to(location), "waits RedirectRefusedError|URLError|ConnectionRefusedError", times=12)
    for place in ("version", "manifest", "small", "big", "seed"):
        for status in (301, 302, 303, 307, 308):
            yield Row(f"redirect abroad {place} {status}", place, to("{other}{path}", status), "", times=1, then=assert_public)

    def back_and_forth(exchange: Exchange) -> None:
        stranger = exchange.server.stranger
        stranger.attacks[exchange.path] = (answer(302, Location=exchange.server.url + exchange.path), 1)
        answer(302, Location=stranger.url + exchange.path)(exchange)

    yield Row("redirect back", "manifest", back_and_forth, "", times=1, then=assert_public)


def assert_public(server: Server, _: Report) -> None:
    seen = [headers for _, headers in server.stranger.requests]
    assert seen and not [headers for headers in seen if "Authorization" in headers], seen


# ---- TLS ------------------------------------------------------------------------------------------------------------


def encrypted() -> Iterator[Row]:
    for name in ("unknown", "other-host", "expired", "old-protocol"):
        yield Row(f"tls {name}", "none", raw(), "waits SSLError" if name == "old-protocol" else "waits SSLCertVerificationError", times=2, handshake=name)
    hello = b"\x16\x03\x03\x00\x7a\x02\x00\x00\x76\x03\x03"
    for name, (attack, reason) in {
        "plain": (answer(200, b"{}"), "SSLError"), "closed": (raw(), "ConnectionResetError|SSLError"), "reset": (raw(reset=True), "ConnectionResetError|SSLError"), "mute": (raw(hold=True), "TimeoutError"),
        "stalled": (raw(hello, hold=True), "TimeoutError"), "cut": (raw(hello), "ConnectionResetError|SSLError"), "binary": (raw(bytes(range(256)) * 40), "SSLError|ConnectionResetError"),
        "huge-record": (raw(b"\x16\x03\x03\xff\xff" + b"x" * 70_000), "SSLError|ConnectionResetError"), "alert": (raw(b"\x15\x03\x03\x00\x02\x02\x28"), "SSLError"),
    }.items():  # fmt: skip
        yield Row(f"tls {name}", "none", raw(), f"waits {reason}", times=1, handshake=attack)
    for name, place, attack, expected in (
        ("cut-file", "small", cut(30, True), "waits partial_transfer"), ("cut-manifest", "manifest", cut(30, True), BAD_JSON), ("reset-body", "manifest", cut(30, True, reset=True), "waits ConnectionResetError|BrokenPipeError"),
        ("mute-body", "manifest", cut(30, True, hold=True), "waits TimeoutError"), ("down-to-http", "manifest", answer(302, Location="http://127.0.0.1:1/"), "waits RedirectRefusedError"),
        ("status", "small", answer(503, ECHO), "waits http_503"),
    ):  # fmt: skip
        yield Row(f"tls {name}", place, attack, expected, times=1, handshake="good")


# ---- what moves under a pass ----------------------------------------------------------------------------------------


def moving() -> Iterator[Row]:
    def step(make: Callable[[Exchange], World], at: int = 0) -> Attack:
        """The world becomes another one before the answer."""

        def attack(exchange: Exchange) -> None:
            if exchange.count >= at:
                exchange.server.world = make(exchange)
            exchange.send(*exchange.healthy())

        return attack

    def later(exchange: Exchange) -> World:
        return World(7, exchange.server.world.version + 1)

    def grown(change: Callable[[bytes], bytes], told: bool) -> Callable[[Exchange], World]:
        def make(exchange: Exchange) -> World:
            world = World(7, exchange.server.world.version + told)
            world.files[BIG] = change(world.files[BIG])
            if told:
                world.entries[BIG] = entry(world.files[BIG], "feature")
            return world

        return make

    shapes = {"grows": lambda data: data + b"x" * 5000, "shrinks": lambda data: data[:5000], "empties": lambda _: b"", "turns": lambda data: data[::-1]}
    for name, change in shapes.items():
        yield Row(f"file {name} unannounced", "big", step(grown(change, False), 1), "IntegrityError: .*|PermanentDownloadError: .* 416|")
        yield Row(f"file {name} announced", "big", step(grown(change, True), 1), "", times=2)
    for place in ("version", "manifest", "small", "big", "index", "seed"):
        yield Row(f"version rises at {place}", place, step(later), "|IntegrityError: .*|ManifestSupersededError: .*")
        yield Row(f"version rises once at {place}", place, step(later), "|IntegrityError: .*", times=1)
        yield Row(f"version falls at {place}", place, step(lambda _: World(7, 0)), "|IntegrityError: .*", start="old", world=lambda: World(7, 5))
        yield Row(f"era comes at {place}", place, step(lambda _: World(8, 2)), "|EraError: .*|IntegrityError: .*|SyncError: .*|ManifestSupersededError: .*", start="old", world=lambda: World(7, 5))
    for place in ("era", "manifest", "small", "seed"):
        flap = step(lambda exchange: World(9 if exchange.server.world.era == 8 else 8, exchange.count + 3))
        yield Row(f"eras flap at {place}", place, flap, ".*", "transition", 41, "old", next_world("transition"))
        yield Row(f"era falls back at {place}", place, step(lambda _: World(7, 1)), ".*", "transition", start="old", world=next_world("transition"))


def ranges() -> Iterator[Row]:
    def late(attack: Attack) -> Attack:
        """From the second chunk on."""
        return lambda exchange: attack(exchange) if exchange.headers.get("Range", "bytes=0-").split("=")[1][:2] != "0-" else exchange.send(*exchange.healthy())

    def first_again(exchange: Exchange) -> None:
        answer(206, exchange.server.world.files[BIG][:CHUNK])(exchange)

    for name, attack, times, expected in (
        ("empty", late(answer(206)), 2, "waits SyncError"), ("short", changed(lambda data: data[: len(data) // 2 + 1]), 99, ""), ("whole-late", late(answer(200, World().files[BIG])), 9, f"PermanentDownloadError: .*{BIG}: HTTP 200"),
        ("416-late", late(answer(416)), 2, "waits SyncError"), ("416-always", late(answer(416)), 999, "IntegrityError: .*|SyncError: .*"), ("first-again", first_again, 999, "IntegrityError: .*"),
        ("longer", late(changed(lambda data: data + b"x" * 5000)), 2, "waits sha256_mismatch"),
    ):  # fmt: skip
        yield Row(f"range {name}", "big", attack, expected, times=times)


def elsewhere() -> Iterator[Row]:
    """Files from another base."""

    def at(base: Callable[[Exchange], str]) -> Attack:
        return lambda exchange: document(lambda data: data.update(base_url=base(exchange)))(exchange)

    def based(base: str) -> Callable[[Exchange], str]:
        return lambda exchange: base.format(port=exchange.server.port)

    yield Row("base other", "manifest", at(lambda exchange: exchange.server.stranger.url + "/data/files"), "", times=1, then=assert_public)
    yield Row("base own", "manifest", at(lambda exchange: exchange.server.url + "/data/files/"), "", times=1)
    for name, base, reason in (("unknown", "https://no-such-host.invalid/x", "URLError"), ("refusing", "http://127.0.0.1:1/x", "ConnectionRefusedError"), ("not-encrypted", "https://127.0.0.1:{port}/x", "TimeoutError")):

        def waited(_: Server, report: Report, reason: str = reason) -> None:
            assert reason in report.reasons("http_retry"), report.events

        yield Row(f"base {name}", "manifest", at(based(base)), "SyncBackoffCancelled: .*", "stopped", times=1, then=waited, is_hasty=True)
    yield Row("base empty", "manifest", at(lambda exchange: exchange.server.url + "/nothing"), "PermanentDownloadError: .*404", times=1)


def cases(long: bool) -> Iterator[Case]:
    shapes, ends = [*statuses(), *broken(), *too_much(long), *redirects(), *encrypted(), *documents(), *moving(), *ranges(), *elsewhere()], [*cuts()]
    assert len({row.name for row in shapes + ends}) == len(shapes + ends)
    for row in shapes + ends if long else draw(shapes, 260) + draw(ends, 60):
        yield Case(row.name, functools.partial(run, row), alone=row.memory_kib > MEMORY_KIB)
