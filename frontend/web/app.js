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

function showStatus(s) {
  brightness = s.brightness;
  for (let n = 0; n < 3; ++n) {
    document.getElementById("led" + (n + 1)).classList.toggle("on", s.leds[n]);
  }
  const where = s.pass === 0 ? "start-up" : "pass " + s.pass + (s.phase ? " · " + s.phase : "");
  document.getElementById("status").textContent =
    s.seconds.toFixed(3) + " s · " + where + " · " + s.speed +
    (s.reading ? " · reading " + s.reading : "") + (s.finished ? " · the run has ended" : "");
  document.getElementById("code").textContent = "code " + s.code;
  const knob = document.getElementById("knob");
  const volts = document.getElementById("volts");
  if (document.activeElement !== knob && document.activeElement !== volts) {
    knob.value = s.volts;
    volts.value = s.volts.toFixed(3);
  }
  document.getElementById("pause").textContent = s.speed === "paused" ? "resume" : "pause";
  document.getElementById("faults").textContent = s.faults.length ? s.faults.join(", ") : "none";
  const record = s.fault_record ? Object.entries(s.fault_record) : null;
  document.getElementById("fault-record").textContent = !record
    ? "not in this image"
    : record.length
      ? record.map(([name, n]) => name + " " + n).join(", ")
      : "nothing";
  draw();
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
