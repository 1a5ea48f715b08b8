// The drawing that the floor page and the play page share: the room's tiles, the avatars with
// their names, marks and bubbles, who is online, what was said lately and the state of the
// link. It knows nothing of sockets; the pages hand it the floor and its changes. Text from
// users only ever goes into textContent.
"use strict";

(function () {
  const BUBBLE_MS = 4000; // a bubble's least time on the floor, more for a longer line
  const BUBBLE_MS_PER_CHAR = 60;
  const BUBBLE_MS_MAX = 12000;
  const BUBBLE_CHARS = 140; // a longer line is cut in its bubble, and kept whole in the list
  const SAID_KEPT = 500; // lines of the history kept in the list
  const BUBBLE_SHORT = 40; // a bubble with no room for its line tries this much of it
  const SUMMARY_MS = 1500; // the text alternative of the floor changes at most this often
  const STACK_FROM = 5; // this many on one tile are drawn as one stack with a count
  const ASIDE_MIN = 300; // px the lists keep beside the floor on a wide screen
  const GAP = 24;
  const TILE_MIN = 14;
  const TILE_TAP = 44; // a tile on a phone: a finger's tap; the floor scrolls in its box
  const TILE_MAX = 64;
  const TRIES = 8000; // places tried for one box, nearest first: a crowded floor hides the rest
  const TRIES_AFTER_FREE = 1000; // ... and past the first free one, for one off every avatar
  const TRIES_HARD = 3000; // places tried for a bubble, which takes none over an avatar

  // Colours far apart from each other and from the greys of a stale floor, readable on the
  // light and the dark theme.
  const PALETTE = [
    "#f3c300", "#875692", "#f38400", "#a1caf1", "#be0032", "#c2b280", "#008856", "#e68fac",
    "#0067a5", "#f99379", "#604e97", "#f6a600", "#b3446c", "#dcd300", "#882d17", "#8db600",
    "#e25822",
  ];

  // The colour a name is written in on a background: its palette colour, darkened on a light
  // background or lightened on a dark one until it reads at 4.5:1 at least.
  function channel(c) {
    const v = c / 255;
    return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  }
  function rgbOf(text) {
    const short = /^#([0-9a-f])([0-9a-f])([0-9a-f])$/i.exec(text);
    if (short) text = `#${short[1]}${short[1]}${short[2]}${short[2]}${short[3]}${short[3]}`;
    const m = /^#([0-9a-f]{6})$/i.exec(text);
    if (m) return [0, 2, 4].map((i) => parseInt(m[1].slice(i, i + 2), 16));
    const n = (text.match(/[\d.]+/g) || []).map(Number);
    return n.slice(0, 3);
  }
  function luminance([r, g, b]) {
    return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
  }
  function contrast(a, b) {
    const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  }
  const inkCache = new Map();
  function inkOn(colour, background) {
    const key = `${colour}/${background}`;
    if (!inkCache.has(key)) {
      const bg = rgbOf(background);
      const towards = luminance(bg) > 0.18 ? 0 : 255;
      let rgb = rgbOf(colour);
      for (let k = 0; k < 40 && contrast(rgb, bg) < 4.6; k++) {
        rgb = rgb.map((c) => Math.round(c + (towards - c) * 0.08));
      }
      inkCache.set(key, `rgb(${rgb.join(", ")})`);
    }
    return inkCache.get(key);
  }
  // The theme's colour of a custom property, e.g. --bg.
  function themeColour(name) {
    return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  }

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function hash(name) {
    let h = 2166136261;
    for (const ch of name) h = Math.imul(h ^ ch.codePointAt(0), 16777619) >>> 0;
    return h;
  }

  // A name's colour is the one its hash points at, unless another user present holds it:
  // then the next free one, so that nobody on the floor shares a colour while colours last.
  class Colours {
    constructor() {
      this.held = new Map(); // name -> palette index
    }

    of(name) {
      if (!this.held.has(name)) {
        const uses = new Array(PALETTE.length).fill(0);
        for (const i of this.held.values()) uses[i]++;
        const start = hash(name) % PALETTE.length;
        let best = start;
        for (let k = 0; k < PALETTE.length; k++) {
          const i = (start + k) % PALETTE.length;
          if (uses[i] < uses[best]) best = i;
          if (uses[best] === 0) break;
        }
        this.held.set(name, best);
      }
      return PALETTE[this.held.get(name)];
    }

    keepOnly(names) {
      for (const name of [...this.held.keys()]) if (!names.has(name)) this.held.delete(name);
    }
  }

  function overlaps(a, b) {
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
  }

  // The offsets tried around a box's first place, nearest first; moving on in the preferred
  // direction (away from the avatar) counts for less than moving back across it.
  const offsetCache = new Map();
  function offsets(step, reach, direction) {
    const key = `${step}/${reach}/${direction}`;
    if (!offsetCache.has(key)) {
      const list = [];
      const n = Math.ceil(reach / step);
      for (let i = -n; i <= n; i++) {
        for (let j = -n; j <= n; j++) {
          const dx = i * step;
          const dy = j * step;
          const back = dy * direction < 0 ? 1.8 : 1;
          list.push({ dx, dy, cost: Math.hypot(dx, dy * back) });
        }
      }
      list.sort((a, b) => a.cost - b.cost);
      offsetCache.set(key, list);
    }
    return offsetCache.get(key);
  }

  // Places boxes one after the other inside width x height so that none overlaps another, each
  // as near its first place as it can be and, where it can, off every avatar. Items:
  // {w, h, x, y (the first place), reach, direction (1 below, -1 above), step, last}. Gives a
  // position {x, y} for each item, or null where no place was free.
  // An item with hard set takes no place over an avatar at all. placed holds the boxes already
  // on the floor, and takes the new ones.
  function placeBoxes(items, width, height, bodies, placed = []) {
    return items.map((item) => {
      const clampX = (x) => Math.max(0, Math.min(width - item.w, x));
      const clampY = (y) => Math.max(0, Math.min(height - item.h, y));
      const free = (box) => box.w <= width && box.h <= height && !placed.some((p) => overlaps(p, box));
      const covered = (box) => bodies.reduce((n, b) => n + (overlaps(b, box) ? 1 : 0), 0);
      let best = null;
      let bestCovered = Infinity;
      const tryAt = (x, y) => {
        const box = { x: clampX(x), y: clampY(y), w: item.w, h: item.h };
        if (!free(box)) return false;
        const c = covered(box);
        if (item.hard && c > 0) return false;
        if (c < bestCovered) {
          best = box;
          bestCovered = c;
        }
        return c === 0;
      };
      // The place it had keeps it still; past the first free place, only a few more are tried
      // for one off every avatar.
      const done = item.last && tryAt(item.last.x, item.last.y);
      if (!done) {
        let left = item.hard ? TRIES_HARD : TRIES;
        for (const o of offsets(item.step, item.reach, item.direction)) {
          if (tryAt(item.x + o.dx, item.y + o.dy) || --left <= 0) break;
          if (best && left > TRIES_AFTER_FREE) left = TRIES_AFTER_FREE;
        }
      }
      if (!best && item.hard) {
        // Nothing free near its avatar: the nearest free place anywhere on the floor.
        const grid = Math.max(item.step, 8) * 2;
        let far = Infinity;
        for (let y = 0; y + item.h <= height; y += grid) {
          for (let x = 0; x + item.w <= width; x += grid) {
            const box = { x, y, w: item.w, h: item.h };
            const d = Math.hypot(x - item.x, y - item.y);
            if (d < far && free(box) && covered(box) === 0) {
              best = box;
              far = d;
            }
          }
        }
      }
      if (!best) return null;
      placed.push(best);
      return { x: best.x, y: best.y };
    });
  }

  function clockTime(ms) {
    return new Date(ms).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", hourCycle: "h23" });
  }

  function agoText(ms) {
    const s = Math.max(0, Math.round(ms / 1000));
    if (s < 90) return `${s} s ago`;
    const m = Math.round(s / 60);
    if (m < 90) return `${m} min ago`;
    return `${Math.round(m / 60)} h ago`;
  }

  // parts: stage (the floor), here, other (the lists of who is online), countHere,
  // countOther, said (the last chat lines), link (the line that tells the state).
  // options.onTile(x, y): a tile was chosen, by a click, a tap or the keyboard.
  class FloorView {
    constructor(parts, options = {}) {
      this.parts = parts;
      this.options = options;
      this.now = () => Date.now();
      this.own = null; // the player's own name
      this.roomNumber = 0; // the room whose users are drawn
      this.room = null;
      this.tile = 24;
      this.avatars = new Map(); // name -> {name, x, y, dir, marks}
      this.online = [];
      this.bubbles = new Map(); // name -> {text, shout, until}
      this.colours = new Colours();
      this.stale = null; // {since, why} while the floor drawn may no longer be the world's
      this.cursor = null; // the tile the keyboard points at
      this.elements = new Map(); // name -> avatar element
      this.labels = new Map(); // key -> label element
      this.bubbleElements = new Map(); // name -> bubble element
      this.lastPlace = new Map(); // key -> the place a label or bubble had, relative to its avatar

      this.gridBlocked = []; // [x, y] of the tiles the server's grid blocks
      this.saidKeys = []; // one key per line in the list, oldest first
      this.saidSeen = new Set();
      this.unread = 0;
      this.fresh = 0; // lines come while the reader is scrolled back
      this.baseTitle = document.title;
      this.summaryAt = 0;
      this.summaryTimer = null;

      const stage = parts.stage;
      stage.replaceChildren();
      this.tilesLayer = el("div", "tiles");
      this.avatarLayer = el("div", "avatars");
      this.overlay = el("div", "overlay");
      // The drawing is for the eye; the text alternative (parts.summary) says who is where.
      for (const layer of [this.tilesLayer, this.avatarLayer, this.overlay]) layer.setAttribute("aria-hidden", "true");
      const said = parts.said;
      said.setAttribute("role", "log");
      said.setAttribute("aria-live", "polite");
      said.tabIndex = 0;
      said.addEventListener("scroll", () => {
        if (this.atBottom()) this.showFresh(0);
      });
      if (parts.newBelow) {
        parts.newBelow.addEventListener("click", () => {
          said.scrollTop = said.scrollHeight;
          this.showFresh(0);
        });
      }
      if (parts.toggle) {
        // On a phone the history is a drawer over the floor, opened and closed by its button.
        parts.toggle.addEventListener("click", () => {
          const open = !document.body.classList.contains("said-open");
          document.body.classList.toggle("said-open", open);
          parts.toggle.setAttribute("aria-expanded", String(open));
          parts.toggle.textContent = open ? "Close the chat" : "Chat";
          if (open) said.scrollTop = said.scrollHeight;
        });
      }
      document.addEventListener("visibilitychange", () => {
        if (!document.hidden) {
          this.unread = 0;
          this.showTitle();
        }
      });
      // Another theme: the names are written again in its inks.
      window.matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => this.recolour());
      this.cursorBox = el("div", "cursor");
      this.cursorBox.hidden = true;
      this.overlay.append(this.cursorBox);
      stage.append(this.tilesLayer, this.avatarLayer, this.overlay);
      if (options.onTile) {
        stage.classList.add("walkable");
        stage.addEventListener("click", (e) => this.clicked(e));
        stage.addEventListener("keydown", (e) => this.key(e));
        stage.addEventListener("blur", () => this.showCursor(null));
      }
      new ResizeObserver(() => this.render()).observe(parts.fitBox || stage.parentElement);
      setInterval(() => this.sweep(), 500);
    }

    // --- what the pages hand over ---

    setRoom(room, number) {
      if (room && room.blocked) this.gridBlocked = room.blocked;
      this.room = room;
      this.roomNumber = number;
      this.roomDrawn = null;
      this.render();
    }

    setOwn(name) {
      this.own = name;
      this.render();
      this.showOnline();
    }

    // A snapshot: the avatars, who is online and the last lines said, all afresh.
    load(snapshot) {
      this.avatars.clear();
      this.bubbles.clear();
      for (const a of snapshot.avatars) this.avatars.set(a.name, { ...a });
      this.online = snapshot.online;
      this.stale = null;
      this.render();
      this.showOnline();
      this.appendSaid(snapshot.said || []);
    }

    apply(events, online) {
      for (const e of events) {
        if (e.t === "at" || e.t === "step") {
          this.avatars.set(e.name, { name: e.name, x: e.x, y: e.y, dir: e.dir, marks: e.marks,
                                     fromX: e.t === "step" ? e.fromX : undefined,
                                     fromY: e.t === "step" ? e.fromY : undefined });
        } else if (e.t === "gone") {
          this.avatars.delete(e.name);
          this.bubbles.delete(e.name);
        } else if (e.t === "chat") {
          if (!e.notice) {
            const chars = Math.min(e.text.length, BUBBLE_CHARS);
            const ms = Math.min(BUBBLE_MS + chars * BUBBLE_MS_PER_CHAR, BUBBLE_MS_MAX);
            this.bubbles.set(e.name, { text: e.text, shout: e.shout, until: this.now() + ms });
          }
        }
      }
      if (online) this.online = online;
      this.render();
      if (online) this.showOnline();
      const lines = events.filter((e) => e.t === "chat");
      if (lines.length) this.appendSaid(lines);
    }

    // The floor drawn is what was there when the link went or the server stopped.
    markStale(since, why) {
      if (!this.stale) this.stale = { since, why };
      this.bubbles.clear();
      this.render();
    }

    hasAvatars() {
      return this.avatars.size > 0;
    }

    setLink(state, text) {
      const link = this.parts.link;
      link.textContent = text;
      link.dataset.state = state;
      link.classList.toggle("live", state === "live");
    }

    // --- drawing ---

    fit() {
      const rows = this.room.rows;
      let cols = Math.max(...rows.map((r) => r.length));
      let lines = rows.length;
      // An avatar that stands beyond the floor's map is drawn all the same; the other room is
      // drawn as its map is, its users on it.
      for (const a of this.roomNumber === 0 ? this.visibleAvatars() : []) {
        cols = Math.max(cols, a.x + 1);
        lines = Math.max(lines, a.y + 1);
      }
      const box = this.parts.fitBox || this.parts.stage.parentElement;
      const wide = window.matchMedia("(min-width: 56em)").matches;
      const style = getComputedStyle(box);
      const inner = box.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      const width = inner - (wide ? ASIDE_MIN + GAP : 0);
      let tile = Math.floor(width / cols);
      // The whole floor in sight where it can be: always beside the lists, and on a narrow
      // screen unless its tiles would get too small to tap.
      const top = this.parts.stage.getBoundingClientRect().top + window.scrollY;
      const byHeight = Math.floor((window.innerHeight - top - 12) / lines);
      if (wide) tile = Math.min(tile, byHeight);
      // On a narrow screen a tile is big enough for a finger; the floor scrolls in its box.
      else tile = Math.max(tile, TILE_TAP);
      return { tile: Math.max(TILE_MIN, Math.min(TILE_MAX, tile)), cols, lines };
    }

    visibleAvatars() {
      const rooms = new Map(this.online.map((u) => [u.name, u.room]));
      return [...this.avatars.values()].filter((a) => (rooms.get(a.name) ?? 0) === this.roomNumber);
    }

    drawTiles(cols, lines) {
      const key = `${this.tile}/${cols}/${lines}/${this.room.rows.join("|")}/${this.gridBlocked.join("|")}`;
      if (this.roomDrawn === key) return;
      this.roomDrawn = key;
      const stage = this.parts.stage;
      const t = this.tile;
      stage.style.setProperty("--tile", `${t}px`);
      stage.style.width = `${cols * t}px`;
      stage.style.height = `${lines * t}px`;
      const tiles = [];
      // Blocked as the server's grid has it, not as the map's letters say.
      const blocked = new Set(this.gridBlocked.map(([x, y]) => `${x},${y}`));
      this.room.rows.forEach((row, y) => {
        for (let x = 0; x < row.length; x++) {
          const tile = el("div", (x + y) % 2 ? "tile odd" : "tile");
          if (blocked.has(`${x},${y}`)) tile.classList.add("blocked");
          tile.style.left = `${x * t}px`;
          tile.style.top = `${y * t}px`;
          tile.dataset.x = x;
          tile.dataset.y = y;
          tiles.push(tile);
        }
      });
      for (const o of this.room.objects) {
        const obj = el("div", "object", o.name.replace(/[A-Z]$/, ""));
        obj.dataset.name = o.name;
        obj.style.left = `${o.x * t}px`;
        obj.style.top = `${o.y * t}px`;
        tiles.push(obj);
      }
      this.tilesLayer.replaceChildren(...tiles);
    }

    render() {
      if (!this.room) return;
      const { tile, cols, lines } = this.fit();
      const resized = tile !== this.tile;
      this.tile = tile;
      this.drawTiles(cols, lines);
      const stage = this.parts.stage;
      stage.classList.toggle("stale", !!this.stale);
      stage.style.setProperty("--label-size", `${Math.max(10, Math.min(15, Math.round(tile * 0.45)))}px`);

      const visible = this.visibleAvatars();
      this.colours.keepOnly(new Set(this.avatars.keys()));
      // Avatars by tile; the player's own first, then by name.
      const groups = new Map();
      const onMap = (a) => (this.roomNumber === 0 ? a : { ...a, x: Math.min(a.x, cols - 1),
                                                             y: Math.min(a.y, lines - 1) });
      for (const a of visible.sort((a, b) => this.order(a.name, b.name)).map(onMap)) {
        const key = `${a.x},${a.y}`;
        if (!groups.has(key)) groups.set(key, []);
        groups.get(key).push(a);
      }

      if (resized) {
        // A new size is no walk: everything goes to its new place at once.
        for (const element of this.elements.values()) element.classList.add("new");
        for (const element of this.overlay.children) element.classList.add("new");
      }
      const seen = new Set();
      const bodies = [];
      const labelItems = [];
      const anchors = new Map(); // name -> the box its avatar takes
      for (const members of groups.values()) {
        const { x, y } = members[0];
        const stacked = members.length >= STACK_FROM;
        const spread = !stacked && members.length > 1;
        const size = spread ? tile / 2 : tile;
        members.forEach((a, i) => {
          seen.add(a.name);
          const element = this.avatarElement(a);
          const dx = spread ? (i % 2) * size : 0;
          const dy = spread ? Math.floor(i / 2) * size : 0;
          const left = x * tile + dx;
          const top = y * tile + dy;
          if (element.isNew && a.fromX !== undefined) {
            // Seen first mid-walk: it starts where the step starts.
            element.style.left = `${a.fromX * tile}px`;
            element.style.top = `${a.fromY * tile}px`;
            void element.offsetWidth;
            element.classList.remove("new");
          }
          element.isNew = false;
          element.style.left = `${left}px`;
          element.style.top = `${top}px`;
          element.style.width = `${size}px`;
          element.style.height = `${size}px`;
          element.hidden = stacked && i > 0;
          element.classList.toggle("stack", stacked && i === 0);
          element.querySelector(".count").textContent = stacked ? String(members.length) : "";
          this.mark(element, a);
          const box = { x: left, y: top, w: size, h: size };
          if (!element.hidden) bodies.push(box);
          anchors.set(a.name, stacked ? { x: x * tile, y: y * tile, w: tile, h: tile } : box);
          if (!stacked) labelItems.push({ key: a.name, names: [a.name], anchor: box });
        });
        if (stacked) {
          labelItems.push({ key: `@${x},${y}`, names: members.map((a) => a.name),
                            anchor: { x: x * tile, y: y * tile, w: tile, h: tile } });
        }
      }
      for (const [name, element] of this.elements) {
        if (!seen.has(name)) {
          element.remove();
          this.elements.delete(name);
        }
      }
      this.layout(labelItems, anchors, bodies, cols * tile, lines * tile);
      requestAnimationFrame(() => {
        for (const element of this.elements.values()) element.classList.remove("new");
        for (const element of this.overlay.children) element.classList.remove("new");
      });
      this.showCursor(this.cursor);
      this.scheduleSummary();
    }

    order(a, b) {
      if (a === this.own) return -1;
      if (b === this.own) return 1;
      return a.localeCompare(b);
    }

    avatarElement(a) {
      let element = this.elements.get(a.name);
      if (!element) {
        element = el("div", "avatar new");
        element.isNew = true;
        element.dataset.name = a.name;
        element.title = a.name;
        const body = el("div", "body");
        const badges = el("div", "badges");
        badges.append(el("span", "badge talk"), el("span", "badge drink"));
        element.append(body, el("div", "facing"), badges, el("span", "count"));
        this.avatarLayer.append(element);
        this.elements.set(a.name, element);
      }
      return element;
    }

    mark(element, a) {
      const m = a.marks || {};
      element.dataset.x = a.x;
      element.dataset.y = a.y;
      element.dataset.dir = a.dir;
      element.dataset.dance = m.dance ? "1" : "0";
      element.dataset.drink = m.drink || "";
      element.classList.toggle("dancing", !!m.dance);
      element.classList.toggle("talking", !!m.talk);
      element.classList.toggle("own", a.name === this.own);
      element.classList.toggle("host", this.isHost(a.name));
      element.querySelector(".body").style.background = this.colours.of(a.name);
      element.querySelector(".facing").style.transform = `rotate(${a.dir * 45}deg)`;
      const drink = element.querySelector(".drink");
      drink.textContent = m.drink ? m.drink.charAt(0).toUpperCase() : "";
      drink.title = m.drink || "";
    }

    isHost(name) {
      return this.online.some((u) => u.name === name && u.host);
    }

    // The player's own name first, then the names of stacks, then the other names, each near its
    // avatar or not at all; then the bubbles, anywhere on the floor but over no name, no other
    // bubble and no avatar (a newcomer in the entry stack stays in sight): a bubble with no such
    // place is tried shortened, and else left to the list of what was said. The newest bubbles
    // are placed first; the older ones are drawn faded.
    layout(labelItems, anchors, bodies, width, height) {
      const tile = this.tile;
      const want = new Map();
      const pending = [];
      // Every text is written first and every size read after, so the page lays out once.
      for (const item of labelItems) {
        const element = this.overlayElement(this.labels, item.key, "label");
        const text = item.names.map((name) => `${name}/${name === this.own}/${this.isHost(name)}`).join(",");
        if (element.dataset.text !== text) {
          element.dataset.text = text;
          element.replaceChildren();
          item.names.forEach((name, i) => {
            if (i > 0) element.append(", ");
            const span = el("span", null, name);
            if (name === this.own) span.className = "you";
            if (this.isHost(name)) span.classList.add("host");
            element.append(span);
          });
          element.classList.toggle("group", item.names.length > 1);
          element.dataset.names = item.names.join(",");
        }
        element.hidden = false;
        pending.push([element, item.key, item.anchor, 1, 3 * tile, Math.max(4, Math.round(tile / 3))]);
        want.set(item.key, element);
      }
      let newest = null;
      for (const bubble of this.bubbles.values()) if (!newest || bubble.until > newest.until) newest = bubble;
      for (const [name, bubble] of this.bubbles) {
        if (!anchors.has(name)) continue;
        const element = this.overlayElement(this.bubbleElements, name, "bubble");
        const text = `${bubble.shout}/${bubble.text}/${themeColour("--bubble-bg")}`;
        if (element.dataset.text !== text) {
          element.dataset.text = text;
          element.dataset.full = "1";
          const shown = bubble.text.length > BUBBLE_CHARS ? `${bubble.text.slice(0, BUBBLE_CHARS)}…` : bubble.text;
          const who = el("span", "who", name);
          who.style.color = inkOn(this.colours.of(name), themeColour(bubble.shout ? "--shout-bg" : "--bubble-bg"));
          element.replaceChildren(who, el("span", null, `${bubble.shout ? " shouts" : ""}: ${shown}`));
          element.classList.toggle("shout", !!bubble.shout);
          element.dataset.name = name;
        }
        element.hidden = false;
        element.classList.toggle("old", bubble !== newest);
        pending.push([element, `>${name}`, anchors.get(name), -1, Math.max(width, height),
                      Math.max(6, Math.round(tile / 2)), bubble.until]);
      }
      for (const [key, element] of this.labels) {
        if (!want.has(key)) {
          element.remove();
          this.labels.delete(key);
        }
      }
      for (const [name, element] of this.bubbleElements) {
        if (!this.bubbles.has(name) || !anchors.has(name)) {
          element.remove();
          this.bubbleElements.delete(name);
        }
      }
      const first = ([, key]) => (key === this.own ? 0 : key.startsWith("@") ? 1 : key.startsWith(">") ? 3 : 2);
      pending.sort((a, b) => first(a) - first(b) || (b[6] || 0) - (a[6] || 0));
      const items = pending.map((args) => this.boxItem(...args));
      const placed = [];
      const places = placeBoxes(items, width, height, bodies, placed);
      // A bubble with no place is tried again with its line shortened.
      const again = items.filter((item, i) => !places[i] && item.hard && item.element.dataset.full);
      if (again.length) {
        for (const item of again) {
          const words = item.element.lastChild;
          const m = /^(( shouts)?: )(.*)$/s.exec(words.textContent);
          if (m && m[3].length > BUBBLE_SHORT) words.textContent = `${m[1]}${m[3].slice(0, BUBBLE_SHORT)}…`;
          delete item.element.dataset.full;
          item.element.dataset.text = ""; // written whole again next time
        }
        const retried = again.map((item) => this.boxItem(item.element, item.key, item.anchor, item.direction,
                                                        item.reach, item.step));
        const more = placeBoxes(retried, width, height, bodies, placed);
        retried.forEach((item, k) => {
          places[items.indexOf(again[k])] = more[k];
          items[items.indexOf(again[k])] = item;
        });
      }
      items.forEach((item, i) => {
        const place = places[i];
        item.element.hidden = !place;
        if (!place) {
          this.lastPlace.delete(item.key);
          return;
        }
        item.element.style.left = `${place.x}px`;
        item.element.style.top = `${place.y}px`;
        this.lastPlace.set(item.key, { dx: place.x - item.anchor.x, dy: place.y - item.anchor.y });
      });
    }

    overlayElement(map, key, className) {
      let element = map.get(key);
      if (!element) {
        element = el("div", `${className} new`);
        this.overlay.append(element);
        map.set(key, element);
      }
      return element;
    }

    boxItem(element, key, anchor, direction, reach, step) {
      const hard = element.classList.contains("bubble");
      const w = element.offsetWidth;
      const h = element.offsetHeight;
      const x = anchor.x + anchor.w / 2 - w / 2;
      const y = direction > 0 ? anchor.y + anchor.h + 1 : anchor.y - h - 3;
      const last = this.lastPlace.get(key);
      return { element, key, anchor, w, h, x, y, direction, reach, step, hard,
               last: last && { x: anchor.x + last.dx, y: anchor.y + last.dy } };
    }

    sweep() {
      const now = this.now();
      let gone = false;
      for (const [name, bubble] of this.bubbles) {
        if (bubble.until <= now) {
          this.bubbles.delete(name);
          gone = true;
        }
      }
      if (gone) this.render();
    }

    // --- the lists ---

    showOnline() {
      const { here, other, countHere, countOther } = this.parts;
      here.replaceChildren();
      other.replaceChildren();
      for (const u of this.online) {
        const item = el("li");
        item.dataset.name = u.name;
        const dot = el("span", "dot");
        dot.style.background = this.colours.of(u.name);
        item.append(dot, el("span", "who", u.name));
        if (u.name === this.own) item.append(el("span", "tag you", "you"));
        if (u.host) item.append(el("span", "tag host", "host"));
        (u.room === this.roomNumber ? here : other).append(item);
      }
      countHere.textContent = here.children.length;
      countOther.textContent = other.children.length;
    }

    // The history, oldest line first: lines are added at the end and the oldest taken off
    // past SAID_KEPT, never rebuilt, so that a line scrolled to or selected stays. A reader at
    // the end follows the new lines; one scrolled back keeps the place, with a mark that says
    // how many came below. While the page is hidden the title counts the lines unread.
    atBottom() {
      const list = this.parts.said;
      return list.scrollHeight - list.scrollTop - list.clientHeight < 4;
    }

    appendSaid(lines) {
      const list = this.parts.said;
      const follow = this.atBottom();
      const items = [];
      for (const line of lines) {
        const key = `${line.seq}/${line.at}/${line.name}/${line.text}`;
        if (this.saidSeen.has(key)) continue; // a snapshot again, after a Stop and a Start
        this.saidSeen.add(key);
        this.saidKeys.push(key);
        items.push(this.saidItem(line));
      }
      if (!items.length) return;
      list.append(...items);
      let removed = 0;
      while (this.saidKeys.length > SAID_KEPT) {
        this.saidSeen.delete(this.saidKeys.shift());
        if (!follow) removed += list.firstElementChild.offsetHeight;
        list.firstElementChild.remove();
      }
      if (follow) {
        list.scrollTop = list.scrollHeight;
      } else {
        if (removed) list.scrollTop -= removed; // the lines read stay where they were
        this.showFresh(this.fresh + items.length);
      }
      if (document.hidden) {
        this.unread += items.length;
        this.showTitle();
      }
    }

    saidItem(line) {
      const item = el("li", line.notice ? "notice" : line.shout ? "shout" : null);
      const time = el("time", null, clockTime(line.at));
      time.dateTime = new Date(line.at).toISOString();
      if (line.notice) {
        item.append(time, " ", el("span", "text", line.text));
        return item;
      }
      const who = el("span", "who", line.name);
      who.dataset.colour = this.colours.of(line.name);
      who.style.color = inkOn(who.dataset.colour, themeColour("--bg"));
      const text = el("span", "text", `${line.shout ? " shouts" : ""}: `);
      this.markOwn(text, line.text);
      if (this.own && line.name === this.own) item.classList.add("mine");
      item.append(time, " ", who, text);
      return item;
    }

    // The text with the player's own name in it marked.
    markOwn(into, text) {
      const own = this.own;
      const at = own ? text.toLowerCase().indexOf(own.toLowerCase()) : -1;
      if (at < 0) {
        into.append(text);
        return;
      }
      into.append(text.slice(0, at), el("mark", "me", text.slice(at, at + own.length)));
      this.markOwn(into, text.slice(at + own.length));
    }

    showFresh(count) {
      this.fresh = count;
      const mark = this.parts.newBelow;
      if (!mark) return;
      mark.hidden = count === 0;
      mark.textContent = count === 1 ? "1 new line below" : `${count} new lines below`;
    }

    showTitle() {
      document.title = this.unread ? `(${this.unread}) ${this.baseTitle}` : this.baseTitle;
    }

    recolour() {
      inkCache.clear();
      const bg = themeColour("--bg");
      for (const who of this.parts.said.querySelectorAll(".who")) who.style.color = inkOn(who.dataset.colour, bg);
      this.render();
    }

    // --- the text alternative: who is where, in words ---

    scheduleSummary() {
      if (!this.parts.summary || this.summaryTimer) return;
      const wait = Math.max(0, this.summaryAt + SUMMARY_MS - Date.now());
      this.summaryTimer = setTimeout(() => {
        this.summaryTimer = null;
        this.summaryAt = Date.now();
        this.summarize();
      }, wait);
    }

    summarize() {
      const { summary } = this.parts;
      const where = this.roomNumber === 0 ? "on the floor" : "in the other room";
      const visible = this.visibleAvatars().sort((a, b) => this.order(a.name, b.name));
      const heading = summary.querySelector("p") || summary.appendChild(el("p"));
      const list = summary.querySelector("ul") || summary.appendChild(el("ul"));
      const said = visible.length === 1 ? `1 person ${where}` : `${visible.length} people ${where}`;
      if (heading.textContent !== said) heading.textContent = said;
      const items = visible.map((a) => {
        const m = a.marks || {};
        const what = [m.dance && "dancing", m.talk && "talking", m.drink && `carrying a ${m.drink}`].filter(Boolean);
        const who = `${a.name}${a.name === this.own ? " (you)" : ""}${this.isHost(a.name) ? " (the host)" : ""}`;
        return `${who} at ${a.x}, ${a.y}${what.length ? `, ${what.join(", ")}` : ""}`;
      });
      while (list.children.length > items.length) list.lastElementChild.remove();
      items.forEach((text, i) => {
        const item = list.children[i] || list.appendChild(el("li"));
        if (item.textContent !== text) item.textContent = text;
      });
    }

    // --- choosing a tile ---

    clicked(e) {
      const r = this.parts.stage.getBoundingClientRect();
      const x = Math.floor((e.clientX - r.left) / this.tile);
      const y = Math.floor((e.clientY - r.top) / this.tile);
      if (x >= 0 && y >= 0) this.options.onTile(x, y);
    }

    key(e) {
      const moves = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };
      if (moves[e.key]) {
        e.preventDefault();
        const own = this.own && this.avatars.get(this.own);
        const from = this.cursor || (own ? { x: own.x, y: own.y } : { x: 0, y: 0 });
        const rows = this.room.rows;
        const x = Math.max(0, Math.min(Math.max(...rows.map((r) => r.length)) - 1, from.x + moves[e.key][0]));
        const y = Math.max(0, Math.min(rows.length - 1, from.y + moves[e.key][1]));
        this.showCursor({ x, y });
      } else if (e.key === "Enter" && this.cursor) {
        e.preventDefault();
        this.options.onTile(this.cursor.x, this.cursor.y);
      } else if (e.key === "Escape" && this.cursor) {
        e.preventDefault();
        this.showCursor(null);
      }
    }

    showCursor(cursor) {
      this.cursor = cursor;
      this.cursorBox.hidden = !cursor;
      if (cursor) {
        this.cursorBox.style.left = `${cursor.x * this.tile}px`;
        this.cursorBox.style.top = `${cursor.y * this.tile}px`;
        this.cursorBox.style.width = `${this.tile}px`;
        this.cursorBox.style.height = `${this.tile}px`;
        this.parts.stage.setAttribute("aria-label", `${this.parts.stage.dataset.label}: tile ${cursor.x}, ${cursor.y}`);
      }
    }

    // --- what the page shows, for scripts and tests ---

    report() {
      return [...this.avatars.values()].map((a) => {
        const element = this.elements.get(a.name);
        const bubble = this.bubbleElements.get(a.name);
        return {
          name: a.name, x: a.x, y: a.y, dir: a.dir,
          dance: !!(a.marks && a.marks.dance),
          talk: !!(a.marks && a.marks.talk),
          drink: (a.marks && a.marks.drink) || "",
          hidden: !element,
          stacked: !!element && (element.hidden || element.classList.contains("stack")),
          own: a.name === this.own,
          colour: this.colours.of(a.name),
          bubble: bubble ? bubble.lastChild.textContent.replace(/^( shouts)?: /, "") : null,
        };
      });
    }

    boxes() {
      const box = (r) => ({ left: r.left, top: r.top, right: r.right, bottom: r.bottom });
      const items = [...this.overlay.querySelectorAll(".label, .bubble")]
        .filter((e) => !e.hidden)
        .map((e) => ({ kind: e.classList.contains("label") ? "label" : "bubble",
                       text: e.textContent, ...box(e.getBoundingClientRect()) }));
      const bodies = [...this.avatarLayer.querySelectorAll(".avatar")].filter((e) => !e.hidden)
        .map((e) => ({ name: e.dataset.name, ...box(e.querySelector(".body").getBoundingClientRect()) }));
      return { items, bodies, stage: box(this.parts.stage.getBoundingClientRect()),
               frame: box(this.parts.stage.parentElement.getBoundingClientRect()),
               view: { width: document.documentElement.clientWidth, height: window.innerHeight } };
    }

    // Whether nothing on the floor is still gliding to its place.
    settled() {
      return document.getAnimations().every((a) => a.playState !== "running" || !(a instanceof CSSTransition));
    }
  }

  window.Zarvel = Object.assign(window.Zarvel || {}, { FloorView, placeBoxes, clockTime, agoText, el,
                                                      PALETTE, inkOn, contrast, rgbOf });
})();
