// The live page: the whole state comes first (on /events, and from /api/state), then each event
// of the line as --json writes it. Our own small plots; nothing is loaded from elsewhere.
"use strict";
let S = null;          // the state as /api/state gives it
let refreshing = null; // a state fetch on its way
let lastSeq = 0;       // the id of the last event applied
const seen = {};       // percentages each tile has shown, for whoever checks the page is live

const $ = (id) => document.getElementById(id);
const esc = (t) => String(t).replace(/[&<>"]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" }[c]));

// The terminal's units: powers of 1024.
function bytes(n) {
  const u = ["B", "KiB", "MiB", "GiB", "TiB"];
  let i = 0;
  while (n >= 1024 && i < u.length - 1) { n /= 1024; i++; }
  return (i ? n.toFixed(1) : String(Math.round(n))) + " " + u[i];
}
function duration(s) {
  s = Math.max(0, Math.round(s));
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), r = s % 60;
  return (h ? h + ":" + String(m).padStart(2, "0") : String(m)) + ":" + String(r).padStart(2, "0");
}

// An area plot of rates (bytes per second), oldest first, scaled to its highest value.
function plot(canvas, values, color) {
  const w = canvas.clientWidth || canvas.width, h = canvas.clientHeight || canvas.height;
  const ratio = window.devicePixelRatio || 1;
  canvas.width = w * ratio;
  canvas.height = h * ratio;
  const g = canvas.getContext("2d");
  g.scale(ratio, ratio);
  g.clearRect(0, 0, w, h);
  const top = Math.max(1, ...values);
  const step = values.length > 1 ? w / (values.length - 1) : w;
  g.beginPath();
  g.moveTo(0, h);
  values.forEach((v, i) => g.lineTo(i * step, h - 2 - (v / top) * (h - 14)));
  g.lineTo(w, h);
  g.closePath();
  g.fillStyle = color + "33";
  g.fill();
  g.beginPath();
  values.forEach((v, i) => (i ? g.lineTo : g.moveTo).call(g, i * step, h - 2 - (v / top) * (h - 14)));
  g.strokeStyle = color;
  g.lineWidth = 1.5;
  g.stroke();
  g.fillStyle = "#68717d";
  g.font = "11px sans-serif";
  g.fillText(bytes(top) + "/s", 4, 11);
}

function tile(i, port) {
  let t = $("tile-" + i);
  if (!t) {
    t = document.createElement("div");
    t.id = "tile-" + i;
    t.innerHTML = '<div class="dev"></div><div class="usb"></div><div class="state"></div>' +
      '<div class="bar"><i></i></div><div class="nums"><span class="pct"></span><span class="rate"></span>' +
      '<span class="left"></span></div><div class="nums"><span class="done"></span><span class="bad"></span></div>' +
      '<div class="last"></div><canvas width="240" height="36"></canvas>';
    $("tiles").appendChild(t);
  }
  // A port whose last box failed stands out, whatever it does now.
  t.className = "tile " + port.state + (port.last_outcome === "failed" ? " lastfailed" : "");
  t.dataset.device = port.device;
  t.dataset.state = port.state;
  t.dataset.percent = port.percent;
  const s = seen[port.device] || (seen[port.device] = []);
  if (port.state === "serving" && s[s.length - 1] !== port.percent) s.push(port.percent);
  t.dataset.seen = s.slice(-40).join(",");
  t.querySelector(".dev").textContent = port.device;
  t.querySelector(".usb").textContent = port.usb_name || "";
  const words = { waiting: "waiting for a box", serving: "serving", stalled: "stalled", booting: "booting", completed: "completed", failed: "failed",
                  interrupted: "interrupted", gone: "gone" };
  // Which box of how many, as the board says it: a station running --count sees how far it is.
  t.querySelector(".state").textContent = (words[port.state] || port.state) +
    (port.box && port.state !== "waiting" ? " · box " + port.box + (S.boxes_per_port ? "/" + S.boxes_per_port : "") : "");
  t.querySelector(".bar i").style.width = port.percent + "%";
  t.querySelector(".pct").textContent = port.percent + " %";
  // A stalled box has no rate, but how long it has asked for nothing; a young box's rate is not
  // known yet (null) and shows nothing rather than a figure too high.
  const stalled = port.state === "stalled";
  t.querySelector(".rate").textContent = stalled ? "no request for " + duration(stalledSeconds(port)) :
    port.rate != null && port.state === "serving" ? bytes(port.rate) + "/s" : "";
  t.querySelector(".left").textContent = !stalled && port.seconds_left != null && port.state === "serving" ?
    duration(port.seconds_left) + " left" : "";
  t.querySelector(".done").textContent = port.completed + " completed";
  t.querySelector(".bad").textContent = port.failed + " failed" +
    (port.interrupted ? ", " + port.interrupted + " interrupted" : "") +
    (port.retries ? " · " + port.retries + (port.retries === 1 ? " retry" : " retries") : "");
  const last = t.querySelector(".last");
  last.className = "last " + (port.last_outcome || "");
  last.textContent = port.last_outcome
    ? "last: " + port.last_outcome + (port.last_outcome === "completed" ? "" : " (" + port.last_reason_text + ")") +
      (port.last_box_id ? " · box " + port.last_box_id : "")
    : (port.state === "failed" || port.state === "gone" ? port.text : "");
  return t;
}

