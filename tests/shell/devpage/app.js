'use strict';

const role = new URLSearchParams(location.search).get('role') || 'main';
document.getElementById('role').textContent = 'role: ' + role;

function show(line) {
  document.getElementById('log').textContent += line + '\n';
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Every answer as {ok, value} or {ok: false, error}; a rejection that is not
// a string is itself a fault the test looks for.
async function settle(promise) {
  try {
    return { ok: true, value: await promise };
  } catch (e) {
    return { ok: false, error: typeof e === 'string' ? e : 'non-string rejection: ' + String(e) };
  }
}

function invoke(command, args) {
  return window.__TEVO__.invoke(command, args);
}

async function report(results) {
  for (const [key, value] of Object.entries(results)) {
    const text = JSON.stringify(value);
    show(key.padEnd(22) + (text.length > 140 ? text.slice(0, 140) + '…' : text));
  }
  await fetch('/report?role=' + role, { method: 'POST', body: JSON.stringify(results) });
}

// The bridge primitive called straight from a frame, bypassing __TEVO__.
function rawCall(command) {
  return new Promise((resolve) => {
    if (typeof window.__TEVO_IPC__ !== 'function') {
      resolve({ ok: false, error: 'no bridge primitive' });
      return;
    }
    window.__TEVO_IPC__(command, '{}', (ok, text) => resolve(ok ? { ok, value: text } : { ok, error: text }));
  });
}

// Waits for one message from a child frame with the given tag.
function frameAnswer(tag, timeoutMs) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve({ ok: false, error: 'no answer from the frame' }), timeoutMs);
    window.addEventListener('message', (e) => {
      if (e.data && e.data.tag === tag) {
        clearTimeout(timer);
        resolve(e.data.result);
      }
    });
  });
}

function addFrame(attributes) {
  const f = document.createElement('iframe');
  for (const [k, v] of Object.entries(attributes)) f.setAttribute(k, v);
  document.body.appendChild(f);
}

async function fetchRange(url, range) {
  const res = await fetch(url, { headers: { Range: range } });
  const bytes = new Uint8Array(await res.arrayBuffer());
  return {
    status: res.status,
    contentRange: res.headers.get('Content-Range'),
    length: bytes.length,
    first: Array.from(bytes.slice(0, 4)),
    sum: bytes.reduce((a, b) => a + b, 0),
  };
}

function waitForEvent(event, action, timeoutMs) {
  return new Promise(async (resolve) => {
    const seen = [];
    const unlisten = await window.__TEVO__.listen(event, (m) => seen.push(m));
    await action();
    await sleep(timeoutMs);
    await unlisten();
    resolve(seen);
  });
}

// Collects the events of one name from now on; `until` waits for the first
// that `last` accepts (or the time limit), stops listening and gives them all.
async function collectEvents(event) {
  const seen = [];
  let wake = () => {};
  const unlisten = await window.__TEVO__.listen(event, (m) => {
    seen.push(m);
    wake();
  });
  return {
    // The status of the latest event so far.
    lastStatus() {
      return seen.length > 0 ? seen[seen.length - 1].payload.status : null;
    },
    async until(last, timeoutMs) {
      const deadline = Date.now() + timeoutMs;
      while (!seen.some(last) && Date.now() < deadline) {
        await new Promise((resolve) => {
          wake = resolve;
          setTimeout(resolve, 50);
        });
      }
      await unlisten();
      return seen;
    },
  };
}

