// A tus 1.0.0 server (creation extension, file store) on HTTPS for the end-to-end log-upload
// tests. Every request is recorded as one JSON line (method, path and the headers the tests
// check) before it is served. Files in the control directory change its behaviour while it runs:
//   fail-create  the creation (POST) is answered 500 with the body "oops"
//   hold-patch   transfers (PATCH) wait until the file is removed
// Prints "port N" once it listens on 127.0.0.1.
//
//   node server.mjs --cert FILE --key FILE --store DIR --control DIR --log FILE
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { Server } from '@tus/server';
import { FileStore } from '@tus/file-store';

function option(name) {
  const at = process.argv.indexOf(`--${name}`);
  if (at < 0 || at + 1 >= process.argv.length) {
    console.error(`missing --${name}`);
    process.exit(2);
  }
  return process.argv[at + 1];
}

const store = option('store');
const control = option('control');
const logFile = option('log');
const recorded = ['tus-resumable', 'authorization', 'upload-length', 'upload-metadata',
  'upload-offset', 'content-type', 'content-length'];

const tus = new Server({
  path: '/files',
  relativeLocation: true,
  datastore: new FileStore({ directory: store }),
});

const exists = (name) => fs.existsSync(path.join(control, name));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function handle(req, res) {
  const entry = { method: req.method, url: req.url, headers: {} };
  for (const name of recorded) {
    if (req.headers[name] !== undefined) entry.headers[name] = req.headers[name];
  }
  fs.appendFileSync(logFile, JSON.stringify(entry) + '\n');
  if (req.method === 'POST' && exists('fail-create')) {
    req.resume();
    res.writeHead(500, { 'Content-Type': 'text/plain', 'Tus-Resumable': '1.0.0' });
    res.end('oops');
    return;
  }
  if (req.method === 'PATCH') {
    // Bounded: a test that forgets the switch still ends.
    for (let waited = 0; exists('hold-patch') && waited < 120000; waited += 50) await sleep(50);
  }
  await tus.handle(req, res);
}

const server = https.createServer(
  { cert: fs.readFileSync(option('cert')), key: fs.readFileSync(option('key')) },
  (req, res) => {
    handle(req, res).catch((err) => {
      res.writeHead(500);
      res.end(String(err));
    });
  });
server.listen(0, '127.0.0.1', () => console.log(`port ${server.address().port}`));
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
