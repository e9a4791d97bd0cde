// The page's calls to its own server.

// GET: the parsed JSON (or the text of a non-JSON answer). A failure throws an Error whose
// message is the server's "error" text, or the status (and text, for a non-JSON answer).
// opts.signal cancels the request.
// opts.onStale(since) hears the answer's X-Brackenfold-Stale-Since header ('' when none).
export async function jget(url, opts = {}) {
  const r = await fetch(url, opts.signal ? {signal: opts.signal} : undefined);
  if (opts.onStale) opts.onStale(r.headers.get('x-brackenfold-stale-since') || '');
  const ct = r.headers.get('content-type') || '';
  const isJson = ct.includes('json');
  if (!r.ok) {
    if (isJson) {
      let body = null;
      try {
        body = await r.json();
      } catch (_) { /* the status says enough */ }
      throw new Error(body && body.error ? body.error : String(r.status));
    }
    const text = await r.text().catch(() => '');
    throw new Error(r.status + ' ' + text);
  }
  return isJson ? r.json() : r.text();
}

// An action answer read as JSON; a body that isn't JSON reads as an empty object so that
// the status still tells what happened.
async function answerJson(r) {
  try {
    return (await r.json()) || {};
  } catch (_) {
    return {};
  }
}

// A JSON body (or none, when body is undefined) sent with the given method, whatever the
// status: {ok, status, answer}, the answer parsed ({} when it isn't JSON). Only a request
// that never got an answer throws. opts.signal cancels it.
export async function send(method, url, body, opts = {}) {
  const init = {method};
  if (body !== undefined) {
    init.headers = {'Content-Type': 'application/json'};
    init.body = JSON.stringify(body);
  }
  if (opts.signal) init.signal = opts.signal;
  const r = await fetch(url, init);
  return {ok: r.ok, status: r.status, answer: await answerJson(r)};
}

// send() for callers that want the answer: a failure throws an Error whose message is the
// server's "error" text or the status.
export async function jsend(method, url, body, opts) {
  const r = await send(method, url, body, opts);
  if (!r.ok) throw new Error(r.answer.error || String(r.status));
  return r.answer;
}

// The error an answer that lost to a newer request is dropped with.
export class Superseded extends Error {
  constructor() {
    super('superseded by a newer request');
    this.name = 'Superseded';
  }
}

export function isSuperseded(e) {
  return e instanceof Superseded;
}

// A lane of requests where the newest wins: begin() cancels what the lane still has on its
// way, and an answer of an older turn (or one that comes after cancel()) throws Superseded
// instead of landing on a page that has moved on. A turn is one piece of work that may ask
// several times:
//
//   const turn = lane.begin();
//   try {
//     const rows = await turn.get(url);   // throws Superseded once a newer turn began
//     ...
//   } catch (e) {
//     if (isSuperseded(e)) return;
//   }
//
// turn.current tells whether the turn is still the newest (for work between requests);
// turn.signal aborts with it.
export function newestWins() {
  let latest = null;
  const lane = {
    begin() {
      if (latest) latest.abort();
      const controller = new AbortController();
      latest = controller;
      const turn = {
        signal: controller.signal,
        get current() {
          return latest === controller;
        },
        // The answer of work(signal), or Superseded when the turn lost meanwhile (an
        // abort that the loss caused reads as Superseded too).
        async run(work) {
          if (!turn.current) throw new Superseded();
          let value;
          try {
            value = await work(controller.signal);
          } catch (e) {
            if (!turn.current) throw new Superseded();
            throw e;
          }
          if (!turn.current) throw new Superseded();
          return value;
        },
        get: (url, opts = {}) => turn.run((signal) => jget(url, {...opts, signal})),
        send: (method, url, body) => turn.run((signal) => send(method, url, body, {signal})),
      };
      return turn;
    },
    // Drops whatever the lane has on its way.
    cancel() {
      if (latest) latest.abort();
      latest = null;
    },
  };
  return lane;
}
