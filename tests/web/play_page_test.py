#!/usr/bin/env python3
"""Plays the world from the play page in headless Chromium, beside the world's own clients: two
browser players and TCP clients in one world. The browsers register and log in, walk by
clicking, chat, shout, dance, fetch a drink and drop it; a TCP client receives for a browser
player exactly the payloads it receives for a TCP player doing the same, and the browsers show
the TCP player. A browser's tenth wrong password locks its address out as a TCP client's
would; a kick and a ban reach a browser player; a page of another origin is refused; closing
the tab sends the leave. One player uses the keyboard alone and touch, at a phone's size, and
the page keeps no password.

    play_page_test.py --server build/zarvel-serverd [--screenshots DIR]

Exits 77 (skipped) when Chromium, its driver or Selenium is missing."""

import argparse
import http.server
import os
import re
import shutil
import sys
import tempfile
import threading

try:
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys
    from browser_world import (Client, Server, browser, fail, low_contrast, make_world,
                               no_sideways_scroll, page_avatars, settle, view_size, wait)
except ImportError:
    print("selenium is not installed: skipped")
    sys.exit(77)

PASSWORD_MARK = "Kept-nowhere-7"  # a password that must not be found in the page afterwards


def state(driver):
    return driver.execute_script("return window.zarvelPlay.state()")


def answer(driver):
    return driver.execute_script("return window.zarvelPlay.answer()")


def open_play(driver, site):
    driver.get(site + "play")
    wait(driver, "the live floor", lambda: driver.execute_script(
        "return window.zarvelFloor && window.zarvelFloor.live()"))


def enter(driver, name, password, register=False):
    """Fills the form as a person would and sends it."""
    if register:
        driver.find_element("id", "mode-register").click()
        for field, value in (("pants", "1"), ("shirt", "2"), ("head", "3")):
            driver.execute_script("document.getElementById(arguments[0]).value = arguments[1]",
                                  field, value)
        driver.find_element("id", "email").send_keys(f"{name}@example.org")
        driver.find_element("id", "messenger").send_keys("hi")
    else:
        driver.find_element("id", "mode-login").click()
    for field, value in (("name", name), ("password", password)):
        box = driver.find_element("id", field)
        box.clear()
        box.send_keys(value)
    driver.find_element("id", "enter-button").click()


def enter_and_wait(driver, name, password, register=False):
    enter(driver, name, password, register)
    wait(driver, f"{name} in the world", lambda: state(driver) == "in"
         and page_avatars(driver).get(name, {}).get("own"))


def click_tile(driver, x, y):
    driver.find_element("css selector", f'.tile[data-x="{x}"][data-y="{y}"]').click()


def say(driver, text, shout=False):
    line = driver.find_element("id", "line")
    line.send_keys(text)
    if shout:
        driver.find_element("id", "shout").click()
    else:
        line.send_keys(Keys.ENTER)


class Watcher:
    """A TCP client that logs in and keeps what it is sent."""

    def __init__(self, server, name):
        self.client = Client(server.port)
        self.client.login(name)
        self.seen = 0

    def wait_for(self, check, what):
        def found():
            payloads = self.client.payloads()
            for i in range(self.seen, len(payloads)):
                if check(payloads[i]):
                    self.seen = i + 1
                    return True
            return False
        self.client.wait_until(found, what)

    def about(self, name, since):
        """The payloads about one user from index since on, the name made P, without the
        statuses the timers repeat (their number depends on the moment)."""
        kept = []
        for p in self.client.payloads()[since:]:
            if p.startswith("STATUS \r") and "/mv " not in p:
                continue
            body = p.split("\r", 1)[1] if p.startswith(("CHAT \r", "SHOUT \r", "USERS \r", "STATUS \r")) else p
            if body.split(" ", 1)[0] == name:
                kept.append(p.replace(name, "P"))
        return kept


# What a player does, and what the watcher sees when each step has taken effect.
STEPS = (
    ("walk", "STATUS \r{n} 2,4,0,4,4/"),
    ("chat", "CHAT \r{n}  hello there"),
    ("quiet", "STATUS \r{n} 2,4,0,4,4/"),
    ("shout", "SHOUT \r{n}  HEY all"),
    ("dance", "{n} 2,4,0,4,4//dance/"),
    ("stop", "{n} 2,4,0,4,4//"),
    ("beer", "{n} 2,4,0,4,4///talk//carryd beer/"),
    ("quiet", "STATUS \r{n} 2,4,0,4,4///carryd beer/"),
    ("drop", "{n} 2,4,0,4,4//"),
)


