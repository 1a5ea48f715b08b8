// The play page: a browser player over the WebSocket /play, one binary message per packet
// payload each way, the bytes as the world's own client sends and receives them. The floor is
// drawn from the live feed, as the floor page draws it. No password is kept: it leaves the
// form when it is sent, and the bytes sent are wiped.
"use strict";

(function () {
  const LOOKS = 9; // choices offered for each of trousers, shirt and head
  const NOT_IN_NAME = /[\s\\/:*?"<>|#]/;
  const STEP_WAIT_MS = 1100; // two movement ticks and a little: a walk that brings no step by then is stuck
  const LETTERS = "letters of Western European languages";

  const $ = (id) => document.getElementById(id);
  const answer = $("answer");

  const view = new Zarvel.FloorView(
    {
      stage: $("floor"),
      fitBox: document.querySelector("main"),
      here: $("online-here"),
      other: $("online-other"),
      countHere: $("count-here"),
      countOther: $("count-other"),
      said: $("said"),
      link: $("link"),
      summary: $("floor-text"),
      newBelow: $("new-below"),
      toggle: $("said-toggle"),
    },
    { onTile: (x, y) => walk(x, y) },
  );
  let floorRoom = null; // room 0 as the live feed has it, shown while out of the world
  const feed = new Zarvel.LiveFeed(view, {
    onSnapshot: (s) => {
      floorRoom = s.room;
      if (!session) view.setRoom(floorRoom, 0);
    },
  });

  // --- bytes: one character is one byte, both ways ---

  function bytesOf(text) {
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) {
      const code = text.charCodeAt(i);
      if (code > 255) return null;
      bytes[i] = code;
    }
    return bytes;
  }

  function textOf(buffer) {
    const bytes = new Uint8Array(buffer);
    let text = "";
    for (let i = 0; i < bytes.length; i += 8192) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192));
    }
    return text;
  }

  function notLatin1(text) {
    return [...new Set([...text].filter((ch) => ch.codePointAt(0) > 255))].join(" ");
  }

  // --- the session: one connection from the login to the leave ---

  let session = null; // {socket, name, state: "opening" | "waiting" | "in", room, objectsFor, rows}
  let mode = "login";

  function tell(text, kind) {
    answer.textContent = text;
    answer.dataset.kind = kind || "info";
  }

  function send(payload) {
    if (!session || session.socket.readyState !== WebSocket.OPEN) return false;
    const bytes = bytesOf(payload);
    if (!bytes) {
      tell(`Only ${LETTERS} can be sent; not ${notLatin1(payload)}`, "bad");
      return false;
    }
    session.socket.send(bytes);
    return true;
  }

  // Opens a connection and sends the packets in order once it is open, then wipes them.
  function open(name, packets, afterRegister) {
    const scheme = location.protocol === "https:" ? "wss" : "ws";
    const socket = new WebSocket(`${scheme}://${location.host}/play`);
    socket.binaryType = "arraybuffer";
    session = { socket, name, state: "opening", room: 0, afterRegister, refusedRoom: null };
    const current = session;
    setStateClass();
    socket.onopen = () => {
      current.state = "waiting";
      for (const bytes of packets) {
        socket.send(bytes);
        bytes.fill(0);
      }
      packets.length = 0;
    };
    socket.onmessage = (e) => received(current, typeof e.data === "string" ? e.data : textOf(e.data));
    socket.onclose = (e) => closed(current, e);
  }

  function received(current, payload) {
    if (current !== session) return;
    if (current.walking && payload.startsWith(`STATUS \r${current.name} `) && payload.includes("/mv ")) {
      current.walking = null; // the walk is under way
    }
    if (payload === "ERROR: login in") {
      refused(current);
    } else if (payload.startsWith("HEIGHTMAP ")) {
      current.rows = payload.slice("HEIGHTMAP ".length).split("\r");
      if (current.state === "waiting") {
        // The map comes first of what a LOGIN that was taken brings.
        current.state = "in";
        current.objectsFor = null;
        enteredWorld(current);
      } else if (current.loginAgain) {
        current.loginAgain = false;
        current.objectsFor = null;
        tell("Back on the floor.", "ok");
      } else if (current.objectsFor === 1) {
        enteredRoom(current, 1, []);
      }
    } else if (payload.startsWith("OBJECTS ")) {
      const lines = payload.split("\r");
      const number = Number(lines[0].slice("OBJECTS ".length));
      const objects = lines.slice(1).map((line) => {
        const f = line.split(" ");
        return { name: f[0], x: Number(f[1]), y: Number(f[2]) };
      }).filter((o) => o.name && Number.isFinite(o.x) && Number.isFinite(o.y));
      if (number === 0 && current.rows) {
        enteredRoom(current, 0, objects);
      } else if (number === 1) {
        current.objectsFor = 1; // its map follows
      }
    }
  }

  function enteredWorld(current) {
    view.setOwn(current.name);
    $("me").textContent = current.name;
    $("back-name").value = current.name;
    // A registration gets no answer: a name that existed already logs in with its own password.
    tell(current.afterRegister ? `Logged in as ${current.name}: the name is yours, new or not.` :
         `Logged in as ${current.name}.`, "ok");
    setStateClass();
    $("line").focus();
  }

  function enteredRoom(current, number, objects) {
    const from = current.room;
    current.room = number;
    current.objectsFor = null;
    current.known = current.known || {};
    current.known[number] = { rows: current.rows, objects };
    view.setRoom(current.known[number], number);
    $("where").textContent = number === 0 ? "on the floor" : "in the other room";
    $("away").hidden = number !== 0;
    $("back").hidden = number === 0;
    view.showOnline();
    // The button pressed is gone: the focus goes where the next step is.
    if (number !== from) $(number === 1 ? "back-password" : "line").focus();
  }

  function refused(current) {
    const said = 'The server answered "ERROR: login in"';
    if (current.loginAgain) {
      // A refused LOGIN still counts the connection in room 0, without a map for it.
      current.loginAgain = false;
      tell(`${said}: the password was not taken. The server now counts you in the main room.`, "bad");
      if (current.known && current.known[0]) enteredRoom(current, 0, current.known[0].objects);
      return;
    }
    if (current.afterRegister) {
      tell(`${said} to the login after the registration (a registration gets no answer): the name ` +
           "may be taken already, or not allowed, or this address has registered too many accounts " +
           "this hour.", "bad");
    } else {
      tell(`${said}: no login with that name and password. The password may be wrong, there may be ` +
           "no account of that name, the name may be barred, or this address made too many wrong " +
           "tries and must wait a few minutes.", "bad");
    }
    session = null;
    current.socket.close(1000);
    setStateClass();
    $("password").focus();
  }

  // What the server's Close frame says, in words; null when it said nothing of its own.
  function closeWords(e) {
    const why = e.reason;
    switch (e.code) {
      case 4001: return `You were ${why || "kicked"} by the operator.`;
      case 4003: return `You are ${why || "banned"}.`;
      case 1001: return "The server is stopping: log in again when it has started.";
      case 1008: return `The server refused the connection: ${why || "too many connections from your address"}.`;
      case 1013: return `${why ? why.charAt(0).toUpperCase() + why.slice(1) : "The world is full: try again later"}.`;
      default: return null;
    }
  }

  function closed(current, e) {
    if (current !== session) return;
    const reason = e.reason ? ` (the server said: ${e.reason})` : "";
    const words = closeWords(e);
    if (words) {
      tell(words, "bad");
    } else if (feed.started === false && current.state !== "in") {
      tell("The server is stopped: nobody can log in until the operator starts it again.", "bad");
    } else if (current.state === "opening") {
      tell(`Could not open a connection to the world${reason}: the server refused it (too many ` +
           "connections from your address, or play is switched off here).", "bad");
    } else if (current.state === "waiting") {
      tell(`The server closed the connection before it answered${reason}: the world may be full, or ` +
           "this address banned or at its limit of connections.", "bad");
    } else {
      tell(`The server closed the connection${reason}: a kick or a ban, the server stopping, or the ` +
           "network. You are out of the world; log in to come back.", "bad");
    }
    leftWorld();
  }

  function leftWorld() {
    session = null;
    view.setOwn(null);
    if (floorRoom) view.setRoom(floorRoom, 0);
    setStateClass();
  }

  function setStateClass() {
    const inWorld = !!session && session.state === "in";
    document.body.classList.toggle("out", !inWorld);
    document.body.classList.toggle("in", inWorld);
    $("enter").hidden = inWorld;
    $("controls").hidden = !inWorld;
    $("enter-button").disabled = !!session && !inWorld;
  }

  // --- the form ---

  for (const id of ["pants", "shirt", "head"]) {
    const select = $(id);
    for (let i = 1; i <= LOOKS; i++) select.append(new Option(String(i), String(i)));
    select.value = String(1 + Math.floor(Math.random() * LOOKS));
  }

  function setMode(next) {
    mode = next;
    $("mode-login").setAttribute("aria-pressed", String(mode === "login"));
    $("mode-register").setAttribute("aria-pressed", String(mode === "register"));
    $("register-fields").hidden = mode !== "register";
    $("password").autocomplete = mode === "register" ? "new-password" : "current-password";
    $("enter-button").textContent = mode === "register" ? "Register and log in" : "Log in";
  }
  $("mode-login").addEventListener("click", () => setMode("login"));
  $("mode-register").addEventListener("click", () => setMode("register"));

  // What the protocol cannot carry, in plain words; null when it can.
  function problem(what, value, { name = false, optional = false } = {}) {
    if (!value) return optional ? null : `The ${what} is empty.`;
    if (notLatin1(value)) return `The ${what} holds characters the world cannot carry (only ${LETTERS}): ${notLatin1(value)}`;
    if (/[\x00-\x1f\x7f]/.test(value)) return `The ${what} holds a control character.`;
    if (/\s/.test(value)) return `The ${what} may not hold a space.`;
    if (name && (NOT_IN_NAME.test(value) || value.includes("..") || value === ".")) {
      return 'A name may not hold \\ / : * ? " < > | # or two dots in a row.';
    }
    return null;
  }

  $("enter").addEventListener("submit", (e) => {
    e.preventDefault();
    if (session) return;
    const password = $("password");
    const name = $("name").value;
    const checks = [problem("name", name, { name: true }), problem("password", password.value)];
    if (mode === "register") {
      checks.push(problem("e-mail", $("email").value, { optional: true }),
                  problem("word about you", $("messenger").value, { optional: true }));
    }
    const first = checks.find((c) => c);
    if (first) {
      tell(first, "bad");
      return;
    }
    const packets = [];
    if (mode === "register") {
      const looks = `${$("pants").value},${$("shirt").value},${$("head").value}`;
      packets.push(bytesOf(`REGISTER ${name} ${password.value} ${$("email").value} ${looks} - - - - - ${$("messenger").value}`));
    }
    packets.push(bytesOf(`LOGIN ${name} ${password.value}`));
    password.value = "";
    tell(mode === "register" ? "Registering…" : "Logging in…");
    open(name, packets, mode === "register");
  });

  $("enter").addEventListener("keydown", (e) => {
    if (e.key === "Escape" && mode === "register") {
      setMode("login");
      $("mode-login").focus();
    }
  });

  // --- in the world ---

  function walk(x, y) {
    if (!session || session.state !== "in") {
      tell("Log in to walk.");
      return;
    }
    if (!send(`Move ${x} ${y}`)) return;
    // A walk whose first step does not come within two ticks is stuck (the way out is taken by
    // others, or the tile cannot be reached): the player is told, and may try again.
    const current = session;
    const own = view.avatars.get(current.name);
    if (own && own.x === x && own.y === y) return;
    const walking = { x, y };
    current.walking = walking;
    clearTimeout(current.walkTimer);
    current.walkTimer = setTimeout(() => {
      if (session !== current || current.walking !== walking) return;
      current.walking = null;
      const now = view.avatars.get(current.name);
      if (!now || now.x !== x || now.y !== y) tell("That tile cannot be reached now: try again.", "bad");
    }, STEP_WAIT_MS);
  }

  function say(command) {
    const line = $("line");
    if (!line.value) return;
    if (notLatin1(line.value)) {
      tell(`Only ${LETTERS} can be sent; not ${notLatin1(line.value)}`, "bad");
      return;
    }
    if (send(`${command} ${line.value}`)) line.value = "";
  }

  $("chat").addEventListener("submit", (e) => {
    e.preventDefault();
    say("CHAT");
  });
  $("shout").addEventListener("click", () => say("SHOUT"));
  $("line").addEventListener("keydown", (e) => {
    if (e.key === "Escape") $("line").value = "";
  });
  const actions = {
    dance: "Dance",
    stop: "STOP",
    beer: "CHAT beer", // the host hands one out on these words
    coffee: "CHAT coffee",
    drop: "DROPDRINK",
    away: "GOAWAY",
  };
  for (const [id, payload] of Object.entries(actions)) $(id).addEventListener("click", () => send(payload));
  $("leave").addEventListener("click", () => {
    if (!session) return;
    const current = session;
    session = null;
    current.socket.close(1000);
    tell("You left the world.", "info");
    leftWorld();
    $("name").focus();
  });
  $("back").addEventListener("submit", (e) => {
    e.preventDefault();
    const password = $("back-password");
    const bad = problem("password", password.value);
    if (bad) {
      tell(bad, "bad");
      return;
    }
    const bytes = bytesOf(`LOGIN ${session.name} ${password.value}`);
    password.value = "";
    session.loginAgain = true;
    session.socket.send(bytes);
    bytes.fill(0);
  });
  $("back").addEventListener("keydown", (e) => {
    if (e.key === "Escape") $("back-password").value = "";
  });

  // What the page shows, for scripts and tests.
  window.zarvelFloor = {
    avatars: () => view.report(),
    online: () => view.online.slice(),
    live: () => feed.live(),
    started: () => feed.started,
    stale: () => !!view.stale,
    link: () => $("link").textContent,
    boxes: () => view.boxes(),
    settled: () => view.settled(),
    setClock: (now) => { view.now = now; },
  };
  window.zarvelPlay = {
    state: () => (session ? session.state : "out"),
    room: () => (session ? session.room : null),
    answer: () => answer.textContent,
    walk: (x, y) => walk(x, y),
  };

  setMode("login");
  setStateClass();
  feed.start();
})();
