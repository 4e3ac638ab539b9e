// The board's page: the potentiometer, the PB4 scope and readings, the strip chart, the console
// and the board's controls, all fed by the simulator's live stream (/api/stream, server-sent
// events) and driven through its JSON API.
'use strict';

const FULL_SCALE = 3.3;
const CHART_SECONDS = 30;
const $ = (id) => document.getElementById(id);

function showError(text) {
  $('error').textContent = text;
}

async function post(path, body = {}) {
  const res = await fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  const reply = await res.json().catch(() => ({}));
  if (!res.ok) throw new Error(reply.error || `${path}: HTTP ${res.status}`);
  showError('');
  return reply;
}

function postReporting(path, body) {
  return post(path, body).catch((e) => showError(e.message));
}

// ---- potentiometer -------------------------------------------------------------------------

const knob = {
  volts: 0,
  lastTouched: 0,  // when the user last moved it: the server's value waits a moment after that
  sending: false,
  unsent: null,

  show(volts) {
    const el = $('knob');
    el.setAttribute('aria-valuenow', String(volts));
    el.setAttribute('aria-valuetext', `${volts.toFixed(2)} V`);
    const angle = -135 + (270 * volts) / FULL_SCALE;
    $('knob-pointer').setAttribute('transform', `rotate(${angle} 50 50)`);
    $('volts').textContent = `${volts.toFixed(3)} V`;
  },

  set(volts) {
    volts = Math.min(FULL_SCALE, Math.max(0, Math.round(volts * 100) / 100));
    this.lastTouched = performance.now();
    if (volts === this.volts) return;
    this.volts = volts;
    this.show(volts);
    this.send(volts);
  },

  // One request at a time; while one is out, only the latest value waits.
  async send(volts) {
    if (this.sending) {
      this.unsent = volts;
      return;
    }
    this.sending = true;
    await postReporting('/api/ain0', { volts });
    this.sending = false;
    if (this.unsent !== null) {
      const next = this.unsent;
      this.unsent = null;
      this.send(next);
    }
  },

  fromServer(volts) {
    if (this.sending || performance.now() - this.lastTouched < 1000 || volts === this.volts) return;
    this.volts = volts;
    this.show(volts);
  },
};

function setUpKnob() {
  const el = $('knob');
  const steps = { ArrowUp: 0.05, ArrowRight: 0.05, ArrowDown: -0.05, ArrowLeft: -0.05, PageUp: 0.5, PageDown: -0.5 };
  el.addEventListener('keydown', (e) => {
    if (e.key in steps) knob.set(knob.volts + steps[e.key]);
    else if (e.key === 'Home') knob.set(0);
    else if (e.key === 'End') knob.set(FULL_SCALE);
    else return;
    e.preventDefault();
  });
  el.addEventListener('wheel', (e) => {
    e.preventDefault();
    knob.set(knob.volts + (e.deltaY < 0 ? 0.05 : -0.05));
  }, { passive: false });
  // Dragging up turns it up: 100 pixels for a volt.
  let drag = null;
  el.addEventListener('pointerdown', (e) => {
    drag = { y: e.clientY, volts: knob.volts };
    el.setPointerCapture(e.pointerId);
    el.focus();
  });
  el.addEventListener('pointermove', (e) => {
    if (drag) knob.set(drag.volts + (drag.y - e.clientY) / 100);
  });
  const end = () => { drag = null; };
  el.addEventListener('pointerup', end);
  el.addEventListener('pointercancel', end);
}

// ---- PB4 scope and readings ----------------------------------------------------------------

function drawScope(trace) {
  const canvas = $('scope');
  const ctx = canvas.getContext('2d');
  const { width, height } = canvas;
  const low = height - 30, high = 20;
  ctx.fillStyle = '#0d1a12';
  ctx.fillRect(0, 0, width, height);
  ctx.strokeStyle = '#1f3a28';
  ctx.lineWidth = 1;
  for (let i = 1; i < 10; i++) {
    ctx.beginPath();
    ctx.moveTo((width * i) / 10, 0);
    ctx.lineTo((width * i) / 10, height - 20);
    ctx.stroke();
  }
  if (!trace || trace.level === undefined) return;
  const x = (us) => (us / trace.span_us) * width;
  let level = trace.level;
  ctx.strokeStyle = '#4be37a';
  ctx.lineWidth = 2;
  ctx.beginPath();
  ctx.moveTo(0, level ? high : low);
  for (const us of trace.edges_us) {
    ctx.lineTo(x(us), level ? high : low);
    level = !level;
    ctx.lineTo(x(us), level ? high : low);
  }
  ctx.lineTo(width, level ? high : low);
  ctx.stroke();
  ctx.fillStyle = '#9bb8a4';
  ctx.font = '12px system-ui, sans-serif';
  ctx.fillText(`${(trace.span_us / 10).toFixed(1)} µs/div`, 6, height - 5);
}