def play_in_browser(driver, step):
    if step == "walk":
        click_tile(driver, 2, 4)
    elif step == "chat":
        say(driver, "hello there")
    elif step == "shout":
        say(driver, "HEY all", shout=True)
    elif step in ("dance", "stop", "beer", "drop"):
        driver.find_element("id", step).click()


def play_over_tcp(client, step):
    payload = {"walk": "Move 2 4", "chat": "CHAT hello there", "shout": "SHOUT HEY all",
               "dance": "Dance", "stop": "STOP", "beer": "CHAT beer", "drop": "DROPDRINK"}.get(step)
    if payload:
        client.send(payload)


def check_together(drivers, server, site):
    """A browser player and a TCP player doing the same: the watcher gets the same payloads
    for both, and the browsers show the TCP player."""
    wren, yara = drivers
    watcher = Watcher(server, "Obi")
    try:
        for driver in drivers:
            open_play(driver, site)
        enter_and_wait(yara, "Yara", "yarapw", register=True)
        if answer(yara) != "Logged in as Yara: the name is yours, new or not.":
            fail(f"the answer to a registration: {answer(yara)!r}")
        since = len(watcher.client.payloads())
        enter_and_wait(wren, "Wren", "wrenpw", register=True)
        wait(yara, "Wren on Yara's floor", lambda: "Wren" in page_avatars(yara))
        for step, effect in STEPS:
            play_in_browser(wren, step)
            watcher.wait_for(lambda p: p == effect.format(n="Wren"), f"Wren's {step}")
        wait(yara, "Wren's walk and drink on Yara's floor", lambda: (
            lambda a: a and (a["x"], a["y"]) == (2, 4) and not a["drink"])(page_avatars(yara).get("Wren")))
        # Closing the tab is the leave.
        wren.execute_script("window.open('about:blank')")
        play_tab = wren.current_window_handle
        wren.close()
        wren.switch_to.window([h for h in wren.window_handles if h != play_tab][0])
        watcher.wait_for(lambda p: p == "Wren 250,250,0,1,1/", "Wren's leave")
        browser_payloads = watcher.about("Wren", since)

        since = len(watcher.client.payloads())
        tess = Client(server.port)
        tess.login("Tess")
        for step, effect in STEPS:
            play_over_tcp(tess, step)
            watcher.wait_for(lambda p: p == effect.format(n="Tess"), f"Tess's {step}")
        wait(yara, "Tess's walk on Yara's floor", lambda: (
            lambda a: a and (a["x"], a["y"]) == (2, 4))(page_avatars(yara).get("Tess")))
        said = yara.find_element("id", "said").text
        if "Tess: hello there" not in said or "Tess shouts: HEY all" not in said:
            fail(f"Yara's page does not show Tess's chat: {said!r}")
        tess.close()
        watcher.wait_for(lambda p: p == "Tess 250,250,0,1,1/", "Tess's leave")
        tcp_payloads = watcher.about("Tess", since)
        if browser_payloads != tcp_payloads:
            fail("a browser player and a TCP player doing the same are told apart:\n"
                 f"  browser {browser_payloads}\n  tcp     {tcp_payloads}")
        if len(browser_payloads) < 10:
            fail(f"too little compared: {browser_payloads}")
        # A line that names the player has the name marked on the player's page.
        watcher.client.send("CHAT see you, yara")
        wait(yara, "Yara's name marked", lambda: yara.execute_script(
            "return [...document.querySelectorAll('#said mark.me')].map((m) => m.textContent)") == ["yara"],
             [watcher.client])
    finally:
        watcher.client.close()


