// The page bridge. The window shell injects this script at document start into
// the top frame of its own pages. It gives the page its one road to the native
// side:
//
//   __sorrel.invoke(cmd, args?, {headers}?)  -> Promise of the answer
//       args is an object (sent as JSON) or bytes (ArrayBuffer, a typed array,
//       a Blob or File: sent raw); headers are extra request headers such as
//       the x- headers of raw-body commands. A JSON answer resolves to its
//       value, raw bytes to an ArrayBuffer; an error rejects with the error
//       value (a message text or an object).
//   __sorrel.request(cmd, args?, {headers}?) -> Promise of {ok, status, value}
//       the same call, resolved for errors too.
//   new __sorrel.Channel(onmessage)          a per-call channel; pass it as an
//       argument and each message the command sends arrives at onmessage, in
//       order, all of them before the call's answer.
//   __sorrel.listen(event, handler)          -> Promise of an unlisten function
//   __sorrel.emit(event, payload?), __sorrel.emitTo(label, event, payload?)
(() => {
  'use strict';
  if (window.__sorrel) return;

  const ENDPOINT = 'ipc://localhost/';
  const MARKER = 'x-sorrel-bridge';
  const COUNTS = 'x-sorrel-channels';
  const BYTES = 'x-sorrel-bytes';
  const LENGTH = 'x-sorrel-length';
  const BODY = 'x-sorrel-body';
  const BULK = 'x-sorrel-bulk';
  const TAKES = 'x-sorrel-bulk-takes';
  // Raw bodies from this size on go ahead in shared memory when the
  // program's web extension offers it (window.__sorrelBulk); smaller ones,
  // JSON and everything without the extension go over the scheme.
  const SHARED_FROM = 256 * 1024;

  function sharedRoad() {
    const road = window.__sorrelBulk;
    return road && typeof road.send === 'function' ? road : null;
  }

  // id -> {channel, received, waiters: [{count, resolve}]}
  const channels = new Map();
  let nextChannel = 1;

  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = typeof onmessage === 'function' ? onmessage : () => {};
      channels.set(this.id, {channel: this, received: 0, waiters: []});
    }
    toJSON() {
      return '__CHANNEL__:' + this.id;
    }
  }

  // Called by the native side with a batch of [channel id, message].
  function deliver(batch) {
    for (const [id, message] of batch) {
      const entry = channels.get(id);
      if (!entry) continue;
      entry.received += 1;
      try {
        entry.channel.onmessage(message);
      } catch (error) {
        console.error(error);
      }
      entry.waiters = entry.waiters.filter((w) => {
        if (entry.received < w.count) return true;
        w.resolve();
        return false;
      });
    }
  }

  // Large raw answers arrive as Base64 pieces: id -> {buffer, got, done}.
  const bulks = new Map();

  function bulk(id, size) {
    let entry = bulks.get(id);
    if (!entry) {
      let done;
      const finished = new Promise((resolve) => (done = resolve));
      entry = {buffer: new Uint8Array(size), got: 0, done, finished};
      bulks.set(id, entry);
      if (size === 0) done();
    }
    return entry;
  }

  // Called by the native side with one piece of the answer `id`.
  function bytes(id, size, offset, text) {
    const entry = bulk(id, size);
    const target = entry.buffer.subarray(offset);
    if (typeof target.setFromBase64 === 'function') {
      entry.got += target.setFromBase64(text).written;
    } else {
      const raw = atob(text);
      for (let i = 0; i < raw.length; i++) target[i] = raw.charCodeAt(i);
      entry.got += raw.length;
    }
    if (entry.got >= size) entry.done();
  }

  // Resolves once `count` messages have arrived on channel `id`.
  function arrived(id, count) {
    const entry = channels.get(id);
    if (!entry || entry.received >= count) return Promise.resolve();
    return new Promise((resolve) => entry.waiters.push({count, resolve}));
  }

  async function request(cmd, args = {}, options = {}) {
    let payload = args;
    // A Blob body would crash the native request reader; send its bytes.
    if (payload instanceof Blob) payload = await payload.arrayBuffer();
    const raw = payload instanceof ArrayBuffer || ArrayBuffer.isView(payload);
    const headers = new Headers(options.headers || {});
    headers.set('Content-Type', raw ? 'application/octet-stream' : 'application/json');
    headers.set(MARKER, '1');
    // WebKit announces no length for these bodies; this lets the native side
    // take a large one into one buffer.
    if (raw) headers.set(LENGTH, String(payload.byteLength));
    let body = raw ? payload : JSON.stringify(payload === undefined ? {} : payload);
    const road = sharedRoad();
    if (road) headers.set(TAKES, '1');
    if (road && raw && payload.byteLength >= SHARED_FROM) {
      const bytes = payload instanceof ArrayBuffer ? new Uint8Array(payload)
          : new Uint8Array(payload.buffer, payload.byteOffset, payload.byteLength);
      try {
        const token = await new Promise((resolve, reject) => road.send(cmd, bytes, resolve, reject));
        headers.set(BODY, token);
        body = undefined;
      } catch (error) {
        // Refused on the way: the scheme still carries it.
        console.warn('large body goes over the scheme:', error);
      }
    }
    const response = await fetch(ENDPOINT + encodeURIComponent(cmd), {method: 'POST', headers, body});
    const type = response.headers.get('Content-Type') || '';
    let value;
    const large = response.headers.get(BYTES);  // "<id>:<size>"
    const shared = response.headers.get(BULK);  // "<id>:<size>"
    if (shared) {
      await response.arrayBuffer();
      const [id] = shared.split(':');
      value = await new Promise((resolve, reject) => road.take(id, resolve, reject));
    } else if (large) {
      await response.arrayBuffer();
      const [id, size] = large.split(':').map(Number);
      const entry = bulk(id, size);
      await entry.finished;
      bulks.delete(id);
      value = entry.buffer.buffer;
    } else if (type.startsWith('application/json')) {
      value = await response.json();
    } else {
      value = await response.arrayBuffer();
    }
    // Messages the command sent before answering arrive before the answer.
    const counts = response.headers.get(COUNTS);
    if (counts) {
      await Promise.all(
        Object.entries(JSON.parse(counts)).map(([id, n]) => arrived(Number(id), n)));
    }
    return {ok: response.ok, status: response.status, value};
  }

  async function invoke(cmd, args, options) {
    const answer = await request(cmd, args, options);
    if (!answer.ok) throw answer.value;
    return answer.value;
  }

  async function listen(event, handler) {
    const channel = new Channel((message) => handler(message));
    const id = await invoke('plugin:event|listen', {event, handler: channel});
    return () => {
      channels.delete(channel.id);
      return invoke('plugin:event|unlisten', {event, eventId: id});
    };
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', {event, payload});
  }

  function emitTo(target, event, payload) {
    return invoke('plugin:event|emit_to', {target, event, payload});
  }

  const fixed = {writable: false, configurable: false, enumerable: false};
  Object.defineProperty(window, '__sorrelDeliver', {value: deliver, ...fixed});
  Object.defineProperty(window, '__sorrelBytes', {value: bytes, ...fixed});
  Object.defineProperty(window, '__sorrel', {
    value: Object.freeze({invoke, request, Channel, listen, emit, emitTo}),
    ...fixed,
  });
})();
