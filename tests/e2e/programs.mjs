// The real programs for the browser tests' "backend" target: vorna-backend on loopback (plain
// HTTP, its own database and letter folder, a stand-in sign-in provider) and VornaBoost
// --headless whose settings name it. Everything lives in one temporary folder, removed with both
// processes and the provider by stop().
import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { createWriteStream } from 'node:fs';
import http from 'node:http';
import { chmod, mkdir, mkdtemp, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const START_MS = 20000;

// Starts a program and resolves with the first line of its standard output that `accept`
// takes; its standard error goes to `logPath`.
function startProgram(path, args, env, logPath, accept) {
  const child = spawn(path, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.stderr.pipe(createWriteStream(logPath));
  const ended = new Promise((ok) => child.once('exit', ok));
  const line = new Promise((ok, fail) => {
    let buf = '';
    const timer = setTimeout(() => fail(new Error(`${path}: нет готовности за ${START_MS / 1000} с (журнал: ${logPath})`)), START_MS);
    child.stdout.on('data', (d) => {
      buf += d;
      for (const l of buf.split('\n').slice(0, -1)) {
        if (accept(l)) { clearTimeout(timer); ok(l); return; }
      }
      buf = buf.slice(buf.lastIndexOf('\n') + 1);
    });
    child.once('error', (e) => { clearTimeout(timer); fail(e); });
    child.once('exit', (code) => { clearTimeout(timer); fail(new Error(`${path} завершился (${code}) до готовности; журнал: ${logPath}`)); });
  });
  line.catch(() => {}); // a failed start is reported by whoever awaits the line
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await ended;
  };
  return { child, line, stop };
}

// A stand-in for the outside sign-in provider (authorization code with PKCE S256, then the
// user's e-mail), on loopback. A sign-in through it is PROVIDER_EMAIL unless setEmail chose
// another for the sign-ins that follow.
export const PROVIDER_EMAIL = 'twitch-viewer@example.com';
const CLIENT_ID = 'e2e-client';
const CLIENT_SECRET = randomBytes(12).toString('hex');
async function startProvider() {
  const grants = new Map();
  const tokens = new Map();
  const who = { email: PROVIDER_EMAIL };
  const server = http.createServer((req, res) => {
    const u = new URL(req.url, 'http://x');
    const send = (status, body) => res.writeHead(status, { 'Content-Type': 'application/json' }).end(JSON.stringify(body));
    if (req.method === 'GET' && u.pathname === '/authorize') {
      const code = randomBytes(9).toString('hex');
      const redirect = u.searchParams.get('redirect_uri') || '';
      grants.set(code, { challenge: u.searchParams.get('code_challenge'), redirect, email: who.email });
      const to = new URL(redirect);
      to.searchParams.set('code', code);
      to.searchParams.set('state', u.searchParams.get('state') || '');
      res.writeHead(302, { Location: to.href }).end();
      return;
    }
    if (req.method === 'POST' && u.pathname === '/token') {
      let body = '';
      req.on('data', (d) => { body += d; });
      req.on('end', () => {
        const f = new URLSearchParams(body);
        const g = grants.get(f.get('code'));
        grants.delete(f.get('code'));
        const verifier = createHash('sha256').update(f.get('code_verifier') || '').digest('base64url');
        if (!g || g.challenge !== verifier || g.redirect !== f.get('redirect_uri') ||
            f.get('client_id') !== CLIENT_ID || f.get('client_secret') !== CLIENT_SECRET) {
          send(400, { error: 'invalid_grant' });
          return;
        }
        const access = randomBytes(12).toString('hex');
        tokens.set(access, g.email);
        send(200, { access_token: access, token_type: 'bearer' });
      });
      return;
    }
    if (req.method === 'GET' && u.pathname === '/userinfo') {
      const t = (req.headers.authorization || '').replace(/^Bearer /, '');
      if (!tokens.has(t)) { send(401, { error: 'invalid_token' }); return; }
      send(200, { sub: '42', email: tokens.get(t), email_verified: true });
      return;
    }
    res.writeHead(404).end();
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    base,
    setEmail: (e) => { who.email = e; },
    close: () => new Promise((ok) => { server.closeAllConnections(); server.close(() => ok()); }),
  };
}

export async function startBackendPair() {
  const bin = process.env.VB_BIN || resolve(here, '..', '..', 'build', 'default', 'bin');
  const dir = await mkdtemp(join(tmpdir(), 'vb-e2e-backend-'));
  const outbox = join(dir, 'outbox');
  const config = join(dir, 'config');
  await mkdir(outbox);
  await mkdir(join(config, 'VornaBooster'), { recursive: true });
  const running = [];
  const stop = async () => {
    // The program first: its sign-out and activity calls may still reach the backend.
    for (const p of running.reverse()) await p.stop();
    await rm(dir, { recursive: true, force: true });
  };
  try {
    const provider = await startProvider();
    running.push({ stop: provider.close });
    const backend = startProgram(join(bin, 'vorna-backend'),
      ['--db', join(dir, 'backend.db'), '--listen', '127.0.0.1:0', '--outbox', outbox,
        '--oauth-twitch', `${CLIENT_ID}:${CLIENT_SECRET}`, '--oauth-twitch-authorize-url', `${provider.base}/authorize`,
        '--oauth-twitch-token-url', `${provider.base}/token`, '--oauth-twitch-userinfo-url', `${provider.base}/userinfo`],
      process.env, join(dir, 'backend.log'), (l) => l.startsWith('{'));
    running.push(backend);
    const { listen } = JSON.parse(await backend.line);
    const base = `http://${listen}`;
    await writeFile(join(config, 'VornaBooster', 'settings.json'), JSON.stringify({ backendUrl: base }));
    // A runtime folder of its own: the program's single-instance lock lives there, so a program
    // the user has running neither swallows this one nor is disturbed by it.
    await mkdir(join(dir, 'run'), { mode: 0o700 });
    // The program opens the sign-in page with xdg-open: this one only writes the address down,
    // for the test to open in its own browser.
    const opened = join(dir, 'opened.txt');
    await mkdir(join(dir, 'bin'));
    await writeFile(join(dir, 'bin', 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
    await chmod(join(dir, 'bin', 'xdg-open'), 0o755);
    const env = { ...process.env, PATH: `${join(dir, 'bin')}:${process.env.PATH}`, XDG_CONFIG_HOME: config,
      XDG_CACHE_HOME: join(dir, 'cache'), XDG_RUNTIME_DIR: join(dir, 'run') };
    const program = startProgram(join(bin, 'VornaBoost'), ['--headless'], env, join(dir, 'program.log'),
      (l) => /^http:\/\/127\.0\.0\.1:\d+\/\?token=/.test(l));
    running.push(program);
    const url = (await program.line).trim();
    const openedURLs = async () => (await readFile(opened, 'utf8').catch(() => '')).split('\n').filter(Boolean);
    return { name: 'backend', url, demo: false, backend: base, outbox, openedURLs, setProviderEmail: provider.setEmail, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

// The newest letter's 6-digit code sent to `email` (letters are files in the outbox folder).
export async function codeFromOutbox(outbox, email) {
  const names = (await readdir(outbox)).sort().reverse();
  for (const n of names) {
    const letter = await readFile(join(outbox, n), 'utf8');
    if (!letter.toLowerCase().includes(`<${email.toLowerCase()}>`)) continue;
    const m = letter.match(/\b(\d{6})\b/);
    if (m) return m[1];
  }
  return '';
}