def check_other_room(driver, server):
    """To the other room and back: it is drawn as its two rows with the player on them, no
    stray box and no sideways scroll; back on the floor, the tile the player stood on is free
    for anybody else to walk to."""
    # Walks first after a line is quiet: the talk timer settles a walk that starts while it talks.
    wait(driver, "Yara quiet", lambda: not page_avatars(driver)["Yara"]["talk"])
    click_tile(driver, 5, 7)
    wait(driver, "Yara on 5,7", lambda: (page_avatars(driver)["Yara"]["x"],
                                         page_avatars(driver)["Yara"]["y"]) == (5, 7))
    driver.find_element("id", "away").click()
    wait(driver, "the other room", lambda: driver.execute_script("return window.zarvelPlay.room()") == 1)
    for width, height in ((360, 740), (390, 844), (1280, 800), (1920, 1080), (2560, 1440)):
        view_size(driver, width, height)
        settle(driver)
        no_sideways_scroll(driver, f"the other room at {width}")
        rows = driver.execute_script("return new Set([...document.querySelectorAll('.tile')].map((t) => t.dataset.y)).size")
        # Drawn at the page's next frame after the room or the size changed.
        wait(driver, f"the player drawn in the other room at {width}",
             lambda: driver.find_elements("css selector", ".avatar.own"))
        own = driver.find_element("css selector", ".avatar.own")
        tile = driver.find_element("css selector", ".tile")
        if rows != 2 or own.location["y"] - tile.location["y"] >= 2 * tile.size["height"]:
            fail(f"the other room at {width}: {rows} rows, the player drawn off them")
        if driver.find_element("id", "back-name").is_displayed():
            fail("the other room shows the hidden name box")
    driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
    driver.find_element("id", "back-password").send_keys("yarapw")
    driver.find_element("css selector", "#back button").click()
    wait(driver, "Yara back on the floor", lambda: answer(driver) == "Back on the floor.")
    other = Client(server.port)
    try:
        other.login("Ugo")
        other.send("Move 5 7")
        wait(driver, "Ugo walk to the tile Yara stood on", lambda: (lambda a: a and (a["x"], a["y"]) == (5, 7))(
            page_avatars(driver).get("Ugo")), [other])
    finally:
        other.close()


def check_stuck_walk(driver, server):
    """A walk whose way out is taken brings no step, as the world has it (three users on the
    entry's three neighbours, then a fourth walker from the entry: TCP and browser alike); the
    page tells the player, and a try after one of them moved away goes."""
    blockers = []
    try:
        for i, (name, goal) in enumerate((("Wa", (1, 0)), ("Wb", (3, 0)), ("Wc", (2, 1)))):
            c = Client(server.port, source=f"127.0.3.{i + 1}")
            blockers.append(c)
            c.login(name)
            c.send("Move %d %d" % goal)
        wait(driver, "the entry's neighbours taken", lambda: all(
            (lambda a: a and (a["x"], a["y"]) == g)(page_avatars(driver).get(n))
            for n, g in (("Wa", (1, 0)), ("Wb", (3, 0)), ("Wc", (2, 1)))), blockers)
        # Over TCP: the fourth walker's Move is answered by its status where it stands.
        fourth = Client(server.port, source="127.0.3.9")
        blockers.append(fourth)
        fourth.login("Wd")
        fourth.send("Move 6 6")
        fourth.wait_for(b"STATUS \rWd 2,0,0,")
        if b"Wd 2,0,0,4,4/mv " in fourth.received:
            fail("the walker with no way out took a step")
        enter_and_wait(driver, "Yara", "yarapw")
        click_tile(driver, 6, 5)
        wait(driver, "the word that the walk is stuck",
             lambda: answer(driver) == "That tile cannot be reached now: try again.", blockers)
        blockers[2].send("Move 8 8")
        wait(driver, "the way out free", lambda: page_avatars(driver)["Wc"]["y"] > 1, blockers)
        click_tile(driver, 6, 5)
        wait(driver, "Yara on 6,5", lambda: (page_avatars(driver)["Yara"]["x"],
                                             page_avatars(driver)["Yara"]["y"]) == (6, 5), blockers)
    finally:
        for c in blockers:
            c.close()


