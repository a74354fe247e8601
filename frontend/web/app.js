// The page of the board: draws the panel frames the board sends, shows the
// status and sends the input and the run's commands back.
"use strict";

const canvas = document.getElementById("panel");
const context = canvas.getContext("2d");
const image = context.createImageData(128, 64);
const colours = {
  white: () => [235, 240, 255],
  blue: () => [90, 170, 255],
  // The two-colour glass: the top 16 rows yellow, the rest blue.
  "yellow-blue": (y) => (y < 16 ? [255, 210, 40] : [90, 170, 255]),
};
const params = new URLSearchParams(location.search);
let colour = colours[params.get("colour")] ? params.get("colour") : "white";
let bits = new Uint8Array(1024);
let brightness = 0;
let socket = null;

function draw() {
  // Contrast dims the lit pixels; they stay well above the dark ones.
  const scale = brightness === 0 ? 0 : 0.55 + 0.45 * (brightness / 255);
  const dark = [8, 9, 10];
  for (let y = 0; y < 64; ++y) {
    const lit = colours[colour](y).map((c) => Math.round(c * scale));
    for (let x = 0; x < 128; ++x) {
      const on = brightness > 0 && (bits[y * 16 + (x >> 3)] & (0x80 >> (x & 7))) !== 0;
      const c = on ? lit : dark;
      const i = (y * 128 + x) * 4;
      image.data[i] = c[0];
      image.data[i + 1] = c[1];
      image.data[i + 2] = c[2];
      image.data[i + 3] = 255;
    }
  }
  context.putImageData(image, 0, 0);
}

function send(message) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
}

// The chart: the input and the reading shown, as the status tells them,
// with the time a fault was on shaded. A small drawing of our own: a
// library would be more to build in than the page itself.
const chart = document.getElementById("chart");
const plot = chart.getContext("2d");
const points = [];  // {t, input, reading (volts or null), fault}
const kMaxPoints = 4000;

function remember(s) {
  const shown = parseFloat(s.reading);  // "12.649999 V"; not every panel shows a number
  const reading = Number.isFinite(shown) ? shown : null;
  const last = points[points.length - 1];
  if (last && s.seconds < last.t) points.length = 0;  // a reset starts the chart over
  points.push({ t: s.seconds, input: s.volts, reading, fault: s.faults.length > 0 });
  if (points.length > kMaxPoints) points.splice(0, points.length - kMaxPoints);
}

function drawChart() {
  const w = chart.width, h = chart.height, left = 44, bottom = 20;
  plot.fillStyle = "#111417";
  plot.fillRect(0, 0, w, h);
  if (points.length === 0) return;
  const t0 = points[0].t, t1 = Math.max(points[points.length - 1].t, t0 + 1e-6);
  let lo = Infinity, hi = -Infinity;
  for (const p of points) {
    for (const v of [p.input, p.reading]) {
      if (v !== null) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
    }
  }
  if (hi - lo < 0.01) { lo -= 0.005; hi += 0.005; }
  const x = (t) => left + ((t - t0) / (t1 - t0)) * (w - left - 8);
  const y = (v) => 8 + (1 - (v - lo) / (hi - lo)) * (h - bottom - 16);
  plot.fillStyle = "#703030";
  for (let i = 0; i + 1 < points.length; ++i) {
    if (points[i].fault) plot.fillRect(x(points[i].t), 0, Math.max(1, x(points[i + 1].t) - x(points[i].t)), h - bottom);
  }
  const line = (key, colour, width) => {
    plot.strokeStyle = colour;
    plot.lineWidth = width;
    plot.beginPath();
    let drawing = false;
    for (const p of points) {
      if (p[key] === null) continue;
      if (drawing) plot.lineTo(x(p.t), y(p[key]));
      else plot.moveTo(x(p.t), y(p[key]));
      drawing = true;
    }
    plot.stroke();
  };
  // The reading lies on the input when the meter is right: the input is
  // drawn wider, under it.
  line("input", "#4aa3ff", 6);
  line("reading", "#ffa030", 2);
  // Where a reading first showed: a mark, so that one reading alone is seen.
  plot.fillStyle = "#ffa030";
  let shown = null;
  for (const p of points) {
    if (p.reading !== null && p.reading !== shown) plot.fillRect(x(p.t) - 3, y(p.reading) - 3, 7, 7);
    shown = p.reading;
  }
  plot.fillStyle = "#aaa";
  plot.font = "11px sans-serif";
  plot.fillText(hi.toFixed(3) + " V", 2, 14);
  plot.fillText(lo.toFixed(3) + " V", 2, h - bottom);
  plot.fillText(t0.toFixed(1) + " s", left, h - 4);
  plot.fillText(t1.toFixed(1) + " s", w - 60, h - 4);
}

