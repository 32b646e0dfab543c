// A stand-in for the editor page: it shows the product, reports ready, lists
// the documents the system opened, answers the quit protocol and lets a
// person call the native services by hand.
const native = window.__sorrel;
const $ = (id) => document.getElementById(id);

// What the page has seen, for a person (and for tests) to read back.
const standin = {log: [], opened: []};
window.standin = standin;

function note(kind, detail) {
  standin.log.push({kind, detail});
  const item = document.createElement('li');
  item.textContent = detail === undefined ? kind : `${kind}: ${JSON.stringify(detail)}`;
  $('events').append(item);
}

function show(value) {
  $('result').textContent =
    value instanceof ArrayBuffer ? `${value.byteLength} bytes` : JSON.stringify(value, null, 2);
}

// Buttons for the native services; add a row when a service lands.
const services = [
  {label: '사용자 이름', command: 'os_user_name'},
  {label: '앱 이름', command: 'plugin:app|name'},
  {label: '앱 버전', command: 'plugin:app|version'},
  {label: '문서 열기', command: 'pick_open_path', args: {}},
  {label: '오류 보고 설정', command: 'bug_report_config'},
  {label: '업데이트 확인', command: 'check_update'},
  {label: '인쇄', run: () => printOwnPages('print_pdf', document.title)},
  {label: 'PDF로 합치기', run: () => printOwnPages('merge_pdf', '')},
  {label: '맞춤법 검사', run: () =>
    native.invoke('check_spelling', {texts: $('doc-text').value.split('\n')})},
  {label: '글꼴 목록', command: 'system_font_families', args: {refresh: false}},
  {label: '그림 넣기', command: 'pick_picture', args: {options: true}},
  {label: '그림에서 글자 가져오기', command: 'pick_picture', args: {options: false}},
  {label: '사진', command: 'pick_photo'},
  {label: '클립보드 읽기', command: 'read_clipboard_content'},
  {label: '클립보드 그림', command: 'read_clipboard_picture',
   args: () => ({sequence: clipboardSequence})},
  {label: '그림 복사', command: 'write_clipboard_picture', args: () => pictureBody('벨록', '<b>벨록</b>')},
];

// A print frame of captured pages, each [box, pdf]: the title's length and
// UTF-8 bytes, then per page the box's width and height, the PDF's length and
// the PDF (numbers little-endian). Tests and benchmarks pack theirs with it.
function packPrintFrame(title, pages) {
  const name = new TextEncoder().encode(title);
  const frame = new Uint8Array(4 + name.length + pages.reduce((n, [, pdf]) => n + 20 + pdf.length, 0));
  const view = new DataView(frame.buffer);
  view.setUint32(0, name.length, true);
  frame.set(name, 4);
  let at = 4 + name.length;
  for (const [box, pdf] of pages) {
    view.setFloat64(at, box.width, true);
    view.setFloat64(at + 8, box.height, true);
    view.setUint32(at + 16, pdf.length, true);
    frame.set(pdf, at + 20);
    at += 20 + pdf.length;
  }
  return frame;
}
standin.packPrintFrame = packPrintFrame;

// Two pages of the stand-in's own text: each a captured box of the page,
// joined in one print frame.
async function printOwnPages(command, title) {
  const boxes = [$('top'), $('documents')].map((element) => {
    const r = element.getBoundingClientRect();
    return {x: r.left + scrollX, y: r.top + scrollY, width: r.width, height: r.height};
  });
  const pages = [];
  for (const box of boxes) {
    pages.push([box, new Uint8Array(await native.invoke('capture_pdf_page', box))]);
  }
  return native.invoke(command, packPrintFrame(title, pages));
}

// The sequence of the last clipboard read, which a picture read must name.
let clipboardSequence = null;

// A picture copy's body: the text and the HTML, each after its 32-bit
// little-endian length, then the PNG bytes (none here).
function pictureBody(text, html) {
  const parts = [text, html].map((s) => new TextEncoder().encode(s));
  const body = new Uint8Array(parts.reduce((n, p) => n + 4 + p.length, 0));
  const view = new DataView(body.buffer);
  let at = 0;
  for (const part of parts) {
    view.setUint32(at, part.length, true);
    body.set(part, at + 4);
    at += 4 + part.length;
  }
  return body;
}

function addServices() {
  for (const service of services) {
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = service.label;
    button.addEventListener('click', () => {
      const args = typeof service.args === 'function' ? service.args() : service.args;
      (service.run ? service.run() : native.invoke(service.command, args)).then((value) => {
        if (service.command === 'read_clipboard_content') clipboardSequence = value.sequence;
        show(value);
      }, (error) => show({error}));
    });
    $('services').append(button);
  }
}

async function takeOpened() {
  const paths = await native.invoke('take_opened_files');
  for (const path of paths) {
    standin.opened.push(path);
    const item = document.createElement('li');
    item.textContent = path;
    $('opened').append(item);
  }
}

// The document stores kept natively, listed read-only: recent documents,
// history snapshots (newest first) and user templates.
function fill(id, items, text) {
  $(id).replaceChildren(...items.map((item) => {
    const li = document.createElement('li');
    li.textContent = text(item);
    return li;
  }));
}