def check_twelve_walkers(server):
    """Twelve users log in and are ordered to walk at once: the entry tile has three neighbours,
    the first three walkers of the tick take them, and the finder answers the others that their
    start is walled in; the tick settles them where they stand, and their walk is over (the
    world's rule for every client; a walk in a crowd ends so too when its way is taken for a
    tick). Ordered again once the way is free, each sets off."""
    walkers = []
    try:
        for i in range(12):
            c = Client(server.port, source=f"127.0.5.{i + 1}")
            walkers.append(c)
            c.login(f"Tw{i}")
        goals = {i: (3 + i, 5 + i % 4) for i in range(12)}
        for i, c in enumerate(walkers):
            c.send("Move %d %d" % goals[i])
        watcher = walkers[0]

        def last(i):
            """Where the watcher last saw the walker: a status's tile, or a step's new tile."""
            found = re.findall(rf"Tw{i} (\d+),(\d+),0,\d,\d/(?:mv (\d+),(\d+),0/)?",
                               watcher.received.decode("latin-1"))
            if not found:
                return None
            x, y, nx, ny = found[-1]
            return (int(nx), int(ny)) if nx else (int(x), int(y))

        def stepped(i):
            return f"Tw{i} ".encode() in watcher.received and re.search(
                rf"Tw{i} \d+,\d+,0,\d,\d/mv ".encode(), watcher.received)
        watcher.wait_until(lambda: all(not stepped(i) and last(i) == (2, 0) or (
            stepped(i) and last(i) != (2, 0)) for i in range(12)), "every walk begun or ended")
        stuck = [i for i in range(12) if not stepped(i)]
        if not stuck or len(stuck) > 9:
            fail(f"walkers that never stepped: {stuck}")
        # Ordered again, those still at the entry, round after round once the way out is free:
        # a few set off each time.
        for _ in range(len(stuck)):
            if not stuck:
                break
            watcher.wait_until(lambda: not any(last(i) in ((1, 0), (3, 0), (2, 1))
                                               for i in range(12)), "the way out free")
            since = len(watcher.received)
            for i in stuck:
                walkers[i].send("Move %d %d" % goals[i])
            watcher.wait_until(lambda: all(re.search(rf"Tw{i} \d+,\d+,0,\d,\d/".encode(),
                                                     watcher.received[since:]) for i in stuck),
                               "an answer to every try")
            went = [i for i in stuck if re.search(rf"Tw{i} \d+,\d+,0,\d,\d/mv ".encode(),
                                                  watcher.received[since:])]
            if not went:
                fail(f"no walker set off on a try again: {stuck}")
            stuck = [i for i in stuck if i not in went]
        if stuck:
            fail(f"walkers that never set off: {stuck}")
    finally:
        for c in walkers:
            c.close()


def check_kick_and_ban(driver, server):
    server.command("kick Yara being rude")
    wait(driver, "the kick", lambda: state(driver) == "out")
    if answer(driver) != "You were kicked: being rude by the operator.":
        fail(f"after a kick: {answer(driver)!r}")
    enter_and_wait(driver, "Yara", "yarapw")
    driver.find_element("id", "beer").click()
    wait(driver, "Yara's beer", lambda: page_avatars(driver)["Yara"]["drink"] == "beer")
    driver.find_element("id", "coffee").click()
    wait(driver, "the coffee in place of the beer", lambda: page_avatars(driver)["Yara"]["drink"] == "coffee")
    check_other_room(driver, server)
    server.command("ban Yara 1h spamming")
    wait(driver, "the ban", lambda: state(driver) == "out")
    if not re.fullmatch(r"You are banned until \S+: spamming\.", answer(driver)):
        fail(f"after a ban: {answer(driver)!r}")
    enter(driver, "Yara", "yarapw")
    wait(driver, "the banned name refused", lambda: 'answered "ERROR: login in"' in answer(driver))
    if state(driver) != "out":
        fail("a refused login left the page in the world")
    server.command("unban Yara")
    # A login while the server is stopped is told so.
    server.command("stop")
    wait(driver, "the stop", lambda: driver.execute_script("return window.zarvelFloor.started() === false"))
    enter(driver, "Yara", "yarapw")
    wait(driver, "the word that the server is stopped", lambda: answer(driver).startswith(
        "The server is stopped"))
    server.command("start")
    server.read_start()
    wait(driver, "the start", lambda: driver.execute_script("return window.zarvelFloor.started()"))
    enter_and_wait(driver, "Yara", "yarapw")
    server.command("stop")
    wait(driver, "the stop told", lambda: answer(driver).startswith("The server is stopping"))
    server.command("start")
    server.read_start()


