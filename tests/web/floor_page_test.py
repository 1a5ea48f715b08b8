#!/usr/bin/env python3
"""Opens the floor page of a real server in headless Chromium and checks, from the page itself,
that it follows what the clients are told: two users log in, one walks, one chats and dances,
one leaves; the server restarts and the page comes back by itself. Scrapes /metrics.

    floor_page_test.py --server build/zarvel-serverd [--screenshot docs/floor-page.png]

Exits 77 (skipped) when Chromium, its driver or Selenium is missing."""

import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    print("selenium is not installed: skipped")
    sys.exit(77)

LIMIT = 20  # seconds any one wait may take


def fail(message):
    raise AssertionError(message)


class Server:
    """A zarvel-serverd on a fresh folder, any free port; its page on the given web address."""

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
        deadline = time.monotonic() + LIMIT
        while (self.port is None or self.url is None) and time.monotonic() < deadline:
            line = self.process.stdout.readline()
            if not line:
                break
            if m := re.match(r"Listening on port (\d+)$", line.strip()):
                self.port = int(m.group(1))
            if m := re.match(r"Floor page on (http://\S+)$", line.strip()):
                self.url = m.group(1)
        if self.port is None or self.url is None:
            self.stop()
            fail("the server printed no port or no floor page")

    def get(self, path):
        with urllib.request.urlopen(self.url + path.lstrip("/"), timeout=5) as reply:
            return reply.read().decode("utf-8")

    def state(self):
        return json.loads(self.get("state.json"))

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock.setblocking(False)

    def send(self, payload):
        data = payload.encode("latin-1")
        self.sock.setblocking(True)
        self.sock.sendall(str(len(data)).encode() + b" " + data)
        self.sock.setblocking(False)

    def drain(self):
        try:
            while self.sock.recv(65536):
                pass
        except BlockingIOError:
            pass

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
    driver = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    return webdriver.Chrome(service=Service(driver), options=options)


def wait(driver, what, check, clients=()):
    def done(_):
        for c in clients:
            c.drain()
        result = check()
        if os.environ.get("FLOOR_DEBUG"):
            print(what, driver.execute_script("return window.zarvelFloor.avatars()"))
        return result
    try:
        return WebDriverWait(driver, LIMIT, poll_frequency=0.1).until(done)
    except Exception as error:
        fail("the page never showed " + what + f" ({error!r}): " + json.dumps(driver.execute_script(
            "return [window.zarvelFloor && window.zarvelFloor.avatars(), document.getElementById(\"said\").textContent]")))


def page_avatars(driver):
    return {a["name"]: a for a in driver.execute_script("return window.zarvelFloor.avatars()")
            if not a["hidden"]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--screenshot")
    args = parser.parse_args()
    if not (shutil.which("chromium") or os.path.exists("/usr/bin/chromium")) or not (
            shutil.which("chromedriver") or os.path.exists("/usr/bin/chromedriver")):
        print("chromium or chromedriver is missing: skipped")
        return 77

    work = tempfile.mkdtemp(prefix="zarvel-floor-")
    folder = os.path.join(work, "world")
    subprocess.run([args.server, "--init", "--folder", folder], check=True,
                   stdout=subprocess.DEVNULL)
    server = Server(args.server, folder, "127.0.0.1:0")
    driver = None
    clients = []
    try:
        driver = browser(os.path.join(work, "profile"))
        driver.get(server.url)
        wait(driver, "the live link", lambda: driver.execute_script(
            "return window.zarvelFloor && window.zarvelFloor.live()"))
        if driver.find_elements("css selector", ".tile").__len__() != 17 + 25 * 16:
            fail("the floor is not drawn from the height map")
        if not driver.find_elements("css selector", '.object[data-name="fridgeA"]'):
            fail("no fridge on the floor")
        blocked = driver.find_elements("css selector", ".tile.blocked")
        if len(blocked) != 15:
            fail(f"{len(blocked)} blocked tiles drawn, the map has 15")

        walker, talker = Client(server.port), Client(server.port)
        clients = [walker, talker]
        for c, name in ((walker, "Ada"), (talker, "Bo")):
            c.send(f"REGISTER {name} pw{name} {name}@example.org 1,2,3 a b c d e hi")
            time.sleep(0.3)  # the account is written beside the event loop
            c.send(f"LOGIN {name} pw{name}")
        wait(driver, "both users", lambda: {"Ada", "Bo"} <= page_avatars(driver).keys(), clients)

        walker.send("Move 5 7")
        talker.send("CHAT <b>hello</b> page")
        # The text keeps the space after the command word, as every client gets it.
        wait(driver, "the chat bubble", lambda: (page_avatars(driver).get("Bo") or {}).get(
            "bubble") == "<b>hello</b> page", clients)
        if driver.find_elements("css selector", ".bubble b"):
            fail("user text became markup")
        talker.send("Dance")
        wait(driver, "the dance mark", lambda: page_avatars(driver)["Bo"]["dance"], clients)
        wait(driver, "the walker arrive", lambda: (page_avatars(driver)["Ada"]["x"],
                                                   page_avatars(driver)["Ada"]["y"]) == (5, 7),
             clients)

        def agree():
            state = {a["name"]: (a["x"], a["y"]) for a in server.state()["avatars"]}
            shown = {n: (a["x"], a["y"]) for n, a in page_avatars(driver).items()}
            return state == shown and {"Ada", "Bo"} <= shown.keys()
        wait(driver, "the avatars where /state.json says", agree, clients)
        online = {u["name"]: u for u in server.state()["online"]}
        if not online.get("Vexari", {}).get("host") or online["Ada"]["host"]:
            fail("the bot is not shown as the host")
        if "pwAda" in server.get("state.json") or "example.org" in server.get("state.json"):
            fail("the state tells what clients are not told")

        if args.screenshot:
            walker.send("CarryDrink")
            talker.send("SHOUT Welcome to the floor!")
            wait(driver, "the shout", lambda: (page_avatars(driver)["Bo"]["bubble"] or "").endswith(
                "floor!") and page_avatars(driver)["Ada"]["drink"] == "beer", clients)
            time.sleep(0.5)  # the walk's last step, drawn smoothly
            driver.save_screenshot(args.screenshot)

        metrics = server.get("metrics")
        values = dict(re.findall(r"(?m)^(zarvel_\w+) (\S+)$", metrics))
        for name, least in (("zarvel_users_online", 3), ("zarvel_logins_total", 0),
                            ("zarvel_broadcasts_total", 1), ("zarvel_movement_ticks_total", 1),
                            ("zarvel_floor_pages", 1), ("zarvel_up", 1)):
            if name not in values or float(values[name]) < least:
                fail(f"/metrics: {name} is {values.get(name)}, expected at least {least}")

        talker.close()
        clients.remove(talker)
        wait(driver, "the user who left disappear", lambda: "Bo" not in page_avatars(driver),
             clients)

        # A restart of the server on the same page address: the page comes back by itself.
        address = server.url[len("http://"):].rstrip("/")
        server.stop()
        wait(driver, "that the server went", lambda: not driver.execute_script(
            "return window.zarvelFloor.live()"))
        server = Server(args.server, folder, address)
        wait(driver, "the page reconnect", lambda: driver.execute_script(
            "return window.zarvelFloor.live()") and "Ada" not in page_avatars(driver))
    finally:
        for c in clients:
            c.close()
        if driver is not None:
            driver.quit()
        server.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("floor page: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
