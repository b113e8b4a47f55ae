// The front panel of the simulated terminal. Every action is a line of the
// simulator's command language, sent to /command; the trace and the panel's state
// arrive as server-sent events from /events.
"use strict";

const KEEP_LINES = 2000;
const DOOR_KEYS = ["1", "2", "3", "A", "4", "5", "6", "B", "7", "8", "9", "C", "*", "0", "#", "D"];
const INDOOR_KEYS = 16;  // key codes 0-15
const INPUTS = 8;
const ZONES = 8;          // wired to the processor
const DIGITAL_INPUTS = 3;
const EXIO_ZONES = 16;
const BOARD_INPUTS = 4;
const PHONE_KEYS = 20;    // entries of the installation's key table
const ZONE_STATES = ["off", "on", "cut"];  // at rest, alarm, loop cut

let built = false;
let state = null;

function $(id) { return document.getElementById(id); }

function el(tag, attrs, text) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {}))
    e.setAttribute(k, v);
  if (text !== undefined)
    e.textContent = text;
  return e;
}

// A word of the command language: quoted, with its quotes and backslashes escaped.
function quoted(text) {
  return '"' + text.replace(/[\\"]/g, (c) => "\\" + c) + '"';
}

async function run(...lines) {
  for (const line of lines) {
    let text;
    try {
      const r = await fetch("/command", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ line }),
      });
      const answer = await r.json();
      text = answer.text || answer.error;
    } catch (e) {
      text = "no answer (" + e.message + ")";
    }
    $("last").textContent = line + ": " + text;
    $("last").dataset.line = line;
  }
}

function button(label, attrs, onclick) {
  const b = el("button", Object.assign({ type: "button" }, attrs), label);
  b.addEventListener("click", onclick);
  return b;
}

function lamp(name, label, tag) {
  const l = el(tag || "div", { class: "lamp", "data-name": name, "data-state": "unset" });
  l.append(el("span", { class: "dot" }), el("span", { class: "label" }, label));
  return l;
}

function setLamp(container, name, label, value) {
  let l = container.querySelector('[data-name="' + name + '"]');
  if (!l) {
    l = lamp(name, label);
    container.append(l);
  }
  l.dataset.state = value === undefined || value < 0 ? "unset" : value ? "on" : "off";
  l.dataset.value = value === undefined ? "" : String(value);
  return l;
}

// A lamp that runs a command when pressed: the command for turning it on when it is
// not on, else the one for turning it off.
function toggle(container, name, label, on, off) {
  const l = lamp(name, label, "button");
  l.type = "button";
  l.addEventListener("click", () => run(l.dataset.state === "on" ? off : on));
  container.append(l);
  return l;
}

function setState(container, name, stateName, value) {
  const l = container.querySelector('[data-name="' + name + '"]');
  if (!l)
    return;
  l.dataset.state = stateName;
  l.dataset.value = String(value);
  l.title = "state " + value;
}

function buildZones(p) {
  $("zones-block").hidden = !p.zones;
  if (!p.zones)
    return;
  for (let z = 0; z < ZONES; z++) {
    toggle($("zones"), "zone" + z, "Zone " + z, "zone " + z + " on", "zone " + z + " off");
    $("zone-pick").append(el("option", { value: String(z) }, "zone " + z));
  }
  $("zone-cut").addEventListener("click", () => run("zone " + $("zone-pick").value + " cut"));
  $("zone-flicker").addEventListener("click", () => run("zone " + $("zone-pick").value + " flicker"));
  for (let k = 0; k < DIGITAL_INPUTS; k++)
    toggle($("din"), "din" + k, "din" + k, "din " + k + " 1", "din " + k + " 0");
  $("ain-form").addEventListener("submit", (e) => {
    e.preventDefault();
    run("ain " + Math.trunc(Number($("ain-value").value)));
  });
}

function buildPhone(p) {
  $("phone-section").hidden = !p.ble;
  for (let k = 0; k < PHONE_KEYS; k++)
    $("phone-key").append(el("option", { value: "--key " + k }, "key entry " + k));
  $("phone-key").append(el("option", { value: "--wrong" }, "a wrong key"));
  $("phone-form").addEventListener("submit", (e) => {
    e.preventDefault();
    const room = $("phone-room").value.trim();
    run("phone unlock " + (room ? quoted(room) + " " : "") + $("phone-key").value);
  });
  $("phone-text-form").addEventListener("submit", (e) => {
    e.preventDefault();
    run("phone send " + quoted($("phone-text").value));
  });
}