def check_other_origin(driver, site):
    """A page of another origin, here a plain page on another port, cannot open the play
    connection; the handshake is refused before the world sees it."""
    class Page(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = b"<!DOCTYPE html><title>elsewhere</title><p>elsewhere"
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    elsewhere = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    serving = threading.Thread(target=elsewhere.serve_forever, daemon=True)
    serving.start()
    try:
        driver.get(f"http://127.0.0.1:{elsewhere.server_port}/")
        result = driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const socket = new WebSocket(arguments[0]);
            socket.onopen = () => done("open");
            socket.onclose = () => done("refused");
        """, site.replace("http://", "ws://") + "play")
    finally:
        elsewhere.shutdown()
        elsewhere.server_close()
    if result != "refused":
        fail(f"a page of another origin opened {site}play: {result}")


def check_lockout(driver, server, site):
    """Ten wrong passwords from the browser lock its address out, as a TCP client's would:
    then even the right one is refused from there, and taken from another address."""
    Client(server.port).login("Lou")
    open_play(driver, site)
    for i in range(10):
        enter(driver, "Lou", f"wrong{i}")
        wait(driver, f"wrong password {i + 1} refused", lambda: state(driver) == "out"
             and "ERROR: login in" in answer(driver))
        driver.execute_script("document.getElementById('answer').textContent = ''")
    enter(driver, "Lou", "pwLou")
    wait(driver, "the locked address refused", lambda: state(driver) == "out"
         and "ERROR: login in" in answer(driver))
    locked = Client(server.port, source="127.0.0.1")
    locked.send("LOGIN Lou pwLou")
    locked.wait_for(b"ERROR: login in")
    locked.close()
    elsewhere = Client(server.port, source="127.0.0.2")
    elsewhere.login("Lou", register=False)
    elsewhere.close()


def check_keyboard_and_touch(driver, site, screenshots, name="Kim"):
    """At a phone's size: the form, the chat line, the floor and Escape with keys alone, a walk
    by a tap; after the login the password is nowhere in the page."""
    view_size(driver, 390, 844)
    open_play(driver, site)
    keys = ActionChains(driver)

    def focused():
        return driver.execute_script("return document.activeElement && document.activeElement.id")

    def tab_to(element_id, limit=20):
        for _ in range(limit):
            if focused() == element_id:
                return
            keys.send_keys(Keys.TAB).perform()
        fail(f"Tab never reached #{element_id} (at #{focused()})")

    driver.execute_script("document.activeElement && document.activeElement.blur()")
    tab_to("mode-register")
    keys.send_keys(Keys.ENTER).perform()
    tab_to("name")
    keys.send_keys(name).perform()
    tab_to("password")
    keys.send_keys(PASSWORD_MARK).perform()
    tab_to("email")
    keys.send_keys(f"{name.lower()}@example.org", Keys.ENTER).perform()
    wait(driver, f"{name} in the world", lambda: state(driver) == "in")
    if focused() != "line":
        fail(f"after the login the focus is on #{focused()}, not the chat line")

    leaks = driver.execute_script("""
        const secrets = [arguments[0], arguments[0].toLowerCase()];
        const holds = (text) => secrets.some((secret) => text.includes(secret));
        const found = [];
        if (localStorage.length || sessionStorage.length) found.push("storage");
        if (document.cookie) found.push("cookie");
        for (const input of document.querySelectorAll("input"))
            if (holds(input.value)) found.push("input " + input.id);
        if (holds(document.documentElement.outerHTML)) found.push("markup");
        for (const key of Object.keys(window))
            try { if (holds(JSON.stringify(window[key]) || "")) found.push("window." + key); }
            catch (e) {}
        return found;
    """, PASSWORD_MARK)
    if leaks:
        fail(f"the password is kept in the page: {leaks}")

    # Walks first: the talk timer settles a walk that starts within a second after a chat.
    # The arrows start from the player's own tile, once the page has drawn the player.
    wait(driver, "the player drawn on the floor",
         lambda: driver.find_elements("css selector", ".avatar.own"))
    tab_to("floor")
    keys.send_keys(Keys.ARROW_DOWN, Keys.ARROW_DOWN).perform()
    picked = driver.find_element("id", "floor").get_attribute("aria-label")
    if not picked.endswith("tile 2, 2"):
        fail(f"the arrow keys picked {picked!r}")
    # The tile picked is drawn above every name and bubble.
    above = driver.execute_script("""
        const z = (e) => Number(getComputedStyle(e).zIndex) || 0;
        const cursor = document.querySelector('.cursor');
        return [...document.querySelectorAll('.label, .bubble')].every((e) => z(cursor) > z(e))
            && cursor.parentElement === document.querySelector('.label').parentElement""")
    if not above:
        fail("the tile picked is drawn under names or bubbles")
    keys.send_keys(Keys.ENTER).perform()
    wait(driver, f"{name} walk by the keys", lambda: (page_avatars(driver)[name]["x"],
                                                  page_avatars(driver)[name]["y"]) == (2, 2))
    keys.send_keys(Keys.ESCAPE).perform()
    if driver.execute_script("return !document.querySelector('.cursor').hidden"):
        fail("Escape left the tile picked")

    # A tap on a tile.
    tile = driver.find_element("css selector", '.tile[data-x="4"][data-y="2"]')
    r = driver.execute_script("const r = arguments[0].getBoundingClientRect();"
                              "return [r.left + r.width / 2, r.top + r.height / 2]", tile)
    point = [{"x": r[0], "y": r[1]}]
    driver.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": "touchStart", "touchPoints": point})
    driver.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": "touchEnd", "touchPoints": []})
    wait(driver, f"{name} walk by a tap", lambda: (page_avatars(driver)[name]["x"],
                                               page_avatars(driver)[name]["y"]) == (4, 2))
    line = driver.find_element("id", "line")
    tab_to("line", 40)
    keys.send_keys("typed then taken back").perform()
    keys.send_keys(Keys.ESCAPE).perform()
    if line.get_attribute("value"):
        fail("Escape left the chat line")
    keys.send_keys("hi from the keys", Keys.ENTER).perform()
    # On a phone the history is a drawer, its button in reach without scrolling past the floor.
    toggle = driver.find_element("id", "said-toggle")
    r = toggle.rect
    if r["y"] + r["height"] > 844 or r["height"] < 44:
        fail(f"the chat's button {r} is out of reach or too small")
    toggle.click()
    wait(driver, "the chat sent with Enter", lambda: f"{name}: hi from the keys" in
         driver.find_element("id", "said").text)
    small = driver.execute_script("""return [...document.querySelectorAll('button, a, input, select, .tile')]
        .filter((e) => e.offsetParent && !e.closest('.sr-only'))
        .map((e) => [e.id || e.className || e.tagName, e.getBoundingClientRect()])
        .filter(([, r]) => r.height < 44 || r.width < 44)
        .map(([what, r]) => `${what} ${Math.round(r.width)}x${Math.round(r.height)}`)""")
    if small:
        fail(f"tap targets under 44 px on a phone: {small[:8]}")
    toggle.click()
    driver.find_element("id", "beer").click()
    wait(driver, f"{name}'s beer", lambda: page_avatars(driver)[name]["drink"] == "beer")
    driver.execute_script("window.scrollTo(0, 0)")
    settle(driver)
    if screenshots:
        driver.save_screenshot(os.path.join(screenshots, "play-390x844.png"))
    driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def check_readme_session(driver, site, world_port, screenshots):
    """The README's first session, in a browser: register guest, walk to 2,2, ask for a beer
    and for radioida. Its pictures are the README's."""
    def shot(name):
        if screenshots:
            driver.execute_script("window.scrollTo(0, 0)")
            settle(driver)
            driver.save_screenshot(os.path.join(screenshots, name))

    view_size(driver, 1280, 800)
    open_play(driver, site)
    driver.find_element("id", "mode-register").click()
    for field, value in (("name", "guest"), ("password", "secret"), ("email", "guest@example.org"),
                         ("messenger", "Hello")):
        driver.find_element("id", field).send_keys(value)
    for field, value in (("pants", "3"), ("shirt", "5"), ("head", "7")):
        driver.execute_script("document.getElementById(arguments[0]).value = arguments[1]",
                              field, value)
    shot("session-1-register.png")
    # Every text and control of the form reads at 4.5:1 at least, in both themes.
    for theme in ("light", "dark"):
        view_size(driver, 1280, 800, theme)
        # The names are written again in the theme's inks as the page hears of the change.
        try:
            wait(driver, f"the form read at 4.5:1 in the {theme} theme", lambda: not low_contrast(driver))
        except AssertionError:
            fail(f"the form in the {theme} theme: text below 4.5:1: {low_contrast(driver)}")
    view_size(driver, 1280, 800)
    driver.find_element("id", "enter-button").click()
    wait(driver, "guest in the world", lambda: state(driver) == "in"
         and page_avatars(driver).get("guest", {}).get("own"))
    click_tile(driver, 2, 2)
    wait(driver, "guest on 2,2", lambda: (page_avatars(driver)["guest"]["x"],
                                          page_avatars(driver)["guest"]["y"]) == (2, 2))
    shot("session-2-walked.png")
    say(driver, "beer")
    wait(driver, "the beer and the host's thanks", lambda: page_avatars(driver)["guest"]["drink"] == "beer"
         and "Vexari: kiitos" in driver.find_element("id", "said").text)
    say(driver, "radioida")
    radio = f"Vexari: 2 users online. Port {world_port} Drinks: Beer, Coffee, Olut"
    wait(driver, "the host's radioida", lambda: radio in driver.find_element("id", "said").text)
    shot("session-3-beer.png")
    for theme in ("light", "dark"):
        view_size(driver, 1280, 800, theme)
        settle(driver)
        try:
            wait(driver, f"the world read at 4.5:1 in the {theme} theme", lambda: not low_contrast(driver))
        except AssertionError:
            fail(f"the world in the {theme} theme: text below 4.5:1: {low_contrast(driver)}")
        no_sideways_scroll(driver, f"the play page in the {theme} theme")
    view_size(driver, 1280, 800)
    # What the world cannot carry is said in words a player knows.
    say(driver, "price 5 \u20ac")
    wait(driver, "the word about the euro sign", lambda: answer(driver) ==
         "Only letters of Western European languages can be sent; not \u20ac")
    driver.find_element("id", "line").clear()
    driver.find_element("id", "leave").click()
    wait(driver, "guest out", lambda: state(driver) == "out" and "guest" not in page_avatars(driver))
    driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--screenshots")
    args = parser.parse_args()
    if not (shutil.which("chromium") or os.path.exists("/usr/bin/chromium")) or not (
            shutil.which("chromedriver") or os.path.exists("/usr/bin/chromedriver")):
        print("chromium or chromedriver is missing: skipped")
        return 77
    return run(args.server, args.screenshots, lambda server: server.url)


def run(binary, screenshots, site_of):
    work = tempfile.mkdtemp(prefix="zarvel-play-")
    servers = []
    drivers = []
    try:
        world = Server(binary, make_world(binary, os.path.join(work, "world")), "127.0.0.1:0")
        servers.append(world)
        # Loopback is no exempt address here, so that its logins are limited as anybody's.
        strict = Server(binary, make_world(binary, os.path.join(work, "strict"), enabled=False,
                                           exempt=""), "127.0.0.1:0")
        servers.append(strict)
        for i in range(2):
            drivers.append(browser(os.path.join(work, f"profile{i}")))
        check_together(drivers, world, site_of(world))
        check_kick_and_ban(drivers[1], world)
        check_stuck_walk(drivers[1], world)
        check_twelve_walkers(world)
        check_other_origin(drivers[1], site_of(world))
        # On a floor nobody has walked yet, before the lockout of its address.
        check_keyboard_and_touch(drivers[1], site_of(strict), screenshots)
        check_lockout(drivers[0], strict, site_of(strict))
        session = Server(binary, make_world(binary, os.path.join(work, "session")), "127.0.0.1:0")
        servers.append(session)
        check_readme_session(drivers[0], site_of(session), session.port, screenshots)
        for driver in drivers:
            errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"
                      and not re.search(r"/(live|play)\b", e["message"])]
            if errors:
                fail(f"the browser reported errors: {errors}")
    finally:
        for driver in drivers:
            driver.quit()
        for server in servers:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("play page: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