async function refreshDocuments() {
  const [recent, history, templates] = await Promise.all([
    native.invoke('read_recent_documents'),
    native.invoke('list_history_snapshots'),
    native.invoke('list_user_templates'),
  ]);
  fill('recent', recent, (entry) => entry);
  fill('history', history, (meta) =>
    `${meta.label} · ${meta.sourceFileName} · ${new Date(meta.createdAt).toLocaleString('ko-KR')}`);
  fill('templates', templates, (item) => `${item.category} / ${item.name}`);
}

async function onCloseRequest() {
  note('app-close-request');
  await native.invoke('close_request_seen');
  $('close-request').hidden = false;
}

async function start() {
  addServices();
  $('guard').addEventListener('change', (event) =>
    native.invoke('set_close_guard', {
      confirmationRequired: event.target.checked,
      pendingUpload: false,
      reopenTabs: false,
    }));
  $('quit-confirm').addEventListener('click', () => native.invoke('quit_app'));
  $('quit-cancel').addEventListener('click', async () => {
    $('close-request').hidden = true;
    await native.invoke('quit_cancelled');
  });

  await native.listen('opened-files', () => {
    note('opened-files');
    takeOpened();
  });
  await native.listen('app-close-request', onCloseRequest);
  await native.listen('app-menu-command', (event) => note('app-menu-command', event.payload));

  const [name, version] = await Promise.all([
    native.invoke('plugin:app|name'),
    native.invoke('plugin:app|version'),
  ]);
  $('product').textContent = name;
  $('version').textContent = version;
  await takeOpened();
  await native.invoke('main_window_ready');
  standin.ready = true;
  const documents = () => refreshDocuments().catch((error) => note('documents', String(error)));
  $('documents-refresh').addEventListener('click', documents);
  documents();
}

start().catch((error) => note('start-up failed', String(error && error.message || error)));

// Open, save and save-as through the native panels and the document frames.
// The text area shows the document's bytes as UTF-8; saving writes it back.
const doc = {path: null, key: null, sha256: null};

function u32(view, offset) {
  return view.getUint32(offset, true);
}

async function sha256Hex(bytes) {
  if (!crypto.subtle) return null;
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
}

// Document frame: N, P, K (u32 little-endian), name, path, target key, bytes.
function parseFrame(buffer) {
  const view = new DataView(buffer);
  const [n, p, k] = [u32(view, 0), u32(view, 4), u32(view, 8)];
  const text = new TextDecoder();
  let at = 12;
  const name = text.decode(new Uint8Array(buffer, at, n));
  at += n;
  const path = text.decode(new Uint8Array(buffer, at, p));
  at += p;
  const key = k ? text.decode(new Uint8Array(buffer, at, k)) : null;
  at += k;
  return {name, path, key, bytes: new Uint8Array(buffer, at)};
}

// Write body: the path's length (u32 little-endian), the path, the bytes.
function writeBody(path, bytes) {
  const encodedPath = new TextEncoder().encode(path);
  const body = new Uint8Array(4 + encodedPath.length + bytes.length);
  new DataView(body.buffer).setUint32(0, encodedPath.length, true);
  body.set(encodedPath, 4);
  body.set(bytes, 4 + encodedPath.length);
  return body;
}

async function openDocument() {
  const path = await native.invoke('pick_open_path');
  if (!path) return;
  const frame = parseFrame(await native.invoke('read_document_file', {path, trackTarget: true}));
  doc.path = frame.path;
  doc.key = frame.key;
  doc.sha256 = await sha256Hex(frame.bytes);
  $('doc-text').value = new TextDecoder().decode(frame.bytes);
  $('doc-path').textContent = frame.path;
  $('doc-save').disabled = false;
}

async function saveDocument(path, checks) {
  const bytes = new TextEncoder().encode($('doc-text').value);
  const headers = {};
  if (checks && doc.sha256) headers['x-document-sha256'] = doc.sha256;
  if (checks && doc.key) headers['x-document-target'] = doc.key;
  await native.invoke('write_document_file', writeBody(path, bytes), {headers});
  doc.path = path;
  doc.key = null;
  doc.sha256 = await sha256Hex(bytes);
  $('doc-path').textContent = path;
  $('doc-save').disabled = false;
}

async function saveDocumentAs() {
  const pick = await native.invoke('pick_save_path', {
    defaultName: doc.path ? doc.path.split('/').pop() : '새 문서.hwp',
    filters: [['한글 문서', 'hwp'], ['한글 문서 (HWPX)', 'hwpx'], ['텍스트', 'txt']],
    popup: true,
  });
  if (!pick) return;
  let path = pick.path;
  if (pick.extension && !path.toLowerCase().endsWith('.' + pick.extension)) {
    path += '.' + pick.extension;
  }
  await saveDocument(path, false);
}

for (const [id, action] of [
  ['doc-open', openDocument],
  ['doc-save', () => saveDocument(doc.path, true)],
  ['doc-save-as', saveDocumentAs],
]) {
  $(id).addEventListener('click', () => action().then(() => note(id), (error) => show({error})));
}