// The boards on the bus (a door station's profile may name boards it never polls).
function buildBoards(s) {
  $("boards-section").hidden = !s.boards.length;
  for (const b of s.boards.map((x) => x.address)) {
    const row = el("div", { class: "unit", "data-board": String(b) });
    row.append(el("span", { class: "name" }, "Board " + b));
    toggle(row, "board" + b + "-hook", "Handset", "board " + b + " hook off", "board " + b + " hook on");
    row.append(
      button("Unlock", { "data-action": "unlock" }, () => run("board " + b + " unlock")),
      button("Call", { "data-action": "call" }, () => run("board " + b + " call")));
    for (let i = 0; i < BOARD_INPUTS; i++)
      toggle(row, "board" + b + "-input" + i, "Input " + i, "board " + b + " input " + i + " 1",
             "board " + b + " input " + i + " 0");
    $("boards").append(row);
  }
}

function buildExio(p) {
  $("exio-section").hidden = !p.exio.length;
  for (const a of p.exio) {
    const unit = el("div", { class: "unit lamps small", "data-unit": String(a) });
    unit.append(el("span", { class: "name" }, "Unit " + a + (a === 2 ? " (main)" : a === 3 ? " (extension)" : "")));
    for (let z = 0; z < EXIO_ZONES; z++)
      toggle(unit, "exio" + a + "-zone" + z, String(z), "exio " + a + " zone " + z + " 1", "exio " + a + " zone " + z + " 0");
    $("exio").append(unit);
  }
}

function build(s) {
  const p = s.profile;
  document.title = "vesko-sim: " + p.title;
  $("title").textContent = p.title;
  document.body.dataset.profile = p.door ? "door" : "indoor";

  const keypad = $("keypad");
  const buttons = $("buttons");
  if (p.mcu && p.door) {
    for (const k of DOOR_KEYS)
      keypad.append(button(k, { "data-key": k }, () => run("key " + k)));
    buttons.append(
      button("Call", { id: "call" }, () => run("call 1", "call 0")),
      button("Exit button", { id: "exit" }, () => run("button exit 1", "button exit 0")),
      button("Emergency call", { id: "ecall" }, () => run("button ecall 1", "button ecall 0")));
    const sensor = lamp("sensor", "Door sensor", "button");
    sensor.id = "door-sensor";
    sensor.addEventListener("click", () => {
      const next = sensor.dataset.state === "on" ? 0 : 1;
      run("button sensor " + next).then(() => { sensor.dataset.state = next ? "on" : "off"; });
    });
    buttons.append(sensor);
  } else if (p.mcu) {
    for (let k = 0; k < INDOOR_KEYS; k++)
      keypad.append(button(String(k), { "data-key": String(k) }, () => run("key " + k)));
  } else {
    keypad.append(el("p", { class: "note wide" }, "This terminal has no MCU link: no keys."));
  }

  const inputs = $("inputs");
  if (p.mcu && !p.door) {
    for (let i = 0; i < INPUTS; i++) {
      const l = lamp("input" + i, "Input " + i, "button");
      l.addEventListener("click", () => run("input " + i + " " + (l.dataset.state === "on" ? 0 : 1)));
      inputs.append(l);
    }
    $("inputs-note").textContent = "Press an input to change it; the MCU reports it.";
  } else if (p.zones) {
    $("inputs-note").textContent = "Press a zone for alarm or rest, an input to change it; the daemon scans them.";
  } else {
    $("inputs-note").textContent = "This terminal's MCU link is missing: no alarm inputs.";
  }
  buildZones(p);

  $("door-section").hidden = !(p.mcu && p.door);
  $("door-open").addEventListener("click", () => run("post /control/w350/lock onoff=1 index=0"));
  $("door-close").addEventListener("click", () => run("post /control/w350/lock onoff=0 index=0"));

  $("card-section").hidden = !p.reader;
  $("card-form").addEventListener("submit", (e) => {
    e.preventDefault();
    const key = $("card-key").value.trim();
    run("card present " + $("card-kind").value + " " + $("card-uid").value.trim() + (key ? " " + key : ""));
  });
  $("card-lift").addEventListener("click", () => run("card lift"));

  buildPhone(p);
  buildBoards(s);
  buildExio(p);

  $("server-section").hidden = !p.server;
  $("text-form").addEventListener("submit", (e) => {
    e.preventDefault();
    run("server text " + quoted($("text-message").value));
  });

  $("command-form").addEventListener("submit", (e) => {
    e.preventDefault();
    const line = $("command").value.trim();
    if (line)
      run(line);
  });

  const list = $("device-list");
  const item = (text) => list.append(el("li", {}, text));
  item(p.mcu ? "MCU, " + (p.door ? "door-station variant" : "standard variant") : "no MCU link");
  if (p.reader)
    item("card reader (PN512)");
  if (p.ble)
    item("Bluetooth module (phone unlock, Wiegand output)");
  if (p.zones)
    item("alarm zones, digital and analogue inputs wired to the processor");
  for (const b of s.boards)
    item("slave IO board " + b.address + " on the RS485 bus");
  for (const a of p.exio)
    item("extended-IO unit " + a + " on the RS485 bus");
  if (p.lockboard)
    item("lock board on the RS485 bus");
  if (p.touch)
    item("touch panel " + p.touch);
  if (p.sensor)
    item("proximity and light sensor");
  if (p.server)
    item("building server at " + p.server);
  for (const r of p.relayed)
    item(r + ": the application on this machine");
  item("profile: " + p.dir);
  built = true;
}