// The speed the run achieves, virtual seconds per wall second, over the
// status messages of the last two seconds.
const seen = [];
function achieved(s) {
  const now = performance.now() / 1000;
  if (seen.length && s.seconds < seen[seen.length - 1].t) seen.length = 0;
  seen.push({ wall: now, t: s.seconds });
  while (seen.length > 2 && now - seen[0].wall > 2) seen.shift();
  const first = seen[0];
  const wall = now - first.wall;
  if (wall < 0.25) return "–";
  const x = (s.seconds - first.t) / wall;
  return (x >= 100 ? Math.round(x) : x.toFixed(2)) + "×";
}

// What the board dropped: this page's commands (too many at once, or the
// run has ended), fault windows beyond what may stand at once, and presses
// beyond the pin changes that may wait at once.
let commandsDropped = 0;
let windowsDropped = 0;
let pressesDropped = 0;
function showDropped() {
  const parts = [];
  const counted = (n, what) => n + " " + what + (n === 1 ? "" : "s");
  if (commandsDropped) parts.push(counted(commandsDropped, "command") + " dropped");
  if (windowsDropped) parts.push(counted(windowsDropped, "fault window") + " dropped (too many standing)");
  if (pressesDropped) {
    parts.push(pressesDropped + (pressesDropped === 1 ? " press" : " presses") +
               " dropped (too many pin changes waiting)");
  }
  const p = document.getElementById("dropped");
  p.hidden = parts.length === 0;
  p.textContent = parts.join(" · ");
}

function showStatus(s) {
  remember(s);
  drawChart();
  brightness = s.brightness;
  for (let n = 0; n < 3; ++n) {
    document.getElementById("led" + (n + 1)).classList.toggle("on", s.leds[n]);
  }
  const where = s.pass === 0 ? "start-up" : "pass " + s.pass + (s.phase ? " · " + s.phase : "");
  document.getElementById("status").textContent =
    s.seconds.toFixed(3) + " s · " + where + " · " + s.speed +
    (s.reading ? " · reading " + s.reading : "") + (s.finished ? " · the run has ended" : "");
  document.getElementById("achieved").textContent = achieved(s);
  const halted = document.getElementById("halted");
  halted.hidden = !s.halted;
  halted.textContent = s.halted ? "halted by the debugger: " + s.halted : "";
  windowsDropped = s.fault_windows_dropped || 0;
  showDropped();
  document.getElementById("contrast").textContent =
    s.brightness > 0 ? "contrast " + s.contrast + " of 255" : "panel dark";
  const noise = document.getElementById("noise");
  if (document.activeElement !== noise) noise.value = s.noise;
  document.getElementById("code").textContent = "code " + s.code;
  const knob = document.getElementById("knob");
  const volts = document.getElementById("volts");
  if (document.activeElement !== knob && document.activeElement !== volts) {
    knob.value = s.volts;
    volts.value = s.volts.toFixed(3);
  }
  document.getElementById("pause").textContent = s.speed.startsWith("paused") ? "resume" : "pause";
  document.getElementById("faults").textContent = s.faults.length ? s.faults.join(", ") : "none";
  const record = s.fault_record ? Object.entries(s.fault_record) : null;
  document.getElementById("fault-record").textContent = !record
    ? "not in this image"
    : record.length
      ? record.map(([name, n]) => name + " " + n).join(", ")
      : "nothing";
  pressesDropped = s.presses_dropped || 0;
  lastPins = s.pins;
  showPin();
  draw();
}

// The pins: the one named, as IDR reads it and as it is driven by hand.
// The board checks the name; the page reads it only to show its bit.
let lastPins = null;
const pinField = document.getElementById("pin-name");

function namedPin() {
  const m = /^P([A-E])(0|[1-9][0-9]?)$/.exec(pinField.value.trim());
  if (!m || Number(m[2]) > 15) return null;
  return { name: m[0], port: m[1].charCodeAt(0) - 65, bit: 1 << Number(m[2]) };
}

function showPin() {
  const p = namedPin();
  const level = document.getElementById("pin-level");
  const hand = document.getElementById("pin-hand");
  const idr = document.getElementById("pin-idr");
  document.getElementById("pin-shown").textContent = p ? p.name : pinField.value.trim() || "–";
  if (!p || !lastPins) {
    level.textContent = hand.textContent = idr.textContent = "–";
    return;
  }
  level.textContent = lastPins.idr[p.port] & p.bit ? "1" : "0";
  hand.textContent = lastPins.low[p.port] & p.bit
    ? "driven low by hand"
    : lastPins.high[p.port] & p.bit ? "driven high by hand" : "let go";
  idr.textContent = "GPIO" + p.name[1] + ".IDR 0x" +
    lastPins.idr[p.port].toString(16).toUpperCase().padStart(4, "0");
}

function pinError(text) {
  const e = document.getElementById("pin-error");
  e.hidden = !text;
  e.textContent = text || "";
}

function sendPin(message) {
  pinError("");
  send(Object.assign({ pin: pinField.value.trim() }, message));
}

// The bus: the transactions as the log decodes them, newest first; the one
// selected drawn as SCL and SDA, nine clocks a frame.
const kBusKept = 300;
const busList = document.getElementById("bus");
const strip = document.getElementById("strip");
let selected = null;

