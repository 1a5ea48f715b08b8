#!/usr/bin/env python3
"""Opens the floor page of a real server in headless Chromium and checks, from the page itself,
that it follows what the clients are told: users log in, walk, chat, dance and leave; a page
opened right after a login draws that user; a stop, a start and a restart show at once; six
users on one tile with long chat lines are drawn without one name or bubble over another or
out of sight, at a phone's, a laptop's and a wide screen's size. Scrapes /metrics.

    floor_page_test.py --server build/zarvel-serverd [--screenshots DIR]

With --screenshots the pictures of the crowded floor go to DIR. Exits 77 (skipped) when
Chromium, its driver or Selenium is missing."""

import argparse
import os
import re
import shutil
import sys
import tempfile
import urllib.error
import urllib.request

try:
    from browser_world import (EDGES, SIZES, Client, Server, accessible_names, browser,
                               check_boxes, fail, link, low_contrast, make_world,
                               no_sideways_scroll, page_avatars, settle, view_size, wait)
except ImportError:
    print("selenium is not installed: skipped")
    sys.exit(77)


def check_follows(driver, server, clients):
    """Two users log in, walk, chat, dance and leave; the page keeps up, and tells no secret."""
    driver.get(server.url)
    wait(driver, "the live link", lambda: driver.execute_script(
        "return window.zarvelFloor && window.zarvelFloor.live()"))
    if len(driver.find_elements("css selector", ".tile")) != 17 + 25 * 16:
        fail("the floor is not drawn from the height map")
    if not driver.find_elements("css selector", '.object[data-name="fridgeA"]'):
        fail("no fridge on the floor")
    # The server's grid blocks none of the floor: the map's top row is drawn as floor too.
    if driver.find_elements("css selector", ".tile.blocked"):
        fail("tiles are drawn blocked that the server's grid lets avatars walk on")
    try:
        urllib.request.urlopen(server.url + "favicon.ico", timeout=5).close()
    except urllib.error.HTTPError as error:
        fail(f"favicon.ico: {error.code}")

    walker, talker = Client(server.port), Client(server.port)
    clients += [walker, talker]
    walker.login("Ada")
    talker.login("Bo")
    wait(driver, "both users", lambda: {"Ada", "Bo"} <= page_avatars(driver).keys(), clients)

    # Along the top row, and then on: it never stands on a tile drawn as wall.
    # (Leftwards, away from the host, who walks to his place on the right at his Start.)
    walker.send("Move 0 0")
    wait(driver, "the walker along the top row", lambda: (page_avatars(driver)["Ada"]["x"],
                                                          page_avatars(driver)["Ada"]["y"]) == (0, 0), clients)
    if driver.find_elements("css selector", '.tile.blocked[data-y="0"]'):
        fail("an avatar walked on a row drawn as wall")
    walker.send("Move 5 7")
    talker.send("CHAT <b>hello</b> page")
    wait(driver, "the chat bubble", lambda: (page_avatars(driver).get("Bo") or {}).get(
        "bubble") == "<b>hello</b> page", clients)
    if driver.find_elements("css selector", ".bubble b, #said b"):
        fail("user text became markup")
    said = driver.find_elements("css selector", "#said li")[-1].text
    if not re.fullmatch(r"\d\d:\d\d Bo: <b>hello</b> page", said):
        fail(f"the chat line reads {said!r}: a time, the name and the text, one space each")
    talker.send("Dance")
    wait(driver, "the dance mark", lambda: page_avatars(driver)["Bo"]["dance"], clients)
    # Less motion where the system asks for it: no slide, no bob.
    motion = """const a = document.querySelector('.avatar.dancing');
        return [getComputedStyle(a).transitionDuration, getComputedStyle(a.querySelector('.body')).animationName]"""
    if driver.execute_script(motion)[1] == "none":
        fail("the dancer does not bob")
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
        "features": [{"name": "prefers-reduced-motion", "value": "reduce"}]})
    if driver.execute_script(motion) != ["0s", "none"]:
        fail(f"with less motion asked for: {driver.execute_script(motion)}")
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
    wait(driver, "the walker arrive", lambda: (page_avatars(driver)["Ada"]["x"],
                                               page_avatars(driver)["Ada"]["y"]) == (5, 7), clients)
    # Who is where, as a screen reader reads it from Chromium's accessibility tree, and the
    # history as a log that is announced.
    wait(driver, "who is where in words", lambda: any(
        name == "Ada at 5, 7" for _, name in accessible_names(driver)), clients)
    if not any(name.startswith("Bo at 2, 0, dancing") for _, name in accessible_names(driver)):
        fail(f"the accessibility tree does not say where Bo is: {accessible_names(driver)}")
    said_box = driver.find_element("id", "said")
    if said_box.get_attribute("role") != "log" or said_box.get_attribute("aria-live") != "polite":
        fail("the history is no polite log")

    def agree():
        state = {a["name"]: (a["x"], a["y"]) for a in server.state()["avatars"]}
        shown = {n: (a["x"], a["y"]) for n, a in page_avatars(driver).items()}
        return state == shown and {"Ada", "Bo"} <= shown.keys()
    wait(driver, "the avatars where /state.json says", agree, clients)
    online = {u["name"]: u for u in server.state()["online"]}
    if not online.get("Vexari", {}).get("host") or online["Ada"]["host"]:
        fail("the bot is not shown as the host")
    if [u["name"] for u in server.state()["online"]] != ["Ada", "Bo", "Vexari"]:
        fail("who is online is not sorted by name")
    state = server.get("state.json")
    if "pwAda" in state or "example.org" in state:
        fail("the state tells what clients are not told")

    metrics = server.get("metrics")
    values = dict(re.findall(r"(?m)^(zarvel_\w+) (\S+)$", metrics))
    for name, least in (("zarvel_users_online", 3), ("zarvel_logins_total", 0),
                        ("zarvel_broadcasts_total", 1), ("zarvel_movement_ticks_total", 1),
                        ("zarvel_floor_pages", 1), ("zarvel_up", 1)):
        if name not in values or float(values[name]) < least:
            fail(f"/metrics: {name} is {values.get(name)}, expected at least {least}")

    # A page opened now shows what was said before it opened.
    driver.refresh()
    wait(driver, "the chat line said before the page opened", lambda: "<b>hello</b> page" in
         driver.find_element("css selector", "#said").text, clients)

    talker.close()
    clients.remove(talker)
    wait(driver, "the user who left disappear", lambda: "Bo" not in page_avatars(driver), clients)
    wait(driver, "the leave as a notice", lambda: driver.find_element(
        "css selector", "#said li.notice").text.endswith("Bo has left the server"), clients)


