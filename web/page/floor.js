// The live floor: a snapshot over the WebSocket /live, then the changes as the server sends
// them to its clients. Text from users only ever goes into textContent.
"use strict";

const BUBBLE_MS = 4000;
const SAID_KEPT = 12;

const floor = document.getElementById("floor");
const link = document.getElementById("link");
const avatars = new Map(); // name -> element
let tile = 24;
let online = [];

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function colour(name) {
  let hash = 0;
  for (const ch of name) hash = (hash * 31 + ch.codePointAt(0)) >>> 0;
  return `hsl(${hash % 360}, 65%, 55%)`;
}

function drawRoom(room) {
  floor.replaceChildren();
  avatars.clear();
  tile = parseInt(getComputedStyle(document.documentElement).getPropertyValue("--tile"), 10) || 24;
  const rows = room.rows;
  const width = Math.max(...rows.map((r) => r.length));
  floor.style.width = `${width * tile}px`;
  floor.style.height = `${rows.length * tile}px`;
  rows.forEach((row, y) => {
    for (let x = 0; x < row.length; x++) {
      const t = el("div", "tile");
      if (row[x] === "x" || row[x] === "X") t.classList.add("blocked");
      t.style.left = `${x * tile}px`;
      t.style.top = `${y * tile}px`;
      t.dataset.x = x;
      t.dataset.y = y;
      floor.append(t);
    }
  });
  for (const o of room.objects) {
    const obj = el("div", "object", o.name.replace(/[A-Z]$/, ""));
    obj.dataset.name = o.name;
    obj.style.left = `${o.x * tile}px`;
    obj.style.top = `${o.y * tile}px`;
    floor.append(obj);
  }
}

function inOtherRoom(name) {
  return online.some((u) => u.name === name && u.room !== 0);
}

function isHost(name) {
  return online.some((u) => u.name === name && u.host);
}

function avatarFor(name) {
  let a = avatars.get(name);
  if (!a) {
    a = el("div", "avatar");
    a.dataset.name = name;
    const body = el("div", "body");
    body.style.background = colour(name);
    a.append(body, el("div", "facing"), el("div", "name", name), el("div", "marks"));
    floor.append(a);
    avatars.set(name, a);
  }
  return a;
}

function place(a, info, walking) {
  a.dataset.x = info.x;
  a.dataset.y = info.y;
  a.dataset.dir = info.dir;
  a.dataset.walking = walking ? "1" : "0";
  a.style.left = `${info.x * tile}px`;
  a.style.top = `${info.y * tile}px`;
  a.querySelector(".facing").style.transform = `rotate(${info.dir * 45}deg)`;
  const marks = a.querySelector(".marks");
  marks.replaceChildren();
  const m = info.marks || {};
  a.classList.toggle("dancing", !!m.dance);
  a.dataset.dance = m.dance ? "1" : "0";
  a.dataset.drink = m.drink || "";
  if (m.dance) marks.append(el("span", "mark dance", "dance"));
  if (m.talk) marks.append(el("span", "mark talk", "talk"));
  if (m.drink) marks.append(el("span", "mark drink", m.drink));
  a.classList.toggle("host", isHost(a.dataset.name));
  a.hidden = inOtherRoom(a.dataset.name);
}

function moveTo(info) {
  const a = avatars.get(info.name);
  if (!a && info.t === "step") {
    // Seen first mid-walk: it appears where the step starts.
    place(avatarFor(info.name), { ...info, x: info.fromX, y: info.fromY }, false);
    void floor.offsetWidth;
  }
  place(avatarFor(info.name), info, info.t === "step");
}

function speak(event) {
  const line = el("li", null, `${event.name}${event.shout ? " shouts" : ""}: ${event.text}`);
  const said = document.getElementById("said");
  said.prepend(line);
  while (said.children.length > SAID_KEPT) said.lastChild.remove();
  const a = avatars.get(event.name);
  if (!a) return;
  a.querySelector(".bubble")?.remove();
  const bubble = el("div", event.shout ? "bubble shout" : "bubble", event.text);
  a.append(bubble);
  setTimeout(() => bubble.classList.add("fading"), BUBBLE_MS);
  bubble.addEventListener("transitionend", () => bubble.remove());
}

function showOnline() {
  const here = document.getElementById("online-floor");
  const other = document.getElementById("online-other");
  here.replaceChildren();
  other.replaceChildren();
  for (const u of online) {
    const item = el("li", null, u.name);
    item.dataset.name = u.name;
    if (u.host) item.append(el("span", "host-tag", "host"));
    (u.room === 0 ? here : other).append(item);
  }
  document.getElementById("count-floor").textContent = here.children.length;
  document.getElementById("count-other").textContent = other.children.length;
  for (const [name, a] of avatars) {
    a.classList.toggle("host", isHost(name));
    a.hidden = inOtherRoom(name);
  }
}

function apply(message) {
  if (message.t === "snapshot") {
    online = message.online;
    drawRoom(message.room);
    for (const info of message.avatars) place(avatarFor(info.name), info, false);
    showOnline();
    link.textContent = message.started ? "live" : "live, the server is stopped";
    return;
  }
  if (message.online) {
    online = message.online;
  }
  for (const event of message.events) {
    if (event.t === "at" || event.t === "step") moveTo(event);
    else if (event.t === "chat") speak(event);
    else if (event.t === "gone") {
      avatars.get(event.name)?.remove();
      avatars.delete(event.name);
    }
  }
  if (message.online) showOnline();
}

let retry = 500;
function connect() {
  const socket = new WebSocket(`${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/live`);
  socket.onopen = () => {
    retry = 500;
    link.textContent = "live";
    link.classList.add("live");
  };
  socket.onmessage = (e) => apply(JSON.parse(e.data));
  socket.onclose = () => {
    link.textContent = "reconnecting…";
    link.classList.remove("live");
    setTimeout(connect, retry);
    retry = Math.min(retry * 2, 5000);
  };
}

// What the page shows, for scripts and tests.
window.zarvelFloor = {
  avatars: () =>
    [...avatars.values()].map((a) => ({
      name: a.dataset.name,
      x: Number(a.dataset.x),
      y: Number(a.dataset.y),
      dir: Number(a.dataset.dir),
      dance: a.dataset.dance === "1",
      drink: a.dataset.drink,
      hidden: a.hidden,
      bubble: a.querySelector(".bubble")?.textContent ?? null,
    })),
  online: () => online.slice(),
  live: () => link.classList.contains("live"),
};

connect();
