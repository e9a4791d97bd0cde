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

// A JSON body (or none, when body is undefined) sent with the given method. Answers the
// parsed reply ({} when it isn't JSON); a failure throws an Error whose message is the
// server's "error" text or the status.
export async function jsend(method, url, body) {
  const init = {method};
  if (body !== undefined) {
    init.headers = {'Content-Type': 'application/json'};
    init.body = JSON.stringify(body);
  }
  const r = await fetch(url, init);
  const answer = await answerJson(r);
  if (!r.ok) throw new Error(answer.error || String(r.status));
  return answer;
}
