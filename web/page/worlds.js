// The network's worlds, for a world that is one of a network: /worlds.json every 10 s, shown
// as a list of links with each world's users and free slots. A world of no network lists no
// world, and then nothing shows.
"use strict";

(function () {
  const EVERY_MS = 10000;
  let section = null;

  function place() {
    section = document.createElement("section");
    section.className = "worlds";
    section.setAttribute("aria-label", "The network's worlds");
    const heading = document.createElement("h2");
    heading.textContent = "The network's worlds";
    section.append(heading, document.createElement("ul"));
    (document.querySelector("aside") || document.querySelector("main") || document.body)
      .append(section);
  }

  function show(worlds) {
    if (worlds.length === 0 && !section) {
      return;
    }
    if (!section) {
      place();
    }
    const list = document.createElement("ul");
    for (const world of worlds) {
      const item = document.createElement("li");
      const free = Math.max(0, world.slots - world.users);
      const label = `${world.name}: ${world.users} ${world.users === 1 ? "user" : "users"}, ` +
        `${free} free`;
      if (/^https?:\/\//.test(world.page || "")) {
        const link = document.createElement("a");
        link.href = world.page;
        link.textContent = label;
        item.append(link);
      } else {
        item.textContent = label;
      }
      const where = document.createElement("span");
      where.className = "count-of";
      where.textContent = ` ${world.address}:${world.port}`;
      item.append(where);
      list.append(item);
    }
    section.querySelector("ul").replaceWith(list);
  }

  async function look() {
    try {
      const answer = await fetch("/worlds.json", { cache: "no-store" });
      if (answer.ok) {
        const body = await answer.json();
        if (Array.isArray(body.worlds)) {
          show(body.worlds);
        }
      }
    } catch (_) {
      // The page's own link shows when the server is gone; the list waits for the next look.
    }
  }

  document.addEventListener("DOMContentLoaded", () => {
    look();
    setInterval(look, EVERY_MS);
  });
})();