def check_history(driver, server, clients):
    """The history keeps far more than a screenful: a reader scrolled back keeps the place and
    the text selected while lines come, is told how many came below, and gets to them with one
    press; a hidden page counts the lines unread in its title."""
    talker = Client(server.port)
    clients.append(talker)
    talker.login("Hist")
    driver.get(server.url)
    wait(driver, "the live link", lambda: driver.execute_script("return window.zarvelFloor.live()"))

    def count():
        return driver.execute_script("return document.querySelectorAll('#said li').length")
    first = count()
    for i in range(60):
        talker.send(f"CHAT line {i:03d} of the history")
    wait(driver, "sixty lines", lambda: count() >= first + 60, clients)
    # Scrolled back to the top, the first line selected.
    place = driver.execute_script("""
        const list = document.getElementById('said');
        list.scrollTop = 0;
        const line = [...list.querySelectorAll('li')].find((li) => li.textContent.includes('line 003'));
        line.scrollIntoView({block: 'start'});
        const range = document.createRange();
        range.selectNodeContents(line.querySelector('.text'));
        getSelection().removeAllRanges();
        getSelection().addRange(range);
        window.heldLine = line;
        return [list.scrollTop, line.getBoundingClientRect().top];""")
    for i in range(60, 90):
        talker.send(f"CHAT line {i:03d} of the history")
    wait(driver, "thirty lines more", lambda: count() >= first + 90, clients)
    after = driver.execute_script("""
        const list = document.getElementById('said');
        const line = window.heldLine;
        return [list.scrollTop, line.getBoundingClientRect().top, line.isConnected,
                getSelection().toString(), document.getElementById('new-below').textContent];""")
    if after[0] != place[0] or abs(after[1] - place[1]) > 0.5 or not after[2]:
        fail(f"the place read back moved: {place} then {after}")
    if "line 003 of the history" not in after[3]:
        fail(f"the selection went: {after[3]!r}")
    if after[4] != "30 new lines below":
        fail(f"the mark says {after[4]!r}")
    driver.find_element("id", "new-below").click()
    wait(driver, "the newest line in sight", lambda: driver.execute_script("""
        const list = document.getElementById('said');
        return list.scrollHeight - list.scrollTop - list.clientHeight < 4
            && document.getElementById('new-below').hidden"""))
    # Hidden: the title counts the lines that came.
    driver.execute_script("""
        Object.defineProperty(document, 'hidden', {configurable: true, get: () => true});
        document.dispatchEvent(new Event('visibilitychange'));""")
    for i in range(3):
        talker.send(f"CHAT unread {i}")
    wait(driver, "the unread count in the title", lambda: driver.title == "(3) Zarvel: the floor", clients)
    driver.execute_script("""
        Object.defineProperty(document, 'hidden', {configurable: true, get: () => false});
        document.dispatchEvent(new Event('visibilitychange'));""")
    if driver.title != "Zarvel: the floor":
        fail(f"the title after a look: {driver.title!r}")
    # Five hundred lines are kept, and no more (five talkers, each paced as any sender is).
    more = [Client(server.port, source=f"127.0.6.{k + 1}") for k in range(5)]
    clients += more
    for k, c in enumerate(more):
        c.login(f"More{k}")
    for i in range(90):
        for k, c in enumerate(more):
            c.send(f"CHAT more {k} {i:03d}")
    for k in range(5):
        wait(driver, f"the last line of talker {k}", lambda: f"More{k}: more {k} 089" in driver.execute_script(
            "return document.getElementById('said').textContent"), clients + more)
    if count() != 500:
        fail(f"the history keeps {count()} lines")
    for c in more:
        c.close()
        clients.remove(c)
    talker.close()
    clients.remove(talker)


