"""The page of brackenfen-sync report, as a headless browser shows it."""

import contextlib
import json
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest
from playwright.sync_api import sync_playwright

TOKEN = "canary-71c0ffee"
HOSTILE = f'</title></svg><script>document.title="owned"</script><img src="https://example.com/x" onerror="alert(1)">\x1b[31m{TOKEN}'
SYNCED = "Synced era %s to version %s: %d files, %d bytes, in %.1f s"
# The least contrast of any text with what is behind it, by the formula of WCAG.
CONTRAST = """() => {
  const light = text => text.match(/[\\d.]+/g).slice(0, 3).map(c => c / 255)
    .map(c => c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4).reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);
  const ground = light(getComputedStyle(document.body).backgroundColor);
  const holds = e => e.checkVisibility() && [...e.childNodes].some(n => n.nodeType == 3 && n.data.trim());
  const texts = [...document.querySelectorAll("body *")].filter(holds).map(e => getComputedStyle(e)[e.closest("svg") ? "fill" : "color"]);
  return Math.min(...texts.map(light).map(t => (Math.max(t, ground) + 0.05) / (Math.min(t, ground) + 0.05)));
}"""


@pytest.fixture(scope="module")
def browser():
    with sync_playwright() as playwright:
        chromium = playwright.chromium.launch(executable_path=shutil.which("chromium"), args=["--no-sandbox"])
        yield chromium
        chromium.close()


@pytest.fixture
def command(tmp_path):
    """command(arguments) -> the process, which ends with the test at the latest"""
    given = {"BRACKENFEN_TOKEN": TOKEN, "XDG_CONFIG_HOME": "/nowhere"}
    with contextlib.ExitStack() as stack:

        def start(*arguments, **changes):
            whole = [sys.executable, "-m", "brackenfen.sync_command", *map(str, arguments)]
            pipes = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE}
            process = stack.enter_context(subprocess.Popen(whole, env=os.environ | given | changes, cwd=tmp_path, text=True, **pipes))
            stack.callback(process.kill)
            return process

        yield start


@pytest.fixture
def report(command, tmp_path):
    """report(arguments) -> exit code, document, page"""

    def run(*arguments, **changes):
        process = command("report", "data", "--json", *arguments, **changes)
        out, err = process.communicate(timeout=60)
        assert "Traceback" not in err and TOKEN not in out + err
        page = tmp_path / "report.html"
        return process.returncode, json.loads(out), page.read_text() if page.exists() else err

    return run


@pytest.fixture
def data(tmp_path):
    (tmp_path / "data").mkdir()
    return tmp_path / "data"


def at(seconds, **event):
    return json.dumps({"time": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(1.7e9 + seconds)), "level": "INFO", **event}) + "\n"


def synced(seconds, era=1, version=1):
    return at(seconds, event_type="log", message="", format=SYNCED, args=[era, version, 3, 1000, 0.1])


def manifest(data, kind="feature"):
    files = {"features/u/a.arrow": {"kind": kind, "size_bytes": 1, "sha256": "0" * 64}}
    (data / "manifest.json").write_text(json.dumps({"version": 3, "era_number": 1, "files": files}))