function showPb4(pb4) {
  if (pb4.constant) {
    $('pb4-frequency').textContent = `constant ${pb4.constant}`;
    $('pb4-duty').textContent = pb4.constant === 'high' ? '100.0 %' : '0.0 %';
  } else {
    $('pb4-frequency').textContent = `${(pb4.frequency_hz / 1000).toFixed(3)} kHz`;
    $('pb4-duty').textContent = `${(pb4.duty * 100).toFixed(1)} %`;
  }
}

// ---- strip chart ---------------------------------------------------------------------------

// The x axis spans the last 30 simulated seconds up to the newest point, whatever the pace; the
// legend shows the newest values unless the pointer is over the chart.
const chart = {
  data: [[], [], []],  // simulated seconds, AIN0 volts, PB4 duty in percent
  plot: null,

  create() {
    const el = $('chart');
    const width = () => Math.max(320, el.clientWidth);
    // Lower where the console is below it, so that both fit a 900-pixel-high window.
    const height = () => (window.matchMedia('(min-width: 1600px)').matches ? 250 : 170);
    this.plot = new uPlot({
      width: width(),
      height: height(),
      scales: {
        x: { time: false, range: (u, min, max) => (max == null ? [0, CHART_SECONDS] : [Math.max(0, max - CHART_SECONDS), Math.max(CHART_SECONDS, max)]) },
        volts: { range: [0, FULL_SCALE] },
        duty: { range: [0, 100] },
      },
      axes: [
        { label: 'simulated s' },
        { scale: 'volts', label: 'AIN0 V' },
        { scale: 'duty', side: 1, label: 'PB4 duty %', grid: { show: false } },
      ],
      series: [
        { label: 'at', value: (u, v) => (v == null ? '-' : `${v.toFixed(1)} s`) },
        { label: 'AIN0', scale: 'volts', points: { show: false }, stroke: '#2f6fdf', width: 2, value: (u, v) => (v == null ? '-' : `${v.toFixed(3)} V`) },
        { label: 'PB4 duty', scale: 'duty', points: { show: false }, stroke: '#d9480f', width: 2, value: (u, v) => (v == null ? '-' : `${v.toFixed(1)} %`) },
      ],
      hooks: { setCursor: [(u) => { if (u.cursor.idx == null) this.showLatest(); }] },
    }, this.data, el);
    new ResizeObserver(() => this.plot.setSize({ width: width(), height: height() })).observe(el);
  },

  showLatest() {
    const n = this.data[0].length;
    if (n && this.plot.cursor.idx == null) this.plot.setLegend({ idx: n - 1 }, false);
  },

  redraw() {
    this.plot.setData(this.data);
    this.showLatest();
  },

  // The server's points: [seconds], [volts], [duty 0..1]; on connecting the last 30 s.
  load([ts, vs, ds]) {
    this.data = [ts, vs, ds.map((d) => d * 100)];
    this.redraw();
  },

  // A frame's new points; only the last 30 s are kept.
  add([ts, vs, ds]) {
    if (!ts.length) return;
    const [t, v, d] = this.data;
    if (t.length && ts[0] <= t[t.length - 1]) t.length = v.length = d.length = 0;  // a new run
    t.push(...ts);
    v.push(...vs);
    d.push(...ds.map((x) => x * 100));
    const newest = t[t.length - 1];
    let old = 0;
    while (old < t.length && t[old] < newest - CHART_SECONDS) old++;
    if (old) {
      t.splice(0, old);
      v.splice(0, old);
      d.splice(0, old);
    }
    this.redraw();
  },
};

// ---- console -------------------------------------------------------------------------------