def check_first_appearance(driver, server, rounds):
    """A page opened right after a LOGIN draws that user, every time."""
    Client(server.port).login("Fay")  # registers the account; its connection goes at once
    for i in range(rounds):
        fay = Client(server.port)
        try:
            fay.login("Fay", register=False)
            driver.get(server.url)
            wait(driver, f"Fay after her login (round {i + 1})",
                 lambda: "Fay" in page_avatars(driver), [fay])
        finally:
            fay.close()
        wait(driver, f"Fay leave (round {i + 1})", lambda: "Fay" not in page_avatars(driver))


def check_stop_and_start(driver, server, clients):
    """Stop empties the floor at once, with the time since; Start draws the world as it is:
    users who were walking (mid-way when Stop came), dancing, talking or carrying a drink are
    gone from the page and /state.json, and stay gone while the timers tick on."""
    walker = clients[0]
    driver.get(server.url)
    wait(driver, "Ada", lambda: "Ada" in page_avatars(driver), clients)
    dancer, talker = Client(server.port), Client(server.port)
    clients += [dancer, talker]
    dancer.login("Dora")
    talker.login("Tam")
    dancer.send("Dance")
    talker.send("CHAT beer")
    talker.send("CHAT hello")
    wait(driver, "the dance and the drink", lambda: page_avatars(driver).get("Dora", {}).get("dance")
         and page_avatars(driver).get("Tam", {}).get("drink") == "beer", clients)
    walker.send("Move 14 24")
    wait(driver, "Ada on her way", lambda: page_avatars(driver)["Ada"]["y"] >= 1, clients)
    server.command("stop")
    wait(driver, "that the server stopped", lambda: driver.execute_script(
        "return window.zarvelFloor.started() === false"), clients)
    if page_avatars(driver) or not link(driver).startswith("the server is stopped, since"):
        fail(f"a stopped server's floor: {link(driver)!r}, {page_avatars(driver)}")
    if server.state()["avatars"]:
        fail(f"a stopped server's /state.json draws {server.state()['avatars']}")
    server.command("start")
    server.read_start()
    wait(driver, "the server started again, without a reload", lambda: driver.execute_script(
        "return window.zarvelFloor.started() && !window.zarvelFloor.stale()"))
    # A newcomer's walk: the timers have ticked many times by its end.
    newcomer = Client(server.port)
    clients.append(newcomer)
    newcomer.login("Nell")
    newcomer.send("Move 2 6")
    wait(driver, "the newcomer's walk", lambda: (lambda a: a and (a["x"], a["y"]) == (2, 6))(
        page_avatars(driver).get("Nell")), [newcomer])
    shown = set(page_avatars(driver))
    state = {a["name"] for a in server.state()["avatars"]}
    online = {u["name"] for u in server.state()["online"]}
    if link(driver) != "live" or shown != online or state != online:
        fail(f"after Start: {link(driver)!r}; drawn {shown}, /state.json {state}, online {online}")
    for c in (walker, dancer, talker):
        c.close()
        clients.remove(c)