def test_a_watch_through_an_outage_and_an_era_as_people_see_it(browser, command, report, tool, serve, data, tmp_path, wait_until):
    tool("sample", tmp_path / "eras", "--source", "--files", 24, "--bytes", "200kB", "--eras", 2, "--universes", "liquid_500")
    tool("publish", tmp_path / "eras/era-1", tmp_path / "tree", "--era", 1, "--version", 1)
    (tmp_path / "faults").write_text("*:status=503,times=2\n")
    server = serve(tmp_path / "tree", "--fault-file", tmp_path / "faults", "--token", TOKEN)
    (tmp_path / "watch.toml").write_text(f'server = "{server.url}"\ndirectory = "data"\npoll_interval_seconds = 0.1\n')
    events = tmp_path / "events"
    watch = command("watch", "-c", "watch.toml", "--events", events)
    wait_until(lambda: events.exists() and '"Synced era 1' in events.read_text())
    tool("publish", tmp_path / "eras/era-2", tmp_path / "tree", "--era", 2, "--version", 2)
    wait_until(lambda: '"Era transition to era 2' in events.read_text())
    assert report("--events", events)[1]["state"] == "in_step"
    watch.send_signal(signal.SIGTERM)
    watch.communicate(timeout=20)
    assert report("--events", events)[1]["state"] == "unknown"
    code, document, _ = report("--events", events, "--verify", "-s", server.url)
    assert (code, document["state"], document["era_number"], document["verified"]["valid"]) == (0, "in_step", 2, True)

    said, asked = [], []
    page = browser.new_page()
    page.on("console", lambda message: said.append(message.text))
    page.on("pageerror", lambda error: said.append(str(error)))
    page.on("request", lambda request: asked.append(request.url))
    for scheme in ("light", "dark"):
        page.emulate_media(color_scheme=scheme)
        for width in (320, 600, 1280):
            page.set_viewport_size({"width": width, "height": 900})
            page.goto(f"file://{tmp_path}/report.html")
            assert page.evaluate("document.documentElement.scrollWidth") <= width and page.locator(".chart svg:visible").count() == 1
            assert page.evaluate(CONTRAST) >= 4.5, (scheme, width)
            page.evaluate("document.querySelectorAll('details').forEach(part => part.open = true)")
            assert page.evaluate("document.documentElement.scrollWidth") <= width and page.evaluate(CONTRAST) >= 4.5
    assert said == [] and set(asked) == {f"file://{tmp_path}/report.html"} and len(page.content()) < 10**6
    text = page.locator("main").inner_text()
    for told in ("In step", "Era 2, version 2", "1 outage", "HTTP 503", "Transition to era 2", "Every file was read"):
        assert told in text, told
    seen = page.locator("body").aria_snapshot()
    assert page.evaluate("document.documentElement.lang") == "en" and page.locator("h1").count() == 1
    for told in ("banner", "main", "contentinfo", 'In step" [level=1]', 'What happened" [level=2]', 'img "Bytes', "rowheader", 'table "The last '):
        assert told in seen, seen
    page.goto(f"file://{tmp_path}/report.html")
    page.keyboard.press("Tab")
    assert page.evaluate("[document.activeElement.tagName, getComputedStyle(document.activeElement).outlineStyle]") == ["SUMMARY", "solid"]
    page.keyboard.press("Enter")
    assert page.locator("details[open]").count() == 1
    page.close()


def test_hostile_texts_are_inert_and_a_long_log_stays_a_small_page(browser, report, data, tmp_path):
    manifest(data, HOSTILE)
    with (tmp_path / "events").open("w") as log:
        log.write(at(0, event_type="watch_started", server=f"https://user:{TOKEN}@example.com"))
        for turn in range(5_000):  # more of everything than a page could show
            second = 600 * turn
            outage = {"endpoint": HOSTILE, "status_sequence": [], "exception_sequence": [HOSTILE, f"https://user:{TOKEN}@example.com/"]}
            log.write(at(second, event_type="sync_unavailable_status", **outage))
            log.write(at(second + 60, event_type="sync_recovered_status", elapsed_seconds=60, **outage))
            log.write(at(second + 61, event_type="log", message=f"{turn} {HOSTILE}", format=f"{turn}", args=[]).replace("INFO", "WARNING"))
            log.write(synced(second + 62, turn, turn))
    code, _, content = report("--events", "events")
    assert code == 0 and len(content) < 10**6 and "5,000 outages" in content and "the last 2,000." in content and TOKEN not in content and "user:" not in content
    page = browser.new_page()
    asked = []
    page.on("request", lambda request: asked.append(request.url))
    page.goto(f"file://{tmp_path}/report.html")
    assert page.locator("script, img, iframe, object, link").count() == 0 and "owned" != page.title() and len(asked) == 1
    assert "<img src=" in page.locator("main").inner_text()
    page.close()


