// The floor page: the live floor, read-only.
"use strict";

const view = new Zarvel.FloorView({
  stage: document.getElementById("floor"),
  fitBox: document.querySelector("main"),
  here: document.getElementById("online-here"),
  other: document.getElementById("online-other"),
  countHere: document.getElementById("count-here"),
  countOther: document.getElementById("count-other"),
  said: document.getElementById("said"),
  link: document.getElementById("link"),
  summary: document.getElementById("floor-text"),
  newBelow: document.getElementById("new-below"),
  toggle: document.getElementById("said-toggle"),
});
const feed = new Zarvel.LiveFeed(view, { onSnapshot: (s) => view.room || view.setRoom(s.room, 0) });

// What the page shows, for scripts and tests.
window.zarvelFloor = {
  avatars: () => view.report(),
  online: () => view.online.slice(),
  live: () => feed.live(),
  started: () => feed.started,
  stale: () => !!view.stale,
  link: () => document.getElementById("link").textContent,
  boxes: () => view.boxes(),
  settled: () => view.settled(),
  setClock: (now) => { view.now = now; },
  render: () => view.render(),
};

feed.start();
