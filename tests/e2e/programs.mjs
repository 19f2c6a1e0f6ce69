// The real programs for the browser tests' "backend" target: vorna-backend on loopback (plain
// HTTP, its own database and letter folder) and VornaBoost --headless whose settings name it.
// Everything lives in one temporary folder, removed with both processes by stop().
import { spawn } from 'node:child_process';
import { createWriteStream } from 'node:fs';
import { mkdir, mkdtemp, readFile, readdir, rm, writeFile } from 'node:fs/promises';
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
    const backend = startProgram(join(bin, 'vorna-backend'),
      ['--db', join(dir, 'backend.db'), '--listen', '127.0.0.1:0', '--outbox', outbox],
      process.env, join(dir, 'backend.log'), (l) => l.startsWith('{'));
    running.push(backend);
    const { listen } = JSON.parse(await backend.line);
    const base = `http://${listen}`;
    await writeFile(join(config, 'VornaBooster', 'settings.json'), JSON.stringify({ backendUrl: base }));
    // A runtime folder of its own: the program's single-instance lock lives there, so a program
    // the user has running neither swallows this one nor is disturbed by it.
    await mkdir(join(dir, 'run'), { mode: 0o700 });
    const env = { ...process.env, XDG_CONFIG_HOME: config, XDG_CACHE_HOME: join(dir, 'cache'), XDG_RUNTIME_DIR: join(dir, 'run') };
    const program = startProgram(join(bin, 'VornaBoost'), ['--headless'], env, join(dir, 'program.log'),
      (l) => /^http:\/\/127\.0\.0\.1:\d+\/\?token=/.test(l));
    running.push(program);
    const url = (await program.line).trim();
    return { name: 'backend', url, demo: false, backend: base, outbox, stop };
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
