"""A world for browser tests: a zarvel-serverd on a folder of its own, TCP clients that speak as
the world's own client does, headless Chromium, and what the pages show."""

import json
import os
import re
import shutil
import socket
import subprocess
import time
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

LIMIT = 20  # seconds any one wait may take
SIZES = ((390, 844), (1280, 800), (1920, 1080))  # with screenshots
EDGES = ((360, 740), (2560, 1440))  # the narrowest and the widest screen the floor is made for


def fail(message):
    raise AssertionError(message)


def make_world(binary, folder, **settings):
    """A fresh world folder; each keyword sets that key of zarvel.ini (enabled=False: no bot)."""
    subprocess.run([binary, "--init", "--folder", folder], check=True, stdout=subprocess.DEVNULL)
    ini = os.path.join(folder, "zarvel.ini")
    with open(ini) as f:
        text = f.read()
    for key, value in settings.items():
        value = str(value).lower() if isinstance(value, bool) else str(value)
        text, found = re.subn(rf"(?m)^{key}=.*$", f"{key}={value}", text)
        if found != 1:
            fail(f"zarvel.ini has no one key {key}")
    with open(ini, "w") as f:
        f.write(text)
    return folder


class Server:
    """A zarvel-serverd on a world folder, any free port; its page on the given web address."""

    def __init__(self, binary, folder, web):
        ini = os.path.join(folder, "zarvel.ini")
        with open(ini) as f:
            text = f.read()
        text = re.sub(r"(?m)^listen=.*$", "listen=" + web, text)
        with open(ini, "w") as f:
            f.write(text)
        self.process = subprocess.Popen(
            [binary, "--headless", "--port", "0", "--folder", folder],
            stdout=subprocess.PIPE, stdin=subprocess.PIPE, text=True, encoding="latin-1")
        self.port = None
        self.url = None
        self.read_start()
        if self.url is None:
            self.stop()
            fail("the server printed no floor page")

    def read_start(self):
        """Reads the log up to the lines of a Start: the world's port (any free one at each
        Start) and the floor page's address."""
        self.port = None
        deadline = time.monotonic() + LIMIT
        while (self.port is None or self.url is None) and time.monotonic() < deadline:
            line = self.process.stdout.readline()
            if not line:
                break
            if m := re.match(r"Listening on port (\d+)$", line.strip()):
                self.port = int(m.group(1))
            if m := re.match(r"Floor page on (http://\S+)$", line.strip()):
                self.url = m.group(1)
        if self.port is None:
            self.stop()
            fail("the server printed no port")

    def get(self, path):
        with urllib.request.urlopen(self.url + path.lstrip("/"), timeout=5) as reply:
            return reply.read().decode("utf-8")

    def state(self):
        return json.loads(self.get("state.json"))

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class Client:
    """A TCP client of the world, as the world's own client speaks."""

    def __init__(self, port, source="127.0.0.1"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5,
                                             source_address=(source, 0))
        self.sock.setblocking(False)
        self.received = b""

    def send(self, payload):
        data = payload.encode("latin-1")
        self.sock.setblocking(True)
        self.sock.sendall(str(len(data)).encode() + b" " + data)
        self.sock.setblocking(False)

    def drain(self):
        """Takes what has come, without waiting."""
        timeout = self.sock.gettimeout()
        self.sock.setblocking(False)
        try:
            while chunk := self.sock.recv(65536):
                self.received += chunk
        except BlockingIOError:
            pass
        finally:
            self.sock.settimeout(timeout)

    def wait_until(self, check, what):
        """Reads until check() holds, for LIMIT seconds at most."""
        deadline = time.monotonic() + LIMIT
        self.sock.setblocking(True)
        try:
            while not check():
                left = deadline - time.monotonic()
                if left <= 0:
                    fail(f"the client never got {what}")
                self.sock.settimeout(left)
                try:
                    chunk = self.sock.recv(65536)
                except socket.timeout:
                    continue
                if not chunk:
                    fail(f"the server closed the connection before {what}")
                self.received += chunk
        finally:
            self.sock.setblocking(False)

    def wait_for(self, needle):
        self.wait_until(lambda: needle in self.received, repr(needle))

    def payloads(self):
        """What the client was sent, one payload each, without the frames."""
        self.drain()
        text = self.received.decode("latin-1")
        return re.findall(r"# (.*?)##", text, re.S)

    def login(self, name, register=True):
        if register:
            # A connection's packets after a REGISTER wait until the account is written.
            self.send(f"REGISTER {name} pw{name} {name}@example.org 1,2,3 a b c d e hi")
        self.received = b""
        self.send(f"LOGIN {name} pw{name}")
        # Its own USERS line comes by broadcast: everybody has been told by then.
        self.wait_for(b"USERS \r" + name.encode() + b" \n")

    def close(self):
        self.sock.close()


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--window-size=900,860", "--user-data-dir=" + profile):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    return webdriver.Chrome(service=Service(driver), options=options)


def view_size(driver, width, height, theme="light"):
    """The page's viewport as a device of that size shows it, a phone's with touch."""
    phone = width < 600
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": width, "height": height, "deviceScaleFactor": 1, "mobile": phone})
    driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": phone})
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
        "features": [{"name": "prefers-color-scheme", "value": theme}]})


def wait(driver, what, check, clients=()):
    def done(_):
        for c in clients:
            c.drain()
        return check()
    try:
        return WebDriverWait(driver, LIMIT, poll_frequency=0.05).until(done)
    except Exception as error:
        fail("the page never showed " + what + f" ({error!r}): " + json.dumps(driver.execute_script(
            "return [window.zarvelFloor && window.zarvelFloor.avatars(),"
            " window.zarvelFloor && window.zarvelFloor.link(),"
            " document.getElementById('said').textContent]")))


