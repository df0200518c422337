// The viewer's page: the live connection, the pictures, the counters and
// the controls. Frames come one at a time: the next only after this page
// said it drew the last one.

import { drawMap, drawProfile, mapBox, fitCanvas } from "./plot.js";

const token = new URLSearchParams(location.search).get("token") || "";
const $ = (id) => document.getElementById(id);
const mapCanvas = $("map");
const lineCanvas = $("profile");

let socket = null;
let hello = null;
let last = null;       // the newest frame: {header, map, line}
let framesShown = 0;
let state = null;

function withToken(path) {
  return `${path}?token=${encodeURIComponent(token)}`;
}

function show(text, isError) {
  const box = $("message");
  box.textContent = text;
  box.classList.toggle("error", Boolean(isError));
  box.hidden = !text;
}

function sendSize() {
  if (!socket || socket.readyState !== WebSocket.OPEN) return;
  const box = mapBox(mapCanvas);
  fitCanvas(lineCanvas);
  socket.send(JSON.stringify({
    type: "size", width: Math.round(box.width), height: Math.round(box.height),
    line: Math.round(box.width),
  }));
}

function draw() {
  if (!last || !hello) return;
  const across = drawMap(mapCanvas, last.header, last.map, hello.colormap, hello.invalid_color);
  drawProfile(lineCanvas, last.header, last.line, across);
}

function takeFrame(buffer) {
  const length = new DataView(buffer).getUint32(0, true);
  const header = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 4, length)));
  const start = 4 + length;
  const count = header.rows * header.cols;
  last = {
    header,
    map: new Uint16Array(buffer, start, count),
    line: new Uint16Array(buffer, start + count * 2, header.line),
  };
  try {
    draw();
  } finally {
    // Whatever happened to this frame, the next one may come.
    socket.send(JSON.stringify({ type: "ready" }));
  }
  framesShown += 1;
  $("frame-count").textContent = String(framesShown);
  const unit = header.unit === "mm" ? "mm" : "raw";
  $("image-info").textContent =
    `image ${header.sequence}: ${header.image_cols} × ${header.image_rows} ${header.kind}` +
    `, shown as ${header.cols} × ${header.rows}` +
    (header.z_range ? `, z ${header.z_range[0].toFixed(3)} … ${header.z_range[1].toFixed(3)} ${unit}` : "");
  for (const kind of ["npy", "png", "ply"]) $(`download-${kind}`).classList.remove("disabled");
}

function number(value, digits = 0) {
  return value === null || value === undefined ? "–"
    : Number(value).toLocaleString("en-US", { maximumFractionDigits: digits });
}

function setUnlessEditing(input, value) {
  if (document.activeElement !== input && !input.dataset.edited) input.value = value;
}

function takeState(next) {
  state = next;
  const lost = next.lost;
  $("lost").textContent = lost ? `Sensor lost: ${lost}` : "";
  $("lost").hidden = !lost;
  const badge = $("acquisition");
  badge.className = "badge " + (lost ? "lost" : next.acquiring ? "running" : "stopped");
  badge.textContent = lost ? "sensor lost" : next.acquiring ? "acquiring" : "stopped";
  const button = $("start-stop");
  button.textContent = next.running ? "Stop" : "Start";
  button.disabled = Boolean(lost);
  const c = next.counters || {};
  $("images-rate").textContent = next.rates ? number(next.rates.images, 1) : "–";
  $("profiles-rate").textContent = next.rates ? number(next.rates.profiles) : "–";
  $("skipped").textContent = number(c.skipped);
  $("dropped").textContent = number(c.packets_dropped);
  $("errors").textContent = number(c.errors);
  const s = next.settings || {};
  if (s.exposure_us !== undefined) setUnlessEditing($("exposure"), s.exposure_us);
  if (s.roi) {
    ["roi-x", "roi-width", "roi-y", "roi-height"].forEach((id, i) => setUnlessEditing($(id), s.roi[i]));
  }
  // A form is sent whole: only once its fields held the sensor's values.
  if (s.exposure_us !== undefined) $("exposure-form").querySelector("button").disabled = false;
  if (s.roi) $("roi-form").querySelector("button").disabled = false;
  if (s.image_type && document.activeElement !== $("image-type")) $("image-type").value = s.image_type;
}

function takeHello(message) {
  hello = message;
  $("sensor").textContent = `${message.address}${message.model ? " · " + message.model : ""}` +
    ` · at most ${message.fps} frames/s`;
  const select = $("image-type");
  select.replaceChildren(...message.image_types.map((kind) => new Option(kind, kind)));
  if (message.state) takeState(message.state);
  sendSize();
}

function connect() {
  const scheme = location.protocol === "https:" ? "wss" : "ws";
  socket = new WebSocket(`${scheme}://${location.host}${withToken("/live")}`);
  socket.binaryType = "arraybuffer";
  socket.onopen = () => {
    if ($("message").dataset.connection) {
      show("");
      delete $("message").dataset.connection;
    }
  };
  socket.onmessage = (event) => {
    if (typeof event.data !== "string") {
      takeFrame(event.data);
      return;
    }
    const message = JSON.parse(event.data);
    if (message.type === "hello") takeHello(message);
    else if (message.type === "state") takeState(message);
  };
  socket.onclose = () => {
    show("The connection to the viewer was lost; trying again…", true);
    $("message").dataset.connection = "1";
    setTimeout(connect, 1000);
  };
}

async function control(action, value, done) {
  try {
    const response = await fetch(withToken("/control"), {
      method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ action, value }),
    });
    const answer = await response.json().catch(() => ({ message: `HTTP ${response.status}` }));
    if (!response.ok || !answer.ok) {
      show(answer.message || `refused (HTTP ${response.status})`, true);
      return false;
    }
    show(done || "");
    return true;
  } catch (error) {
    show(`The viewer did not answer: ${error}`, true);
    return false;
  }
}

function markEdited(ids) {
  for (const id of ids) $(id).addEventListener("input", () => { $(id).dataset.edited = "1"; });
}

function clearEdited(ids) {
  for (const id of ids) delete $(id).dataset.edited;
}

function setUp() {
  for (const kind of ["npy", "png", "ply"]) {
    const link = $(`download-${kind}`);
    link.href = withToken(`/image.${kind}`);
    link.classList.add("disabled");
  }
  $("start-stop").addEventListener("click", () => {
    const starting = !(state && state.running);
    control(starting ? "start" : "stop", null, starting ? "" : "Stopped.");
  });
  markEdited(["exposure"]);
  $("exposure-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const value = Number($("exposure").value);
    if (await control("exposure", value, `Exposure set to ${value} µs.`)) clearEdited(["exposure"]);
  });
  const roiIds = ["roi-x", "roi-width", "roi-y", "roi-height"];
  markEdited(roiIds);
  $("roi-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const value = roiIds.map((id) => Number($(id).value));
    if (await control("roi", value, `Region set to ${value.join(", ")}.`)) clearEdited(roiIds);
  });
  $("image-type").addEventListener("change", async (event) => {
    const select = event.target;
    select.blur();
    if (!(await control("image_type", select.value, `Image type ${select.value}.`)) &&
        state && state.settings) {
      select.value = state.settings.image_type;  // the sensor kept its type
    }
  });
  new ResizeObserver(() => {
    sendSize();
    draw();
  }).observe(mapCanvas.parentElement);
  connect();
}

setUp();