// The simulator marks each reset in the console text with a line of its own: shown dimmed.
const RESET_MARK = /\n(--- reset at [0-9.]+ s ---)\n/g;
const consoleText = (text) => text.replace(RESET_MARK, '\n\x1b[2;7m$1\x1b[0m\n');

function createTerminal() {
  const term = new Terminal({ cols: 80, rows: 16, convertEol: true, fontSize: 14, scrollback: 500 });
  term.open($('terminal'));
  // Typed bytes go out in order, one request at a time. A terminal's Backspace sends DEL; the
  // firmware's line editor erases on BS.
  let queue = Promise.resolve();
  term.onData((data) => {
    const text = data.replace(/\x7f/g, '\b');
    queue = queue.then(() => postReporting('/api/console', { text }));
  });
  return term;
}

// ---- board state and controls --------------------------------------------------------------

function showRun(state) {
  const run = state.run;
  const sleepNames = { wfi: 'WFI', wfe: 'WFE', 'on-exit': 'on exit' };
  let text = run.firmware === 'parked' ? `parked in ${run.handler}`
    : run.firmware === 'locked-up' ? `locked up (${run.lockup_reason})`
    : run.firmware === 'held-in-reset' ? 'held in reset (RESET pressed)'
    : run.firmware === 'sleeping' ? `sleeping (${sleepNames[run.sleep] || run.sleep})` : 'running';
  if (run.paused) text += ', paused';
  $('firmware').textContent = text;
  $('firmware').dataset.state = run.firmware;
  $('image').textContent = state.image || '-';
  document.title = (state.image ? state.image + ' on the ' : 'The ') + 'simulated evaluation board';
  $('sim-time').textContent = state.sim_seconds.toFixed(3);
  $('pause').textContent = run.paused ? 'Resume' : 'Pause';
  $('pause').setAttribute('aria-pressed', String(run.paused));
  if (document.activeElement !== $('speed')) $('speed').value = run.speed;
  if (document.activeElement !== $('crystal-missing')) $('crystal-missing').checked = !run.crystal_at_reset;
  if (document.activeElement !== $('die-temp') && state.die_celsius !== undefined) $('die-temp').value = String(state.die_celsius);
}

function setUpControls() {
  $('reset').addEventListener('click', () => postReporting('/api/reset'));
  $('nmi').addEventListener('click', () => postReporting('/api/inject', { kind: 'nmi' }));
  $('bus-fault').addEventListener('click', () => postReporting('/api/inject', { kind: 'bus-fault' }));
  $('crystal-missing').addEventListener('change', (e) => postReporting('/api/crystal', { present: !e.target.checked }));
  $('pause').addEventListener('click', () => postReporting('/api/pause', { paused: $('pause').getAttribute('aria-pressed') !== 'true' }));
  $('speed').addEventListener('change', (e) => postReporting('/api/speed', { speed: e.target.value }));
  // What the ADCs' temperature sensor reads; the simulator refuses what is outside -40..125 C.
  $('die-temp').addEventListener('change', (e) => {
    const celsius = Number(e.target.value);
    if (e.target.value !== '' && Number.isFinite(celsius)) postReporting('/api/die-temperature', { celsius });
  });
}

// ---- the drawn board and the diagram's parts -----------------------------------------------

// The board's four 10-pin headers as the silkscreen has them, top to bottom: J1 and J3 on the
// left (outer, inner), J4 and J2 on the right (inner, outer).
const HEADERS = [
  { x: 30, outer: true, pins: ['3V3', 'PB5', 'PB0', 'PB1', 'PE4', 'PE5', 'PB4', 'PA5', 'PA6', 'PA7'] },
  { x: 44, pins: ['VBUS', 'GND', 'PD0', 'PD1', 'PD2', 'PD3', 'PE1', 'PE2', 'PE3', 'PF1'] },
  { x: 176, pins: ['PF2', 'PF3', 'PB3', 'PC4', 'PC5', 'PC6', 'PC7', 'PD6', 'PD7', 'PF4'] },
  { x: 190, outer: true, pins: ['GND', 'PB2', 'PE0', 'PF0', 'RESET', 'PB7', 'PB6', 'PA4', 'PA3', 'PA2'] },
];
const BOARD_PARTS = new Set(['sw1', 'sw2', 'reset', 'led-red', 'led-green', 'led-blue', 'pot1']);
const SVG = 'http://www.w3.org/2000/svg';
const LEVEL_TEXT = { 0: 'low', 1: 'high', z: 'floating' };

