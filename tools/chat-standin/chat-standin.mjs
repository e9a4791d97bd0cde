#!/usr/bin/env node
// A local stand-in for the chat-completion service, for the demo and the page's tests.
// It speaks the same protocol (POST /api/v1/chat/completions) and plays a scripted
// assistant: a new question gets one command round ("EXEC:" lines), and the tool output
// that comes back is turned into coloured bullets. It never leaves loopback.
//
//   node tools/chat-standin/chat-standin.mjs [--port N]
// prints "chat stand-in listening on http://127.0.0.1:PORT" once it accepts connections.
import http from 'node:http';

const TOOL_PREFIX = '[tool outputs from';

function reply(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, {'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text)});
  res.end(text);
}

// The pod the chat is about, from the pod snapshot in the system prompt.
function podOf(system) {
  const m = /Current pod snapshot:\nPod: ([^/\n]+)\/([^\n]+)\n/.exec(system);
  return m ? {namespace: m[1], name: m[2]} : null;
}

// Bullets from `kubectl get pods` style output: the unhealthy rows by name.
function bulletsFromTool(tool) {
  const out = [];
  const sections = tool.split(/\n(?=\$ kubectl )/).filter((s) => s.startsWith('$ kubectl '));
  for (const s of sections) {
    const [cmdLine, ...rest] = s.split('\n');
    const body = rest.filter((l) => l.trim() !== '');
    const err = body.find((l) => l.startsWith('(error) '));
    if (err) {
      out.push(`[!] \`${cmdLine.slice(2)}\` failed: ${err.slice(8)}`);
      continue;
    }
    const rows = body.slice(1);
    const bad = rows.filter((l) => /CrashLoopBackOff|Error|ImagePull|Pending|OOMKilled|Unknown/.test(l));
    out.push(`[-] \`${cmdLine.slice(2)}\` returned ${rows.length} rows.`);
    for (const l of bad.slice(0, 4)) {
      const cols = l.trim().split(/\s+/);
      const name = cols.length >= 6 ? `${cols[0]}/${cols[1]}` : cols[0];
      const status = cols.find((c) => /CrashLoopBackOff|Error|ImagePull|Pending|OOMKilled|Unknown/.test(c));
      out.push(`[!] \`${name}\` is ${status}.`);
    }
    if (bad.length === 0 && rows.length > 0) out.push('[+] Every listed row looks healthy.');
  }
  if (out.length === 0) out.push('[-] The command gave no output to read.');
  out.push('[-] (answered by the local chat stand-in, not a real model)');
  return out.join('\n');
}

function answer(messages) {
  const system = messages.length > 0 ? messages[0].content : '';
  const last = messages.length > 0 ? messages[messages.length - 1].content : '';
  if (last.startsWith(TOOL_PREFIX)) return bulletsFromTool(last);
  const pod = podOf(system);
  if (pod) return `EXEC: kubectl describe pod ${pod.name} -n ${pod.namespace}\nEXEC: kubectl get events -n ${pod.namespace} --sort-by=.lastTimestamp`;
  return 'EXEC: kubectl get pods -A';
}

const server = http.createServer((req, res) => {
  if (req.method !== 'POST' || !req.url.endsWith('/api/v1/chat/completions')) {
    return reply(res, 404, {error: {message: 'not found', code: 404}});
  }
  if (!/^Bearer \S/.test(req.headers.authorization || '')) {
    return reply(res, 401, {error: {message: 'No auth credentials found', code: 401}});
  }
  let data = '';
  req.setEncoding('utf8');
  req.on('data', (c) => { data += c; });
  req.on('end', () => {
    let body;
    try {
      body = JSON.parse(data);
    } catch (e) {
      return reply(res, 400, {error: {message: 'bad JSON: ' + e.message, code: 400}});
    }
    const content = answer(Array.isArray(body.messages) ? body.messages : []);
    reply(res, 200, {choices: [{message: {role: 'assistant', content}}]});
  });
});

const i = process.argv.indexOf('--port');
const port = i > 0 ? Number(process.argv[i + 1]) : 0;
server.listen(port, '127.0.0.1', () => {
  console.log(`chat stand-in listening on http://127.0.0.1:${server.address().port}`);
});
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => server.close(() => process.exit(0)));
