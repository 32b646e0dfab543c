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
];

function addServices() {
  for (const service of services) {
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = service.label;
    button.addEventListener('click', () =>
      native.invoke(service.command, service.args).then(show, (error) => show({error})));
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