function svgElement(name, attrs, parent) {
  const el = document.createElementNS(SVG, name);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, v);
  parent.appendChild(el);
  return el;
}

function drawHeaders() {
  const g = $('headers');
  for (const header of HEADERS) {
    header.pins.forEach((name, i) => {
      const y = 70 + i * 14;
      const pin = svgElement('circle', { cx: header.x, cy: y, r: 3.6, class: 'pin', 'data-pin': name }, g);
      svgElement('title', {}, pin).textContent = name;
      // Labels outside the outer headers and inside the inner ones, clear of the other column.
      const outward = (header.x < 110) === Boolean(header.outer);
      svgElement('text', { x: header.x + (outward ? -11 : 11), y: y + 2, class: 'pin-label' }, g).textContent = name;
    });
  }
}

// A button pressed while the pointer or the key is down, released when it lets go.
function pressable(el, part) {
  let down = false;
  const set = (pressed) => {
    if (pressed === down) return;
    down = pressed;
    el.setAttribute('aria-pressed', String(pressed));
    postReporting('/api/press', { part, pressed });
  };
  el.addEventListener('pointerdown', (e) => { el.setPointerCapture?.(e.pointerId); set(true); });
  el.addEventListener('pointerup', () => set(false));
  el.addEventListener('pointercancel', () => set(false));
  el.addEventListener('keydown', (e) => {
    if (e.key !== ' ' && e.key !== 'Enter') return;
    e.preventDefault();
    if (!e.repeat) set(true);
  });
  el.addEventListener('keyup', (e) => { if (e.key === ' ' || e.key === 'Enter') set(false); });
  el.addEventListener('blur', () => set(false));
  return { isDown: () => down };
}

const boardButtons = {};
function setUpBoard() {
  drawHeaders();
  boardButtons.sw1 = pressable($('sw1'), 'sw1');
  boardButtons.sw2 = pressable($('sw2'), 'sw2');
  boardButtons.reset = pressable($('reset-button'), 'reset');
}

const LED_RGB = { 'led-red': [255, 40, 40], 'led-green': [40, 230, 60], 'led-blue': [60, 90, 255] };

function showBoard(state) {
  if (state.pins) {
    for (const el of $('headers').querySelectorAll('circle[data-pin]')) {
      const name = el.dataset.pin;
      const level = state.pins[name];
      if (level === undefined) continue;
      el.setAttribute('class', `pin ${level === '1' ? 'high' : level === '0' ? 'low' : ''}`);
      el.firstChild.textContent = `${name}: ${LEVEL_TEXT[level]}`;
    }
  }
  if (!state.parts) return;
  const parts = Object.fromEntries(state.parts.map((p) => [p.id, p]));
  let mix = [0, 0, 0];
  let glow = 0;
  for (const [id, rgb] of Object.entries(LED_RGB)) {
    const b = parts[id] ? parts[id].brightness : 0;
    const dot = $(id);
    dot.style.fill = b > 0 ? `rgb(${rgb.map((c) => Math.round(204 + (c - 204) * b)).join(',')})` : '';
    dot.setAttribute('aria-description', b > 0 ? (b < 1 ? `lit ${Math.round(b * 100)} %` : 'lit') : 'off');
    dot.dataset.lit = String(b > 0);
    mix = mix.map((c, i) => c + rgb[i] * b);
    glow = Math.max(glow, b);
  }
  $('rgb-glow').style.fill = `rgb(${mix.map((c) => Math.min(255, Math.round(c))).join(',')})`;
  $('rgb-glow').style.opacity = String(glow);
  for (const [id, el] of [['sw1', $('sw1')], ['sw2', $('sw2')], ['reset', $('reset-button')]])
    if (parts[id] && !boardButtons[id].isDown()) el.setAttribute('aria-pressed', String(parts[id].pressed));
  showDiagramParts(state.parts.filter((p) => !BOARD_PARTS.has(p.id)));
}

// The diagram's parts: built once (their set never changes while the page is open), then updated.
const diagramParts = new Map();
function showDiagramParts(parts) {
  const box = $('parts');
  for (const p of parts) {
    let view = diagramParts.get(p.id);
    if (!view) {
      view = makePartView(p);
      diagramParts.set(p.id, view);
      box.appendChild(view.el);
    }
    view.update(p);
  }
}

