// The live floor over the WebSocket /live: a snapshot complete up to a change's number, then
// the changes numbered after it. A gap in the numbers, a quiet link or a closed one starts
// afresh; while the link is down the floor drawn stays, greyed, with the time since. A stopped
// server has nobody on its floor: the page shows it empty, and since when.
"use strict";

(function () {
  const QUIET_MS = 15000; // the hub speaks at least every 5 s
  const RETRY_FIRST_MS = 500;
  const RETRY_LAST_MS = 5000;

  class LiveFeed {
    // options.onSnapshot(snapshot): each snapshot, before the view takes it.
    constructor(view, options = {}) {
      this.view = view;
      this.options = options;
      this.seq = null;
      this.started = null;
      this.socket = null;
      this.heard = 0;
      this.retry = RETRY_FIRST_MS;
      this.everLive = false;
      setInterval(() => this.tick(), 1000);
    }

    start() {
      const scheme = location.protocol === "https:" ? "wss" : "ws";
      const socket = new WebSocket(`${scheme}://${location.host}/live`);
      this.socket = socket;
      socket.onopen = () => {
        this.retry = RETRY_FIRST_MS;
        this.heard = Date.now();
      };
      socket.onmessage = (e) => {
        this.heard = Date.now();
        this.handle(JSON.parse(e.data));
      };
      socket.onclose = () => {
        if (this.socket !== socket) return;
        this.socket = null;
        this.seq = null;
        if (this.everLive && this.view.hasAvatars()) this.view.markStale(Date.now(), "lost");
        this.lostAt = this.lostAt || Date.now();
        this.show();
        setTimeout(() => this.start(), this.retry);
        this.retry = Math.min(this.retry * 2, RETRY_LAST_MS);
      };
    }

    handle(message) {
      if (message.t === "snapshot") {
        this.seq = message.seq;
        this.lostAt = null;
        if (this.options.onSnapshot) this.options.onSnapshot(message);
        if (message.started) {
          this.stoppedAt = null;
        } else if (this.started !== false) {
          this.stoppedAt = this.started ? Date.now() : null;
        }
        this.view.load(message); // a stopped server's floor is empty
        this.started = message.started;
        this.everLive = true;
        this.show();
        return;
      }
      if (message.t !== "changes" || this.seq === null) return;
      const fresh = [];
      for (const event of message.events) {
        if (event.seq <= this.seq) continue; // in the snapshot already
        if (event.seq !== this.seq + 1) {
          // A change went missing: start again from a snapshot.
          this.socket.close();
          return;
        }
        this.seq = event.seq;
        fresh.push(event);
      }
      this.view.apply(fresh, message.online);
    }

    tick() {
      if (this.socket && this.socket.readyState === WebSocket.OPEN && Date.now() - this.heard > QUIET_MS) {
        this.socket.close(); // heard nothing for too long: taken for lost
      }
      this.show();
    }

    live() {
      return this.seq !== null && this.socket !== null;
    }

    // The line that tells what the floor shows.
    show() {
      const now = Date.now();
      const clock = window.Zarvel.clockTime;
      const ago = window.Zarvel.agoText;
      if (!this.everLive && !this.live()) {
        this.view.setLink("connecting", "connecting…");
      } else if (!this.live()) {
        const greyed = this.view.stale ? "; the floor shows who was there then, greyed" : "";
        this.view.setLink("lost", `connection lost at ${clock(this.lostAt)}, ${ago(now - this.lostAt)}` +
                                  `; trying again${greyed}`);
      } else if (!this.started) {
        const since = this.stoppedAt ? `, since ${clock(this.stoppedAt)} (${ago(now - this.stoppedAt)})` : "";
        this.view.setLink("stopped", `the server is stopped${since}: nobody is in the world`);
      } else {
        this.view.setLink("live", "live");
      }
    }
  }

  window.Zarvel = Object.assign(window.Zarvel || {}, { LiveFeed });
})();