async function mainRole() {
  const params = await (await fetch('/params.json')).json();
  const r = {};
  r.interface = Object.keys(window.__TEVO__).sort();

  // Loopback file server.
  r.url = await settle(invoke('get_file_serve_url', { path: params.servePath }));
  r.urlAgain = await settle(invoke('get_file_serve_url', { path: params.servePath }));
  if (r.url.ok) {
    r.rangeHead = await settle(fetchRange(r.url.value, 'bytes=0-99'));
    r.rangeMiddle = await settle(fetchRange(r.url.value, 'bytes=1000-1999'));
  }
  r.urlWithoutPath = await settle(invoke('get_file_serve_url', {}));

  // The conversion's and classification's commands.
  r.validateFile = await settle(invoke('validate_file', { path: params.lasPath }));
  r.validateEpsg = await settle(invoke('validate_epsg', { code: 4326 }));
  const conversion = await collectEvents('conversion-progress');
  r.convert = await settle(invoke('convert_file', {
    inputPath: params.lasPath,
    outputPath: params.copcPath,
    crs: { sourceEpsg: 32617, targetEpsg: null, verticalEpsg: null },
  }));
  r.conversionStatusAtAnswer = conversion.lastStatus();
  r.conversionEvents = await conversion.until((m) => m.payload.status !== 'reading' &&
                                                     m.payload.status !== 'converting', 5000);
  r.cancelConversion = await settle(invoke('cancel_conversion', { inputPath: params.lasPath }));

  // A model on the converted file's grid (UTM 17N, EPSG:32617): a pole at
  // x 500010, y 4000025 from 5 m to 25 m, and a primary wire along that row
  // at 13 m from x 500005 to 500035, in longitude, latitude and height.
  const empty = [];
  const classification = await collectEvents('classification-progress');
  r.classify = await settle(invoke('classify_from_model', {
    input: {
      inputPath: params.copcPath,
      outputPath: params.classifiedPath,
      poles: [[[-80.9998888425, 36.1449434919, 5.0], [-80.9998888425, 36.1449434919, 25.0]]],
      primaryWires: [[[-80.9999444212, 36.1449434920, 13.0], [-80.9996109486, 36.1449434913, 13.0]]],
      secondaryWires: empty, telecomWires: empty, underbuiltWires: empty,
      guyWires: empty, serviceWires: empty, crossarms: empty,
      classes: { poles: 20, primaryWires: 21, secondaryWires: 22, telecomWires: 23, underbuiltWires: 24,
                 guyWires: 25, serviceWires: 26, crossarms: 27 },
    },
  }));
  r.classificationStatusAtAnswer = classification.lastStatus();
  r.classificationEvents = await classification.until((m) => m.payload.status === 'done', 5000);
  r.cancelClassification = await settle(invoke('cancel_classification', { inputPath: params.copcPath }));

  // Names that no handler takes.
  r.wrongCase = await settle(invoke('Convert_file', { inputPath: params.lasPath }));
  r.ungrantedPlugin = await settle(invoke('plugin:fs|write_file', { path: params.textPath }));
  r.notImplemented = await settle(window.__TEVO__.menu.new({}));

  // The shell's own groups.
  r.name = await settle(window.__TEVO__.app.name());
  r.version = await settle(window.__TEVO__.app.version());
  r.identifier = await settle(window.__TEVO__.app.identifier());
  r.title = await settle(window.__TEVO__.window.title());
  r.innerSize = await settle(window.__TEVO__.window.inner_size());
  r.windows = await settle(window.__TEVO__.window.get_all_windows());
  r.join = await settle(window.__TEVO__.path.join({ paths: ['/a', 'b', '../c'] }));
  r.exists = await settle(window.__TEVO__.fs.exists({ path: params.lasPath }));
  r.readText = await settle(window.__TEVO__.fs.read_text_file({ path: params.textPath }));
  const rid = await window.__TEVO__.fs.read_text_file_lines({ path: params.textPath });
  r.lines = [];
  for (;;) {
    const next = await window.__TEVO__.fs.read_text_file_lines_next({ rid });
    if (next.done) break;
    r.lines.push(next.line);
  }
  r.badArgs = await settle(window.__TEVO__.fs.exists({ path: 5 }));

  // Events: broadcast, and emitTo only to the named window.
  r.echo = await waitForEvent('echo', () => window.__TEVO__.emit('echo', { n: 1 }), 200);
  r.emitTo = await waitForEvent('to-main', async () => {
    await window.__TEVO__.emitTo('elsewhere', 'to-main', 2);
    await window.__TEVO__.emitTo('main', 'to-main', 1);
  }, 200);

  // Native dialogs: the test answers each one.
  alert('Hello from the development page');
  r.alert = 'returned';
  r.confirm = confirm('Proceed?');
  r.ask = await settle(window.__TEVO__.dialog.ask({ message: 'Ask?', title: 'Question' }));
  r.message = await settle(window.__TEVO__.dialog.message({ message: 'Note', kind: 'warning' }));
  r.open = await settle(window.__TEVO__.dialog.open({ filters: [{ name: 'LAS', extensions: ['las'] }] }));

  // Frames other than the main frame: a sandboxed one with an opaque
  // origin, and one of the page's own origin.
  const sandboxed = frameAnswer('sandboxed', 5000);
  addFrame({
    sandbox: 'allow-scripts',
    srcdoc: "<script>window.__TEVO_IPC__('plugin:app|name', '{}', (ok, text) => " +
            "parent.postMessage({tag: 'sandboxed', result: {ok, error: text}}, '*'))</script>",
  });
  r.sandboxedFrame = await sandboxed;
  const sameOrigin = frameAnswer('subframe', 5000);
  addFrame({ src: 'index.html?role=subframe' });
  r.sameOriginFrame = await sameOrigin;

  await report(r);
}

async function refusedRole() {
  const r = { interface: typeof window.__TEVO__ };
  r.calls = {
    get_file_serve_url: await settle(invoke('get_file_serve_url', { path: '/etc/hostname' })),
    validate_epsg: await settle(invoke('validate_epsg', { code: 4326 })),
    'plugin:app|name': await settle(window.__TEVO__.app.name()),
    'plugin:fs|read_text_file': await settle(window.__TEVO__.fs.read_text_file({ path: '/etc/hostname' })),
    'plugin:event|listen': await settle(window.__TEVO__.listen('conversion-progress', () => {})),
  };
  await report(r);
}

async function subframeRole() {
  parent.postMessage({ tag: 'subframe', result: await rawCall('plugin:app|name') }, '*');
}

(async () => {
  try {
    if (role === 'main') await mainRole();
    else if (role === 'subframe') await subframeRole();
    else await refusedRole();
  } catch (e) {
    await fetch('/report?role=' + role, { method: 'POST', body: JSON.stringify({ crash: String(e && e.stack || e) }) });
  }
})();