function makePartView(p) {
  const el = document.createElement('div');
  el.className = 'part';
  if (p.type === 'wokwi-led') {
    el.innerHTML = '<span class="dot" role="img"></span>';
    el.append(p.id);
    const dot = el.firstChild;
    dot.setAttribute('aria-label', `LED ${p.id}`);
    return { el, update: (s) => {
      dot.style.background = s.brightness > 0 ? s.color : '';
      dot.style.opacity = s.brightness > 0 ? String(0.35 + 0.65 * s.brightness) : '1';
      dot.setAttribute('aria-description', s.brightness > 0 ? 'lit' : 'off');
      dot.dataset.lit = String(s.brightness > 0);
    } };
  }
  if (p.type === 'wokwi-pushbutton') {
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = p.id;
    button.setAttribute('aria-pressed', 'false');
    el.appendChild(button);
    const press = pressable(button, p.id);
    return { el, update: (s) => { if (!press.isDown()) button.setAttribute('aria-pressed', String(s.pressed)); } };
  }
  if (p.type === 'wokwi-lcd1602') {
    const lcd = document.createElement('div');
    lcd.className = 'lcd';
    lcd.setAttribute('role', 'group');
    lcd.setAttribute('aria-label', `LCD ${p.id}`);
    el.appendChild(lcd);
    return { el, update: (s) => {
      const text = s.lines.join('\n');
      if (lcd.textContent !== text) lcd.textContent = text;
    } };
  }
  el.textContent = p.type === 'wokwi-potentiometer' ? `${p.id}` : `${p.id} (${p.type})`;
  return { el, update: (s) => { if (s.position !== undefined) el.textContent = `${s.id}: position ${s.position.toFixed(2)}`; } };
}

// ---- the live stream -----------------------------------------------------------------------

function onFrame(term, frame) {
  if (frame.console) term.write(consoleText(frame.console));
  knob.fromServer(frame.ain0.volts);
  $('sample').textContent = String(frame.ain0.sample);
  showPb4(frame.pb4);
  drawScope(frame.trace);
  chart.add(frame.chart);
  showRun(frame);
  showBoard(frame);
}

// The stream, reopened whenever it ends: the browser retries a dropped connection by itself, but
// gives up after a refusal; then the page tries again, 1 s, 2 s, 4 s... at most 8 s apart, so a
// page left open finds the simulator when it is started again.
function connect(term) {
  let delay = 1000;
  let clearNote = 0;
  const open = () => {
    const stream = new EventSource('/api/stream');
    // Each (re)connection starts with the console so far.
    stream.addEventListener('hello', (e) => {
      const hello = JSON.parse(e.data);
      term.reset();
      term.write(consoleText(hello.console));
      chart.load(hello.chart);
      $('link').textContent = '';
      if ($('error').textContent === NO_ANSWER) showError('');
      delay = 1000;
    });
    stream.addEventListener('frame', (e) => onFrame(term, JSON.parse(e.data)));
    stream.addEventListener('dropped', (e) => {
      $('link').textContent = `(${e.data} frames dropped: slow link)`;
      clearTimeout(clearNote);
      clearNote = setTimeout(() => { $('link').textContent = ''; }, 3000);
    });
    stream.addEventListener('error', () => {
      $('link').textContent = '(no link to the simulator; retrying)';
      if (stream.readyState !== EventSource.CLOSED) return;  // the browser retries
      setTimeout(open, delay);
      delay = Math.min(2 * delay, 8000);
    });
  };
  open();
}

const NO_ANSWER = 'no answer from the simulator: waiting for it';

async function start() {
  setUpKnob();
  setUpBoard();
  setUpControls();
  chart.create();
  const term = createTerminal();
  window.board = { terminal: term, chart };  // for scripts and the browser tests: the console's buffer, the chart
  try {
    const state = await (await fetch('/api/state')).json();
    knob.volts = state.ain0.volts;
    knob.show(knob.volts);
    showRun(state);
    showBoard(state);
  } catch (e) {
    showError(NO_ANSWER);
  }
  connect(term);  // the frames bring the state once the simulator answers
}

start();