def check_crowd(driver, binary, work, screenshots):
    """Six users on one tile, each with a long line: a stack with a count and six bubbles, none
    over another or a name, all inside the floor, at three sizes and in both themes."""
    folder = make_world(binary, os.path.join(work, "crowd"), enabled=False)
    server = Server(binary, folder, "127.0.0.1:0")
    crowd = []
    try:
        names = ["Ada", "Bo", "Cyrille", "Dmitri", "Eve", "Florentina"]
        for name in names:
            crowd.append(Client(server.port))
            crowd[-1].login(name)
        neighbours = Client(server.port), Client(server.port)
        crowd += neighbours
        # Two neighbours of the crowd, each on a tile of its own.
        goals = {"Gus": (3, 1), "Hal": (2, 2)}
        for c, (name, goal) in zip(neighbours, goals.items()):
            c.login(name)
            c.send("Move %d %d" % goal)
        driver.get(server.url)
        wait(driver, "everyone", lambda: len(page_avatars(driver)) == 8 and all(
            (a["x"], a["y"]) == goals[n] for n, a in page_avatars(driver).items() if n in goals),
             crowd)
        # The bubbles stay while the page's clock stands still.
        driver.execute_script("const t = Date.now(); window.zarvelFloor.setClock(() => t)")
        for i, c in enumerate(crowd[:6]):
            c.send(f"CHAT {names[i]} says a rather long line number {i} so that the bubble has to wrap "
                   "over several lines and take up room on the floor")
        wait(driver, "six bubbles", lambda: sum(1 for a in page_avatars(driver).values()
                                                if a["bubble"]) == 6, crowd)
        shown = page_avatars(driver)
        colours = {shown[n]["colour"] for n in names + ["Gus", "Hal"]}
        if len(colours) != 8:
            fail(f"eight users share colours: {colours}")
        if not all(shown[n]["stacked"] for n in names):
            fail("six on one tile are not one stack")
        count = driver.find_element("css selector", ".avatar.stack .count").text
        if count != "6":
            fail(f"the stack counts {count!r}")
        # A newcomer lands in the entry stack, and is in sight under every bubble.
        late = Client(server.port)
        crowd.append(late)
        late.login("Ivo")
        wait(driver, "the newcomer", lambda: "Ivo" in page_avatars(driver), crowd)
        for width, height in SIZES + EDGES:
            for theme in ("light", "dark") if width in (390, 1280) else ("light",):
                view_size(driver, width, height, theme)
                settle(driver)
                # A new size is drawn at the next frame: the boxes are read once it has been.
                driver.execute_async_script(
                    "requestAnimationFrame(() => requestAnimationFrame(arguments[0]))")
                settle(driver)
                items = check_boxes(driver, f"{width}x{height}")
                try:
                    wait(driver, f"every text at 4.5:1 at {width}x{height} {theme}",
                         lambda: not low_contrast(driver))
                except AssertionError:
                    fail(f"{width}x{height} {theme}: text below 4.5:1: {low_contrast(driver)}")
                if sum(1 for i in items if i["kind"] == "bubble") < 3:
                    fail(f"{width}x{height}: hardly a bubble is shown")
                group = [i for i in items if i["kind"] == "label" and "Florentina" in i["text"]]
                if not group or not all(n in group[0]["text"] for n in names):
                    fail(f"{width}x{height}: the stack's label does not name all six")
                # The pictures: each size once, the laptop's in the dark theme.
                if screenshots and (width, height) in SIZES and (theme == "dark") == (width == 1280):
                    driver.save_screenshot(os.path.join(screenshots, f"floor-{width}x{height}-{theme}.png"))
        driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
    finally:
        for c in crowd:
            c.close()
        server.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--screenshots")
    args = parser.parse_args()
    if not (shutil.which("chromium") or os.path.exists("/usr/bin/chromium")) or not (
            shutil.which("chromedriver") or os.path.exists("/usr/bin/chromedriver")):
        print("chromium or chromedriver is missing: skipped")
        return 77

    work = tempfile.mkdtemp(prefix="zarvel-floor-")
    folder = make_world(args.server, os.path.join(work, "world"))
    server = Server(args.server, folder, "127.0.0.1:0")
    driver = None
    clients = []
    try:
        driver = browser(os.path.join(work, "profile"))
        check_follows(driver, server, clients)
        check_history(driver, server, clients)
        check_first_appearance(driver, server, 20)
        check_stop_and_start(driver, server, clients)

        # A restart on the same page address: the page greys the floor and comes back by itself.
        walker = Client(server.port)
        clients.append(walker)
        walker.login("Ada", register=False)
        wait(driver, "Ada again", lambda: "Ada" in page_avatars(driver), clients)
        address = server.url[len("http://"):].rstrip("/")
        server.stop()
        wait(driver, "that the link went", lambda: not driver.execute_script(
            "return window.zarvelFloor.live()"))
        # The process stops its world as it ends: the floor empties, or, when the link went
        # first, shows who was there then, greyed.
        greyed = driver.execute_script("return window.zarvelFloor.stale()")
        if not link(driver).startswith("connection lost at") or (
                "Ada" in page_avatars(driver) and not greyed):
            fail(f"a lost link: {link(driver)!r}")
        server = Server(args.server, folder, address)
        wait(driver, "the page reconnect", lambda: driver.execute_script(
            "return window.zarvelFloor.live()") and "Ada" not in page_avatars(driver))
        if set(page_avatars(driver)) != {u["name"] for u in server.state()["online"]}:
            fail(f"after a restart the page draws {set(page_avatars(driver))}")

        check_crowd(driver, args.server, work, args.screenshots)
        errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"
                  and "/live" not in e["message"]]
        if errors:
            fail(f"the browser reported errors: {errors}")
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