def page_avatars(driver):
    return {a["name"]: a for a in driver.execute_script("return window.zarvelFloor.avatars()")
            if not a["hidden"]}


def link(driver):
    return driver.execute_script("return window.zarvelFloor.link()")


def no_sideways_scroll(driver, where):
    """The page is no wider than its view: nothing to scroll sideways, no line cut off."""
    wide = driver.execute_script(
        "const d = document.documentElement; return [d.scrollWidth, d.clientWidth]")
    if wide[0] > wide[1]:
        fail(f"{where}: the page is {wide[0]} px wide in a view of {wide[1]} px")


def overlap(a, b):
    return (min(a["right"], b["right"]) - max(a["left"], b["left"]) > 0.5 and
            min(a["bottom"], b["bottom"]) - max(a["top"], b["top"]) > 0.5)


def check_boxes(driver, where):
    """No two name labels or bubbles overlap, no bubble covers an avatar, and each is inside
    the floor; the floor's box is inside the view."""
    boxes = driver.execute_script("return window.zarvelFloor.boxes()")
    items, stage, view = boxes["items"], boxes["stage"], boxes["view"]
    frame = boxes["frame"]
    if frame["left"] < -0.5 or frame["right"] > view["width"] + 0.5 or stage["top"] < -0.5:
        fail(f"{where}: the floor {frame} is not inside the view {view}")
    no_sideways_scroll(driver, where)
    for a in items:
        if a["kind"] == "bubble":
            for body in boxes["bodies"]:
                if overlap(a, body):
                    fail(f"{where}: the bubble {a['text']!r} covers the avatar of {body['name']}")
    for i, a in enumerate(items):
        inside = (a["left"] >= stage["left"] - 0.5 and a["right"] <= stage["right"] + 0.5 and
                  a["top"] >= stage["top"] - 0.5 and a["bottom"] <= stage["bottom"] + 0.5)
        if not inside:
            fail(f"{where}: the {a['kind']} {a['text']!r} {a} leaves the floor {stage}")
        for b in items[i + 1:]:
            if overlap(a, b):
                fail(f"{where}: the {a['kind']} {a['text']!r} overlaps the {b['kind']} {b['text']!r}")
    return items


def settle(driver):
    wait(driver, "everything at rest", lambda: driver.execute_script(
        "return window.zarvelFloor.settled()"))




CONTRAST = """
// The contrast of every text on the page against what is behind it, computed here from the
// colours the browser draws; and of each palette colour written as a name in the list and in
// a bubble. Gives the texts below 4.5:1.
const lum = (rgb) => { const c = rgb.map((v) => { v /= 255;
  return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
  return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]; };
const parse = (text) => { const n = text.match(/[\\d.]+/g).map(Number); return [n[0], n[1], n[2], n.length > 3 ? n[3] : 1]; };
const behind = (node) => {  // the background drawn behind a node, alpha laid over what is under it
  const layers = [];
  for (let e = node; e; e = e.parentElement) {
    const s = getComputedStyle(e);
    const c = parse(s.backgroundColor);
    if (c[3] > 0) layers.push(c);
    if (c[3] >= 1) break;
  }
  let rgb = [255, 255, 255];
  for (const c of layers.reverse()) rgb = rgb.map((v, i) => v * (1 - c[3]) + c[i] * c[3]);
  return rgb;
};
const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
const low = [];
const check = (e, what) => {
  const s = getComputedStyle(e);
  const fg = parse(s.color);
  const bg = behind(e);
  const opacity = (() => { let o = 1; for (let n = e; n; n = n.parentElement) o *= Number(getComputedStyle(n).opacity); return o; })();
  const drawn = fg.slice(0, 3).map((v, i) => bg[i] + (v - bg[i]) * fg[3] * opacity);
  const r = ratio(drawn, bg);
  if (r < 4.5) low.push(`${what}: ${r.toFixed(2)}`);
};
for (const e of document.querySelectorAll("body *")) {
  if (!e.offsetParent && getComputedStyle(e).position !== "fixed") continue;
  if (e.closest(".sr-only") || e.disabled) continue;
  const own = [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
  if (own) check(e, `${e.tagName.toLowerCase()}.${e.className} ${JSON.stringify(e.textContent.slice(0, 30))}`);
}
const Z = window.Zarvel;
const bg = getComputedStyle(document.documentElement).getPropertyValue("--bg").trim();
const bubble = getComputedStyle(document.documentElement).getPropertyValue("--bubble-bg").trim();
for (const colour of Z.PALETTE) {
  for (const [where, back] of [["list", document.getElementById("said")], ["bubble", null]]) {
    const box = document.createElement("span");
    box.style.background = where === "bubble" ? bubble : bg;
    const name = document.createElement("span");
    name.textContent = "Name";
    name.style.color = Z.inkOn(colour, where === "bubble" ? bubble : bg);
    box.append(name);
    (back || document.body).append(box);
    check(name, `the name colour ${colour} in the ${where}`);
    box.remove();
  }
}
return low;
"""


def low_contrast(driver):
    """Every text below 4.5:1 against its background, computed in the page."""
    return driver.execute_script(CONTRAST)


def accessible_names(driver):
    """The names of every node in Chromium's own accessibility tree."""
    driver.execute_cdp_cmd("Accessibility.enable", {})
    tree = driver.execute_cdp_cmd("Accessibility.getFullAXTree", {})
    names = []
    for node in tree["nodes"]:
        name = node.get("name", {}).get("value")
        if name and not node.get("ignored"):
            names.append((node.get("role", {}).get("value"), name))
    return names