LOG = at(0, event_type="watch_started") + synced(1)
CASES = {
    "empty directory": (lambda data: None, "", 0, "empty", "There is no manifest yet"),
    "manifest cut": (lambda data: (data / "manifest.json").write_text('{"version": 3, "fi'), LOG, 3, "damaged", "doctor tells"),
    "rotation state": (lambda data: (manifest(data), (data / "feature-rotation-state.json").touch()), LOG, 3, "damaged", "feature-rotation-state.json"),
    "nobody watched": (manifest, None, 0, "unknown", "no log of watch"),
    "log is none": (manifest, "\x00\xff\n[]\n{}\n" + "[" * 100_000 + '\n{"time": "0001-01-01T00:00:00Z", "event_type": "log"}\n', 0, "unknown", "5 lines of the log could not be read"),
    "log is cut": (manifest, LOG + synced(2)[:40], 0, "in_step", "The last line of the log is half-written"),
    "outage lasts": (manifest, LOG + at(2, event_type="sync_unavailable_status", endpoint="/era/current", reason="maintenance"), 0, "waiting", "the log of watch tells of maintenance"),
    "polls fail": (manifest, LOG + at(2, event_type="log", message="Poll once failed: no", format="", args=[]) + at(3, event_type="watch_ended"), 0, "failing", "Poll once failed: no"),
    "verify said": (manifest, LOG + at(2, event_type="verified", files=3, corrupted=1, missing=0), 0, "in_step", "1 file damaged"),
}  # fmt: skip


@pytest.mark.parametrize(("plant", "log", "code", "state", "told"), CASES.values(), ids=CASES)
def test_whatever_is_there_gives_a_page_that_says_so(report, data, tmp_path, plant, log, code, state, told):
    plant(data)
    with (tmp_path / "events").open("w") as writing:  # as watch has it open
        writing.write(log or "")
        writing.flush()
        done, document, content = report(*(["--events", "events"] if log is not None else []))
    assert (done, document["state"], told in content) == (code, state, True), (document, content)


def test_verify_leaves_its_word_in_the_log_and_damage_has_its_exit_code(command, report, data, tmp_path):
    manifest(data)
    assert command("verify", "-d", "data", "--events", "events").wait(60) == 3
    code, document, content = report("--events", "events", "--verify")
    assert (code, document["state"], document["verified"]["missing_files"]) == (3, "damaged", ["features/u/a.arrow"])
    assert json.loads((tmp_path / "events").read_text())["missing"] == 1 and "1 file missing" in content


@pytest.mark.parametrize(("output", "changes", "told"), [
    ("data/manifest.json", {}, "is the library's own"),
    ("link/report.html", {}, "is the library's own"),
    ("events", {}, "is the file of events"),
    ("/dev/null", {}, "no regular file"),
    ("nowhere/report.html", {}, "cannot be written"),
    ("report.html", {"PYTHONPATH": "broken"}, "pip install 'brackenfen-sync[report]'"),
])  # fmt: skip
def test_nothing_is_written_where_it_must_not_be(report, data, tmp_path, output, changes, told):
    manifest(data)
    before = (data / "manifest.json").read_bytes()
    (tmp_path / "link").symlink_to("data")
    (tmp_path / "events").write_text("")
    (tmp_path / "broken").mkdir()
    (tmp_path / "broken/jinja2.py").write_text("raise ModuleNotFoundError(\"No module named 'jinja2'\", name='jinja2')")
    code, document, _ = report("-o", output, "--events", "events", **{name: f"{value}:{os.environ[name]}" for name, value in changes.items()})
    assert code == 2 and told in document["error"]["message"] and (data / "manifest.json").read_bytes() == before
    assert sorted(path.name for path in tmp_path.iterdir()) == ["broken", "data", "events", "link"]
