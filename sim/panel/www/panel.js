// The front panel of the simulated terminal. Every action is a line of the
// simulator's command language, sent to /command; the trace and the panel's state
// arrive as server-sent events from /events.
"use strict";

const KEEP_LINES = 2000;
const DOOR_KEYS = ["1", "2", "3", "A", "4", "5", "6", "B", "7", "8", "9", "C", "*", "0", "#", "D"];
const INDOOR_KEYS = 16;  // key codes 0-15
const INPUTS = 8;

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
    keypad.append(el("p", { class: "note" }, "This terminal has no MCU link: no keys."));
  }

  const inputs = $("inputs");
  if (p.mcu && !p.door) {
    for (let i = 0; i < INPUTS; i++) {
      const l = lamp("input" + i, "Input " + i, "button");
      l.addEventListener("click", () => run("input " + i + " " + (l.dataset.state === "on" ? 0 : 1)));
      inputs.append(l);
    }
    $("inputs-note").textContent = "Press an input to change it; the MCU reports it.";
  } else {
    $("inputs-note").textContent = p.door
      ? "The door station's alarm zones are not emulated yet."
      : "This terminal's MCU link is missing: no alarm inputs.";
  }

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
  for (const b of p.boards)
    item("slave IO board " + b + " on the RS485 bus");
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
  for (const b of s.boards) {
    const name = "board" + b.address;
    setLamp(lamps, name, "Board " + b.address + " handset " + (b.handset_up ? "up" : "down"), b.handset_up ? 1 : 0);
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