// How long a stalled box has asked for nothing: from the state's figure, on the page's own clock.
function stalledSeconds(port) {
  if (port.stalledAt == null) port.stalledAt = Date.now() - 1000 * (port.stalled_seconds || 0);
  return (Date.now() - port.stalledAt) / 1000;
}

// The line's word about itself: that it is stopping after the boxes in progress.
function showNotice(text) {
  $("notice").textContent = text || "";
  $("notice").hidden = !text;
}

function render() {
  if (!S) return;
  const t = S.totals;
  $("t-completed").textContent = t.completed;
  $("t-failed").textContent = t.failed;
  $("t-interrupted").textContent = t.interrupted;
  // Null until the line has run long enough for the figure to be true.
  $("t-rate").textContent = t.boxes_per_hour == null ? "–" : t.boxes_per_hour.toFixed(0);
  $("t-bytes").textContent = bytes(t.bytes_served);
  $("t-time").textContent = duration(S.running_seconds);
  showNotice(S.notice);
  // As the state's yield is worked out, over the counts a box event has just moved.
  const judged = t.completed + t.failed;
  $("t-yield").textContent = judged ? (100 * t.completed / judged).toFixed(1) + " %" : "–";
  const reasons = Object.entries(t.failed_by_reason || {}).sort((a, b) => b[1] - a[1]);
  $("reasons").textContent = reasons.length ? "failures: " + reasons.map(([r, n]) => n + " " + r).join(", ") : "";
  $("who").textContent = [S.station, S.version ? "norq " + S.version : "",
    S.start_time ? "since " + new Date(S.start_time * 1000).toISOString().replace("T", " ").replace(/\.\d+Z$/, " UTC") : ""]
    .filter(Boolean).join(" · ");
  $("image").textContent = S.image.path + " · " + bytes(S.image.size) + " · " + S.image.sha256.slice(0, 12);
  S.ports.forEach((p, i) => plot(tile(i, p).querySelector("canvas"), p.history, "#1f6fc0"));
  plot($("line-plot"), S.history, "#1f8a4c");
  // Rows on a wide screen, cards on a narrow one (the style decides): the cells say what they are.
  $("recent").innerHTML = S.recent.map((b) =>
    '<tr><td data-k="time">' + esc(b.time.replace("T", " ").replace(/\.\d+Z$/, "")) + '</td><td class=mono data-k="port">' +
    esc(b.port) + (b.box_id ? " · " + esc(b.box_id) : "") +
    '</td><td data-k="outcome" class="' + esc(b.outcome) + '">' + esc(b.outcome) +
    (b.outcome === "completed" ? "" : " (" + esc(b.reason) + ")") + (b.attempts > 1 ? " · " + b.attempts + " tries" : "") +
    '</td><td data-k="seconds">' + b.seconds.toFixed(1) + ' s</td><td data-k="rate">' +
    (b.rate == null ? "–" : bytes(b.rate) + "/s") + '</td><td class=mono data-k="image">' + esc(b.sha256) +
    "</td></tr>").join("");
}