function showBus(items) {
  for (const item of items) {
    const li = document.createElement("li");
    li.textContent = item.line;
    li.addEventListener("click", () => {
      if (selected) selected.li.classList.remove("selected");
      selected = { li, item };
      li.classList.add("selected");
      drawStrip(item);
    });
    busList.prepend(li);
  }
  while (busList.children.length > kBusKept) busList.lastChild.remove();
}

function drawStrip(item) {
  const g = strip.getContext("2d");
  g.fillStyle = "#111417";
  g.fillRect(0, 0, strip.width, strip.height);
  // Levels in half clocks: START, each frame's 8 bits and its acknowledge, STOP.
  const scl = [1, 1], sda = [1, 0];
  for (const [byte, ack] of item.frames) {
    for (let bit = 7; bit >= -1; --bit) {
      const level = bit >= 0 ? (byte >> bit) & 1 : ack ? 0 : 1;
      scl.push(0, 1);
      sda.push(level, level);
    }
  }
  scl.push(0, 1, 1);
  sda.push(0, 0, item.stop ? 1 : 0);
  const step = (strip.width - 4) / scl.length;
  const trace = (levels, top, colour) => {
    g.strokeStyle = colour;
    g.lineWidth = 1.5;
    g.beginPath();
    levels.forEach((level, i) => {
      const y = top + (level ? 2 : 22);
      if (i === 0) g.moveTo(2, y);
      else g.lineTo(2 + i * step, y);
      g.lineTo(2 + (i + 1) * step, y);
    });
    g.stroke();
  };
  trace(scl, 2, "#8fd18f");
  trace(sda, 32, "#e0c060");
}

function showFaultKinds(kinds) {
  const select = document.getElementById("fault-kind");
  select.replaceChildren(...kinds.map((k) => new Option(k, k)));
}

function connect() {
  socket = new WebSocket("ws://" + location.host + "/ws");
  socket.binaryType = "arraybuffer";
  const connection = document.getElementById("connection");
  socket.onopen = () => {
    connection.textContent = "connected";
    connection.classList.remove("lost");
  };
  socket.onclose = () => {
    connection.textContent = "the board is gone";
    connection.classList.add("lost");
  };
  socket.onmessage = (event) => {
    if (event.data instanceof ArrayBuffer) {
      if (event.data.byteLength === 1024) {
        bits = new Uint8Array(event.data);
        draw();
      }
    } else {
      const s = JSON.parse(event.data);
      if (s.type === "status") showStatus(s);
      if (s.type === "hello") showFaultKinds(s.faults);
      if (s.type === "bus") showBus(s.items);
      if (s.type === "dropped") {
        commandsDropped = s.commands;
        showDropped();
      }
      if (s.type === "error") {
        if (/^(pin|press): /.test(s.error)) {
          pinError(s.error);
        } else {
          const refused = document.getElementById("refused");
          refused.hidden = false;
          refused.textContent = "refused: " + s.error;
        }
      }
    }
  };
}

function setVolts(text) {
  if (text === "") return;  // a field being cleared says nothing yet
  const v = Number(text);
  if (!(v >= 0 && v <= 25.3)) return;
  send({ cmd: "volts", value: v });
}

document.getElementById("knob").addEventListener("input", (e) => setVolts(e.target.value));
document.getElementById("noise").addEventListener("change", (e) => {
  const v = Number(e.target.value);
  if (e.target.value !== "" && v >= 0 && v <= 4096) send({ cmd: "noise", value: v });
});
document.getElementById("volts").addEventListener("change", (e) => setVolts(e.target.value));
document.getElementById("pause").addEventListener("click", () => send({ cmd: "pace", what: "toggle" }));
for (const what of ["slower", "faster", "realtime", "unpaced", "next"]) {
  document.getElementById(what).addEventListener("click", () => send({ cmd: "pace", what }));
}
document.getElementById("reset").addEventListener("click", () => send({ cmd: "reset" }));
document.getElementById("fault-on").addEventListener("click", () => {
  const seconds = Number(document.getElementById("fault-seconds").value);
  const kind = document.getElementById("fault-kind").value;
  if (seconds > 0) send({ cmd: "fault", kind, on: true, seconds });
});
document.getElementById("fault-off").addEventListener("click", () =>
  send({ cmd: "fault", kind: document.getElementById("fault-kind").value, on: false }));
for (const level of ["0", "1", "z"]) {
  document.getElementById("pin-" + level).addEventListener("click", () =>
    sendPin({ cmd: "pin", level }));
}
document.getElementById("pin-press").addEventListener("click", () =>
  sendPin({ cmd: "press", seconds: Number(document.getElementById("press-seconds").value) }));
pinField.addEventListener("input", () => {
  pinError("");
  showPin();
});
const chooser = document.getElementById("colour");
chooser.value = colour;
chooser.addEventListener("change", () => {
  colour = chooser.value;
  params.set("colour", colour);
  history.replaceState(null, "", "?" + params.toString());
  draw();
});

draw();
connect();