function update(s) {
  state = s;
  if (!built)
    build(s);
  const up = $("daemon");
  up.textContent = s.daemon ? "daemon running" : "daemon not running";
  up.className = "badge " + (s.daemon ? "up" : "down");

  const lamps = $("lamps");
  const m = s.mcu;
  if (m && s.profile.door) {
    setLamp(lamps, "lock", "Lock", m.lock);
    setLamp(lamps, "lock2", "Lock 2", m.lock2);
    setLamp(lamps, "rgb", "RGB", m.rgb);
    for (const [i, v] of Object.entries(m.light))
      setLamp(lamps, "light" + i, "Light " + i, v);
  } else if (m) {
    setLamp(lamps, "hooter", "Hooter", m.hooter);
    setLamp(lamps, "power", "Power", m.power);
    for (const [i, v] of Object.entries(m.led))
      setLamp(lamps, "led" + i, "LED " + i, v);
    for (const [i, v] of Object.entries(m.medical))
      setLamp(lamps, "medical" + i, "Medical " + i, v);
  }
  if (s.inputs && !s.profile.door)
    s.inputs.forEach((v, i) => setLamp($("inputs"), "input" + i, "Input " + i, v));
  if (s.lockboard)
    s.lockboard.forEach((v, c) => setLamp(lamps, "lockboard" + c, "Lock board " + c, v));
  for (const b of s.boards) {
    const row = $("boards").querySelector('[data-board="' + b.address + '"]');
    if (!row)
      continue;
    setState(row, "board" + b.address + "-hook", b.handset_up ? "on" : "off", b.handset_up ? 1 : 0);
    b.inputs.forEach((v, i) => setState(row, "board" + b.address + "-input" + i, v ? "on" : "off", v));
  }
  if (s.zones && s.profile.zones) {
    s.zones.zones.forEach((v, z) => setState($("zones"), "zone" + z, ZONE_STATES[v] || "unset", v));
    s.zones.din.forEach((v, k) => setState($("din"), "din" + k, v ? "on" : "off", v));
    $("ain-shown").textContent = "now " + s.zones.ain;
  }
  for (const [a, zones] of Object.entries(s.exio || {})) {
    const unit = $("exio").querySelector('[data-unit="' + a + '"]');
    if (unit)
      zones.forEach((v, z) => setState(unit, "exio" + a + "-zone" + z, v ? "on" : "off", v));
  }

  const files = $("files");
  files.replaceChildren();
  for (const f of s.files) {
    const row = el("tr", { "data-path": f.path });
    row.append(el("td", {}, f.path), el("td", {}, f.text));
    files.append(row);
  }
  document.body.dataset.ready = "1";
}

function addLine(text) {
  const trace = $("trace");
  const atEnd = trace.scrollTop + trace.clientHeight >= trace.scrollHeight - 4;
  trace.append(el("div", {}, text));
  while (trace.childElementCount > KEEP_LINES)
    trace.firstElementChild.remove();
  if (atEnd)
    trace.scrollTop = trace.scrollHeight;
}

function connect() {
  const events = new EventSource("/events");
  events.addEventListener("trace", (e) => addLine(e.data));
  events.addEventListener("state", (e) => update(JSON.parse(e.data)));
  events.onerror = () => {
    const up = $("daemon");
    up.textContent = "no connection to the simulator";
    up.className = "badge down";
  };
}

connect();