function refresh() {
  if (refreshing) return;
  refreshing = fetch("/api/state", { cache: "no-store" })
    .then((r) => r.json()).then((state) => {
      // A state from before an event already shown would take that event back.
      if (state.seq >= lastSeq) { S = state; render(); }
    })
    .catch(() => {}).finally(() => { refreshing = null; });
}

function portIndex(port) {
  const device = typeof port === "string" ? port : port && port.device;
  return S ? S.ports.findIndex((p) => p.device === device) : -1;
}

// One --json event: progress and states at once; anything that changes the counts fetches the
// whole state again.
function apply(ev) {
  if (!S) return;
  const i = portIndex(ev.port);
  if (ev.event === "progress" && i >= 0) {
    const p = S.ports[i];
    p.state = "serving";
    p.percent = ev.percent;
    p.rate = ev.rate;
    p.seconds_left = ev.rate > 0 ? (S.image.size - ev.bytes_served) / ev.rate : null;
    p.stalledAt = null;
    tile(i, p);
  } else if (ev.event === "status" && i >= 0 && ev.state === "stalled") {
    // A box that asks for nothing keeps its share, at no rate.
    const p = S.ports[i];
    if (p.state !== "stalled") { p.stalledAt = Date.now(); p.stalls = (p.stalls || 0) + 1; }
    p.state = ev.state;
    p.text = ev.text;
    p.rate = null;
    p.seconds_left = null;
    tile(i, p);
    // The state knows how long the box had been silent when it was marked.
    refresh();
  } else if (ev.event === "status" && i >= 0) {
    // A box checked for its boot keeps what it was served; a new one starts from nothing.
    const p = S.ports[i];
    if (ev.box) p.box = ev.box;
    p.state = ev.state;
    p.text = ev.text;
    if (ev.state === "serving" || ev.state === "waiting") p.percent = 0;
    p.rate = null;
    p.seconds_left = null;
    p.stalledAt = null;
    tile(i, p);
  } else if (ev.event === "box" && i >= 0) {
    // Shown at once and from the event itself: the line may end before a fetch could answer.
    const p = S.ports[i];
    p.state = ev.outcome;
    p.last_outcome = ev.outcome;
    p.last_reason = ev.reason;
    p.last_reason_text = ev.reason_text;
    p.last_box_id = ev.box_id || "";
    p.rate = null;
    p.seconds_left = null;
    p.stalledAt = null;
    if (ev.outcome === "completed") { p.completed++; S.totals.completed++; p.percent = 100; }
    else if (ev.outcome === "failed") { p.failed++; S.totals.failed++; }
    else if (ev.outcome === "interrupted") { p.interrupted++; S.totals.interrupted++; }
    render();
    refresh();
  } else if (ev.event === "port_failed" && i >= 0) {
    S.ports[i].state = ev.reason === "port-gone" ? "gone" : "failed";
    S.ports[i].text = ev.text;
    tile(i, S.ports[i]);
    refresh();
  } else if (ev.event === "retry" && i >= 0) {
    S.ports[i].retries = (S.ports[i].retries || 0) + 1;
    tile(i, S.ports[i]);
    refresh();
  } else if (ev.event === "stopping") {
    S.notice = ev.text;
    showNotice(ev.text);
  } else if (ev.event === "end") {
    S.ended = true;
  } else {
    refresh();
  }
}

function connect() {
  const link = $("link");
  const es = new EventSource("/events");
  es.addEventListener("state", (e) => { S = JSON.parse(e.data); lastSeq = S.seq; render(); });
  es.onmessage = (e) => { lastSeq = Number(e.lastEventId) || lastSeq; apply(JSON.parse(e.data)); };
  es.onopen = () => { link.textContent = "live"; link.className = "link live"; };
  es.onerror = () => {
    // The line has ended: its server is gone, and the page keeps what it showed last.
    if (S && S.ended) es.close();
    link.textContent = S && S.ended ? "the line has ended" : "connection lost, retrying…";
    link.className = "link lost";
  };
}

connect();
// The plots and the running time move on while no box does.
setInterval(refresh, 5000);
// A stall's length counts up between the line's events.
setInterval(() => { if (S) S.ports.forEach((p, i) => { if (p.state === "stalled") tile(i, p); }); }, 1000);
