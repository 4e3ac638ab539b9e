// The board's page in a real browser: headless Chromium (the one on PATH, or $CHROMIUM) driven by
// playwright-core against `boardsim --web 0`. Run by node's test runner from CTest.
//
// Environment: BOARDSIM, FIRMWARE_DIR, WEB_ROOT (the build tree's web folder, whose node_modules
// holds playwright-core) and ARTIFACT_DIR (where the screenshot is kept).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const { BOARDSIM, FIRMWARE_DIR, WEB_ROOT, ARTIFACT_DIR } = process.env;
const { chromium } = createRequire(path.join(WEB_ROOT, 'package.json'))('playwright-core');

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
      const candidate = path.join(dir, name);
      if (fs.existsSync(candidate)) return candidate;
    }
  }
  throw new Error('no chromium on PATH (scripts/setup installs it); or set CHROMIUM');
}

// boardsim --web PORT IMAGE (any free port by default): resolves to { base, port, log(), stop() }
// once it listens.
function startBoard(image, port = 0, extra = []) {
  return new Promise((resolve, reject) => {
    // AIN0 at 0.3 V (PB4 toggling) rather than the default of 0 V.
    const proc = spawn(BOARDSIM, ['--web', String(port), '--adc-volts', '0.3', ...extra, path.join(FIRMWARE_DIR, `${image}.elf`)], {
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let log = '';
    proc.stderr.setEncoding('utf8');
    proc.stderr.on('data', (text) => {
      log += text;
      const match = log.match(/page at http:\/\/127\.0\.0\.1:(\d+)\//);
      if (match && !proc.started) {
        proc.started = true;
        const port = Number(match[1]);
        resolve({
          port,
          base: `http://127.0.0.1:${port}`,
          log: () => log,
          stop: () => new Promise((done) => { proc.once('exit', (code) => done(code)); proc.kill('SIGTERM'); }),
        });
      }
    });
    proc.once('exit', (code) => { if (!proc.started) reject(new Error(`boardsim exited ${code}: ${log}`)); });
  });
}

async function api(board, method, route, body) {
  const res = await fetch(board.base + route, {
    method,
    headers: body ? { 'Content-Type': 'application/json' } : {},
    body: body ? JSON.stringify(body) : undefined,
  });
  return { status: res.status, body: route.includes('.vcd') ? await res.text() : await res.json() };
}

// A page that collects its console errors and uncaught exceptions, and any request that leaves
// the simulator (the page must work with no network).
async function openPage(browser, url, viewport = { width: 1200, height: 1100 }) {
  const page = await browser.newPage({ viewport });
  page.errors = [];
  page.on('console', (m) => { if (m.type() === 'error') page.errors.push(m.text()); });
  page.on('pageerror', (e) => page.errors.push(e.message));
  page.on('request', (r) => { if (!r.url().startsWith(new URL(url).origin + '/')) page.errors.push(`request to ${r.url()}`); });
  await page.goto(url);
  return page;
}

// The terminal's whole buffer (scrollback and screen) as lines of text.
const terminalText = (page) => page.evaluate(() => {
  const buffer = window.board.terminal.buffer.active;
  const lines = [];
  for (let i = 0; i < buffer.length; i++) lines.push(buffer.getLine(i).translateToString(true));
  return lines.join('\n');
});

async function waitForTerminal(page, pattern, timeout = 5000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const text = await terminalText(page);
    if (pattern.test(text)) return text;
    if (Date.now() > deadline) assert.fail(`terminal never matched ${pattern}:\n${text}`);
    await page.waitForTimeout(20);
  }
}

// PB4's duty over the last complete period of a VCD text (PB4 is wire '!').
function dutyFromVcd(text) {
  const edges = [];
  let now = 0;
  for (const line of text.split('\n')) {
    if (line.startsWith('#')) now = Number(line.slice(1));
    else if (line === '1!' || line === '0!') edges.push({ t: now, high: line === '1!' });
  }
  const rises = edges.filter((e) => e.high).map((e) => e.t);
  const [r0, r1] = rises.slice(-3, -1);
  const fall = edges.find((e) => !e.high && e.t > r0).t;
  return (fall - r0) / (r1 - r0);
}

let browser;
before(async () => {
  browser = await chromium.launch({
    executablePath: findChromium(),
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});
after(async () => { await browser?.close(); });

test('the speed controller on the page: knob, terminal, PB4 readings, reset', { timeout: 90_000 }, async () => {
  const board = await startBoard('speed_control');
  try {
    const page = await openPage(browser, board.base + '/');
    await waitForTerminal(page, /ADC ->[\s\S]*Output Pin: PB4\n*Speed =  37%/);

    const knob = page.getByRole('slider', { name: /AIN0.*PE3/ });
    assert.equal(await knob.getAttribute('aria-valuemin'), '0');
    assert.equal(await knob.getAttribute('aria-valuemax'), '3.3');
    assert.equal(Number(await knob.getAttribute('aria-valuenow')), 0.3);
    await knob.focus();
    for (let i = 0; i < 3; i++) await knob.press('ArrowUp');
    const pressed = Date.now();
    assert.equal(Number(await knob.getAttribute('aria-valuenow')), 0.45);

    // 0.45 V is sample 558: a pulse of 1116 of 2000 ticks, "Speed =  55%".
    const duty = page.getByLabel('PB4 duty', { exact: true });
    for (;;) {
      const text = await terminalText(page);
      if (/Speed =  55%/.test(text) && (await duty.textContent()) === '55.8 %') break;
      assert.ok(Date.now() - pressed < 1000, `no new speed within a second:\n${text}\nduty ${await duty.textContent()}`);
      await page.waitForTimeout(10);
    }
    const { body: state } = await api(board, 'GET', '/api/state');
    assert.equal(state.ain0.sample, 558);
    assert.equal((state.pb4.duty * 100).toFixed(1), '55.8');
    const { body: vcd } = await api(board, 'GET', '/api/pins.vcd?seconds=0.001');
    assert.ok(Math.abs(dutyFromVcd(vcd) - 0.558) < 0.001, `duty on the pin ${dutyFromVcd(vcd)}`);
    assert.equal(await page.getByLabel('PB4 frequency', { exact: true }).textContent(), '40.000 kHz');

    await knob.press('End');
    assert.equal(Number(await knob.getAttribute('aria-valuenow')), 3.3);
    await page.getByLabel('PB4 frequency', { exact: true }).filter({ hasText: 'constant high' }).waitFor({ timeout: 3000 });
    assert.equal(await duty.textContent(), '100.0 %');

    const banners = (text) => (text.match(/Output Pin: PB4/g) || []).length;
    assert.equal(banners(await terminalText(page)), 1);
    await page.getByRole('button', { name: 'Reset', exact: true }).click();
    const afterReset = await waitForTerminal(page, /Output Pin: PB4[\s\S]*Output Pin: PB4/);
    assert.equal(banners(afterReset), 2);
    // The last status line stays, the reset's mark on a line of its own, then the new banner.
    assert.match(afterReset, /\nSpeed = [^\n]*\n--- reset at \d+\.\d{6} s ---\nADC ->\n/);

    await page.getByRole('button', { name: 'Inject NMI' }).click();
    await page.locator('#firmware').filter({ hasText: 'parked in NmiSR' }).waitFor({ timeout: 3000 });
    await page.getByRole('button', { name: 'Reset', exact: true }).click();
    await page.locator('#firmware').filter({ hasText: /^running$/ }).waitFor({ timeout: 3000 });

    fs.mkdirSync(ARTIFACT_DIR, { recursive: true });
    await page.screenshot({ path: path.join(ARTIFACT_DIR, 'web_page.png'), fullPage: true });
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally {
    assert.equal(await board.stop(), 0);
  }
});

test('the knob turns by wheel and drag, and the controls reach the board', { timeout: 60_000 }, async () => {
  const board = await startBoard('speed_control');
  try {
    const page = await openPage(browser, board.base + '/');
    const knob = page.getByRole('slider', { name: /AIN0.*PE3/ });
    const volts = async () => Number(await knob.getAttribute('aria-valuenow'));
    const box = await knob.boundingBox();
    const cx = box.x + box.width / 2, cy = box.y + box.height / 2;
    await page.mouse.move(cx, cy);
    await page.mouse.wheel(0, -100);
    await page.waitForFunction(() => document.getElementById('knob').getAttribute('aria-valuenow') === '0.35');
    await page.mouse.down();
    await page.mouse.move(cx, cy - 50, { steps: 5 });  // 100 px a volt
    await page.mouse.up();
    assert.equal(await volts(), 0.85);
    await knob.press('PageDown');
    assert.equal(await volts(), 0.35);
    await knob.press('Home');
    assert.equal(await volts(), 0);
    await page.locator('#pb4-frequency').filter({ hasText: 'constant low' }).waitFor({ timeout: 3000 });
    const state = async () => (await api(board, 'GET', '/api/state')).body;
    assert.equal((await state()).ain0.volts, 0);

    await page.getByRole('button', { name: 'Pause' }).click();
    await page.locator('#firmware').filter({ hasText: 'running, paused' }).waitFor({ timeout: 3000 });
    assert.equal((await state()).run.paused, true);
    await page.getByRole('button', { name: 'Resume' }).click();
    await page.getByLabel('Speed').selectOption('max');
    await page.getByLabel('Crystal missing at the next reset').check();
    for (const deadline = Date.now() + 3000; ;) {
      const run = (await state()).run;
      if (!run.paused && run.speed === 'max' && run.crystal_at_reset === false) break;
      assert.ok(Date.now() < deadline, JSON.stringify(run));
      await page.waitForTimeout(20);
    }

    const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('link', { name: /VCD/ }).click()]);
    assert.equal(download.suggestedFilename(), 'pins.vcd');
    const vcd = fs.readFileSync(await download.path(), 'utf8');
    assert.match(vcd, /\$var wire 1 ! PB4 \$end/);
    assert.match(vcd, /#2000000000\n$/);  // the last 2 s, in nanoseconds
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally {
    assert.equal(await board.stop(), 0);
  }
});

test('another site in the same browser cannot turn the knob', { timeout: 60_000 }, async () => {
  const board = await startBoard('speed_control');
  // A page of another origin (another port on this machine) that tries the API.
  const evil = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end(`<script>
      fetch('${board.base}/api/ain0', { method: 'POST', mode: 'no-cors', body: '{"volts": 2.5}' })
        .finally(() => { document.title = 'tried'; });
    </script>`);
  });
  await new Promise((r) => evil.listen(0, '127.0.0.1', r));
  try {
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${evil.address().port}/`);
    await page.waitForFunction(() => document.title === 'tried');
    await page.close();
    const { body: state } = await api(board, 'GET', '/api/state');
    assert.equal(state.ain0.volts, 0.3);
    assert.match(board.log(), /web: 403 POST \/api\/ain0: origin 'http:\/\/127\.0\.0\.1:\d+' is not the page's own/);
  } finally {
    evil.close();
    assert.equal(await board.stop(), 0);
  }
});

// The uptime example waits in WFI between its SysTick ticks: the header says it sleeps, not runs,
// and so does the state.
test('a core waiting in WFI shows as sleeping, not running', { timeout: 60_000 }, async () => {
  const board = await startBoard('uptime');
  try {
    const page = await openPage(browser, board.base + '/');
    // Text and state in one look: the handler runs for a few microseconds of every millisecond, so
    // a frame taken then says running.
    await page.locator('#firmware[data-state="sleeping"]').filter({ hasText: /^sleeping \(WFI\)$/ })
      .waitFor({ timeout: 5000 });
    let run;
    for (let i = 0; i < 50 && run?.firmware !== 'sleeping'; i++) run = (await api(board, 'GET', '/api/state')).body.run;
    assert.equal(run.firmware, 'sleeping');
    assert.equal(run.sleep, 'wfi');
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally {
    assert.equal(await board.stop(), 0);
  }
});

test('typing in the terminal reaches the console example', { timeout: 60_000 }, async () => {
  const board = await startBoard('console_echo');
  try {
    const page = await openPage(browser, board.base + '/');
    await waitForTerminal(page, /Console echo:[\s\S]*> $/m);
    await page.locator('#terminal').click();
    await page.keyboard.type('hello');
    await page.keyboard.press('Enter');
    await waitForTerminal(page, /> hello\ngot "hello", 5 characters: 68 65 6c 6c 6f\n/);
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally {
    assert.equal(await board.stop(), 0);
  }
});

// The strip chart's data and x range and its legend's text, from the page.
const chartView = (page) => page.evaluate(() => {
  const { plot } = window.board.chart;
  return {
    t: plot.data[0], volts: plot.data[1], duty: plot.data[2],
    min: plot.scales.x.min, max: plot.scales.x.max,
    legend: [...document.querySelectorAll('.u-legend .u-series')]
      .map((row) => `${row.querySelector('.u-label').textContent}: ${row.querySelector('.u-value').textContent}`).join(' '),
  };
});

test('the strip chart shows the last 30 simulated seconds at every speed, legend with the latest values', { timeout: 60_000 }, async () => {
  const board = await startBoard('speed_control');
  try {
    const page = await openPage(browser, board.base + '/');
    await page.waitForFunction(() => window.board.chart.plot.data[0].length >= 5);
    // Real time: points 0.1 s apart from the start; the legend shows the newest without a pointer.
    let view = await chartView(page);
    assert.ok(view.t[0] <= 0.3, `first point at ${view.t[0]}`);
    assert.deepEqual([view.min, view.max], [0, 30]);
    assert.match(view.legend, /at: \d+\.\d s AIN0: 0\.300 V PB4 duty: 37\.2 %/);
    assert.equal(await page.locator('#image').textContent(), 'speed_control.elf');
    assert.equal((await api(board, 'GET', '/api/state')).body.image, 'speed_control.elf');

    await page.getByLabel('Speed').selectOption('max');
    await page.waitForFunction(() => window.board.chart.plot.data[0].at(-1) > 200);
    view = await chartView(page);
    const newest = view.t.at(-1);
    assert.ok(view.t.length >= 290 && view.t.length <= 301, `${view.t.length} points`);
    assert.ok(newest - view.t[0] > 29.8 && newest - view.t[0] <= 30, `spans ${view.t[0]}..${newest}`);
    for (let i = 1; i < view.t.length; i++) assert.ok(Math.abs(view.t[i] - view.t[i - 1] - 0.1) < 1e-3, `step at ${i}`);
    assert.deepEqual([view.min, view.max], [newest - 30, newest]);
    assert.ok(view.duty.every((d) => Math.abs(d - 37.2) < 0.05) && view.volts.every((v) => v === 0.3));
    assert.match(view.legend, new RegExp(`at: ${newest.toFixed(1)} s AIN0: 0\\.300 V PB4 duty: 37\\.2 %`));
    const simNow = (await api(board, 'GET', '/api/state')).body.sim_seconds;
    assert.ok(simNow - newest < 2000, `chart at ${newest} s, the run at ${simNow} s`);  // a few frames behind at most

    // Paused: no time passes, so no point is added (on the page, and for a page that connects now).
    await page.getByRole('button', { name: 'Pause' }).click();
    await page.locator('#firmware').filter({ hasText: 'paused' }).waitFor({ timeout: 3000 });
    await page.waitForTimeout(200);
    const pausedAt = (await chartView(page)).t;
    await page.waitForTimeout(1000);
    assert.deepEqual((await chartView(page)).t, pausedAt);
    const second = await openPage(browser, board.base + '/');
    await second.waitForFunction(() => window.board.chart.plot.data[0].length > 0);
    assert.deepEqual((await chartView(second)).t, pausedAt);
    assert.deepEqual([...page.errors, ...second.errors], []);
    await second.close();
    await page.close();
  } finally {
    assert.equal(await board.stop(), 0);
  }
});

test('the board controls fit the window at 1280x800, 1280x900 and 1920x1080', { timeout: 60_000 }, async () => {
  const board = await startBoard('speed_control');
  try {
    for (const viewport of [{ width: 1280, height: 800 }, { width: 1280, height: 900 }, { width: 1920, height: 1080 }]) {
      const page = await openPage(browser, board.base + '/', viewport);
      await waitForTerminal(page, /Output Pin: PB4/);
      const inside = async (name, locator) => {
        const box = await locator.boundingBox();
        assert.ok(box, `${name}: not shown`);
        const ok = box.x >= 0 && box.y >= 0 && box.x + box.width <= viewport.width && box.y + box.height <= viewport.height;
        assert.ok(ok, `${name} at ${JSON.stringify(box)}, outside ${viewport.width}x${viewport.height}`);
        return box;
      };
      const controls = {
        knob: page.getByRole('slider', { name: /AIN0/ }),
        reset: page.getByRole('button', { name: 'Reset', exact: true }),
        nmi: page.getByRole('button', { name: 'Inject NMI' }),
        'bus fault': page.getByRole('button', { name: 'Inject bus fault' }),
        crystal: page.getByLabel('Crystal missing at the next reset'),
        'die temperature': page.getByLabel('Die temperature'),
        pause: page.getByRole('button', { name: 'Pause' }),
        speed: page.getByLabel('Speed'),
        vcd: page.getByRole('link', { name: /VCD/ }),
        'PB4 duty': page.getByLabel('PB4 duty', { exact: true }),
        SW1: page.getByRole('button', { name: 'SW1', exact: true }),
        SW2: page.getByRole('button', { name: 'SW2', exact: true }),
        RESET: page.getByRole('button', { name: 'RESET', exact: true }),
        'red LED': page.getByRole('img', { name: 'red LED', exact: true }),
      };
      for (const [name, locator] of Object.entries(controls)) await inside(name, locator);
      if (viewport.width === 1920) {
        // Nothing cut off, and the width used: the chart and the console too, up to the right edge.
        const chart = await inside('chart', page.locator('#chart-panel'));
        const terminal = await inside('console', page.locator('#console-panel'));
        await inside('terminal screen', page.locator('#terminal .xterm-screen'));
        assert.ok(Math.max(chart.x + chart.width, terminal.x + terminal.width) > 0.97 * viewport.width);
      }
      const scroll = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
      assert.ok(scroll[0] <= scroll[1], `wider than the window: ${scroll}`);
      await page.screenshot({ path: path.join(ARTIFACT_DIR, `web_page_${viewport.width}x${viewport.height}.png`) });
      assert.deepEqual(page.errors, []);
      await page.close();
    }
  } finally {
    assert.equal(await board.stop(), 0);
  }
});

test('an open page picks up a restarted simulator, even after a refused stream', { timeout: 90_000 }, async () => {
  const first = await startBoard('speed_control');
  let second;
  try {
    const page = await openPage(browser, first.base + '/');
    await waitForTerminal(page, /Output Pin: PB4/);
    // While the simulator is away, its stream is refused (as a server shutting down might): the
    // browser gives up on such a stream, the page must not.
    let refused = 0;
    await page.route('**/api/stream', (route) => {
      refused++;
      return route.fulfill({ status: 503, contentType: 'application/json', body: '{"error": "stopping"}' });
    });
    assert.equal(await first.stop(), 0);
    for (const deadline = Date.now() + 15_000; refused < 2;) {
      assert.ok(Date.now() < deadline, `the page tried the stream ${refused} times`);
      await page.waitForTimeout(50);
    }
    await page.locator('#link').filter({ hasText: 'retrying' }).waitFor({ timeout: 3000 });
    await page.unroute('**/api/stream');
    second = await startBoard('console_echo', first.port);
    await page.locator('#image').filter({ hasText: 'console_echo.elf' }).waitFor({ timeout: 15_000 });
    const text = await waitForTerminal(page, /Console echo:/, 5000);
    assert.doesNotMatch(text, /Output Pin: PB4/);  // the new run's console, not the old one's
    assert.equal(await page.locator('#link').textContent(), '');
    // What the browser logs about the refused and the failed connections, and nothing else.
    const other = page.errors.filter((e) => !/503|ERR_CONNECTION_REFUSED|EventSource/.test(e));
    assert.deepEqual(other, []);
    await page.close();
  } finally {
    if (second) assert.equal(await second.stop(), 0);
  }
});

// A diagram with an LED, a button and an LCD beside the board; the parts in /api/state.
const DIAGRAM = {
  parts: [
    { type: 'wokwi-led', id: 'led1', attrs: { color: 'yellow' } },
    { type: 'wokwi-pushbutton', id: 'btn1' },
    { type: 'wokwi-lcd1602', id: 'lcd1' },
  ],
  connections: [
    ['board:PA7', 'led1:A'], ['led1:C', 'board:GND'], ['btn1:1.l', 'board:PA6'], ['btn1:2.l', 'board:GND'],
    ['lcd1:VSS', 'board:GND'], ['lcd1:VDD', 'board:VBUS'], ['lcd1:RS', 'board:PB0'], ['lcd1:E', 'board:PB1'],
    ['lcd1:RW', 'board:GND'], ['lcd1:D4', 'board:PD0'], ['lcd1:D5', 'board:PD1'], ['lcd1:D6', 'board:PD2'], ['lcd1:D7', 'board:PD3'],
  ],
};

async function partState(board, id) {
  const { body } = await api(board, 'GET', '/api/state');
  return body.parts.find((p) => p.id === id);
}

async function waitForPart(board, id, predicate, timeout = 5000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const part = await partState(board, id);
    if (predicate(part)) return part;
    if (Date.now() > deadline) assert.fail(`${id} never reached the state wanted: ${JSON.stringify(part)}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

test('the drawn board: SW1 pressed with the mouse and the keyboard, a diagram\'s parts beside it', { timeout: 60_000 }, async () => {
  const file = path.join(ARTIFACT_DIR, 'web_page_diagram.json');
  fs.writeFileSync(file, JSON.stringify(DIAGRAM));
  const board = await startBoard('speed_control', 0, ['--diagram', file]);
  try {
    const page = await openPage(browser, board.base + '/', { width: 1280, height: 800 });
    await waitForTerminal(page, /Output Pin: PB4/);
    const sw1 = page.getByRole('button', { name: 'SW1', exact: true });

    // The mouse: pressed while the button is held down.
    const box = await sw1.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await waitForPart(board, 'sw1', (p) => p.pressed);
    assert.equal(await sw1.getAttribute('aria-pressed'), 'true');
    assert.equal((await api(board, 'GET', '/api/state')).body.pins.PF4, '0');
    await page.mouse.up();
    await waitForPart(board, 'sw1', (p) => !p.pressed);

    // The keyboard: Space held down.
    await sw1.focus();
    await page.keyboard.down(' ');
    await waitForPart(board, 'sw1', (p) => p.pressed);
    await page.keyboard.up(' ');
    await waitForPart(board, 'sw1', (p) => !p.pressed);

    // A pin's level on hover.
    await page.waitForFunction(() => document.querySelector('circle[data-pin="PF4"] title')?.textContent === 'PF4: floating');

    // The diagram's parts: its button presses, its LCD shows what the controller holds.
    const btn1 = page.getByRole('button', { name: 'btn1', exact: true });
    await btn1.focus();
    await page.keyboard.down('Enter');
    await waitForPart(board, 'btn1', (p) => p.pressed);
    await page.keyboard.up('Enter');
    await waitForPart(board, 'btn1', (p) => !p.pressed);
    const lcd = page.getByRole('group', { name: 'LCD lcd1', exact: true });
    const lines = (await partState(board, 'lcd1')).lines;
    assert.equal(lines.length, 2);
    await page.waitForFunction((text) => document.querySelector('.lcd')?.textContent === text, lines.join('\n'));
    assert.equal(await lcd.textContent(), lines.join('\n'));
    assert.ok(await page.getByRole('img', { name: 'LED led1', exact: true }).isVisible());
    await page.screenshot({ path: path.join(ARTIFACT_DIR, 'web_page_diagram_1280x800.png') });
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally {
    assert.equal(await board.stop(), 0);
  }
});

// The board's simulated time: presses are paced by it, not by the wall clock, so that they keep
// to the firmware's debounce whatever the speed the board runs at and however loaded the machine.
const simSeconds = async (board) => (await api(board, 'GET', '/api/state')).body.sim_seconds;
async function waitSimulated(board, seconds, timeout = 5000) {
  const until = (await simSeconds(board)) + seconds;
  const deadline = Date.now() + timeout;
  while ((await simSeconds(board)) < until) {
    assert.ok(Date.now() < deadline, `${seconds} s of simulated time did not pass in ${timeout} ms`);
    await new Promise((r) => setTimeout(r, 5));
  }
}

// The RGB LED's pins, PF1 red, PF2 blue, PF3 green.
const RGB_PINS = { red: 'PF1', blue: 'PF2', green: 'PF3' };

// The colours the drawn RGB LED shows lit, from its three indicators ("red LED" ...) as a screen
// reader finds them: the lit state in aria-description, and data-lit.
async function litOnPage(page) {
  const lit = [];
  for (const colour of Object.keys(RGB_PINS)) {
    const dot = page.getByRole('img', { name: `${colour} LED`, exact: true });
    // Both in one look: the page may redraw between two reads.
    const [description, data] = await dot.evaluate((e) => [e.getAttribute('aria-description'), e.getAttribute('data-lit')]);
    assert.equal(description !== 'off', data === 'true', `${colour} LED: aria-description ${description}, data-lit ${data}`);
    if (data === 'true') lit.push(colour);
  }
  return lit;
}

// Waits for the drawn LED to show just the colours named, then checks that the board agrees: the
// pins driven high and low, and the board's LED parts lit.
async function waitForColour(page, board, colours, timeout = 10_000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const lit = await litOnPage(page);
    if (lit.join() === colours.join()) break;
    assert.ok(Date.now() < deadline, `the page shows ${lit.join('+') || 'off'}, not ${colours.join('+') || 'off'}`);
    await page.waitForTimeout(10);
  }
  const { pins, parts } = (await api(board, 'GET', '/api/state')).body;
  for (const [colour, pin] of Object.entries(RGB_PINS)) {
    const on = colours.includes(colour);
    assert.equal(pins[pin], on ? '1' : '0', `${pin} (${colour}) with ${colours.join('+') || 'off'} shown`);
    assert.equal(parts.find((p) => p.id === `led-${colour}`).lit, on, `led-${colour}`);
  }
}

// examples/buttons: SW1 (PF4) steps the colour forward by its falling edge (off, red, blue, ...),
// SW2 (PF0) back, each pin's interrupt masked until it has read released for 10-15 ms.
test('the buttons example: SW1 and SW2 pressed on the page step the drawn RGB LED', { timeout: 60_000 }, async () => {
  const board = await startBoard('buttons');
  try {
    const page = await openPage(browser, board.base + '/', { width: 1280, height: 800 });
    await waitForPart(board, 'sw1', (p) => p && !p.pressed);
    await waitSimulated(board, 0.02);  // set up: pull-ups on, edges armed
    await waitForColour(page, board, []);
    // The page names the image it runs, not the speed controller's.
    await page.waitForFunction(() => document.title.startsWith('buttons.elf on the '));
    assert.doesNotMatch(await page.locator('h1').textContent(), /[Ss]peed controller/);
    const mouse = (button) => ({
      down: async () => {
        const box = await button.boundingBox();
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await page.mouse.down();
      },
      up: () => page.mouse.up(),
    });
    const key = (name) => (button) => ({
      down: async () => { await button.focus(); await page.keyboard.down(name); },
      up: () => page.keyboard.up(name),
    });
    const presses = [
      { part: 'sw1', pin: 'PF4', by: 'the mouse', how: mouse, colours: ['red'] },
      { part: 'sw1', pin: 'PF4', by: 'Space', how: key(' '), colours: ['blue'] },
      { part: 'sw2', pin: 'PF0', by: 'Enter', how: key('Enter'), colours: ['red'] },
    ];
    for (const { part, pin, by, how, colours } of presses) {
      const button = page.getByRole('button', { name: part.toUpperCase(), exact: true });
      const press = how(button);
      await press.down();
      // The step comes with the press (the falling edge), held well past the debounce.
      await waitForPart(board, part, (p) => p.pressed);
      assert.equal(await button.getAttribute('aria-pressed'), 'true', `${part} by ${by}`);
      assert.equal((await api(board, 'GET', '/api/state')).body.pins[pin], '0', `${pin} with ${part} held`);
      await waitForColour(page, board, colours);
      await waitSimulated(board, 0.03);
      await press.up();
      await waitForPart(board, part, (p) => !p.pressed);
      assert.equal((await api(board, 'GET', '/api/state')).body.pins[pin], '1', `${pin} released (pull-up)`);
      // Released for longer than the debounce: the release steps nothing, the next press counts.
      await waitSimulated(board, 0.03);
      await waitForColour(page, board, colours);
    }
    await page.screenshot({ path: path.join(ARTIFACT_DIR, 'web_page_buttons.png') });
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally {
    assert.equal(await board.stop(), 0);
  }
});
