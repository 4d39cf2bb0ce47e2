// What the browser tests share: the real server on a database of its own on
// the test stack, Debian's Chromium driven by playwright-core, and the checks
// every page gets (axe-core, console errors, requests to other sites,
// screenshots at a phone's and a desktop's size).
//
// Environment: the test stack's (.dev-test/env), HM_SERVER_BIN, HM_ADMIN_BIN,
// HM_SCREENSHOTS, HM_SOURCE_DIR.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { newCast } from '../../scripts/demo_game.mjs';

const chromiumPath = '/usr/bin/chromium';
export const need = (name) => process.env[name] ?? assert.fail(`${name} is not set: run through ./dev test`);
export const origin = 'http://127.0.0.1:8090';
export const phone = { viewport: { width: 360, height: 740 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 };
export const desktop = { viewport: { width: 1280, height: 860 } };

// Console lines that the step under way causes on purpose (a RegExp, or null).
let expected = null;
export function expectConsole(pattern) {
  expected = pattern;
}

// How dialogs are answered: accepted (a prompt with a text) unless a step says otherwise.
const acceptDialog = (d) => d.accept(d.type() === 'prompt' ? 'Ошибка ввода' : undefined);
let answer = acceptDialog;
export function answerDialogs(f) {
  answer = f ?? acceptDialog;
}

// Runs `body` with the server, the browser and the page checks, then exits
// the process: 0 passed, 1 failed, 77 (CTest's skip) without Chromium.
export async function runBrowserTest(body) {
  if (!existsSync(chromiumPath)) {
    console.log(`${chromiumPath} is missing: skipped`);
    process.exit(77);
  }
  const shots = need('HM_SCREENSHOTS');
  const source = need('HM_SOURCE_DIR');
  rmSync(shots, { recursive: true, force: true });
  mkdirSync(shots, { recursive: true });

  // The server on a database of its own.
  const admin = need('HM_TEST_PG');
  const dbName = `browser_${process.pid}`;
  const psql = (sql) => execFileSync('psql', ['-X', '-q', admin, '-c', sql], { stdio: ['ignore', 'ignore', 'inherit'] });
  psql(`create database ${dbName} template ${need('HM_TEST_TEMPLATE')} strategy file_copy`);
  const databaseUrl = admin.replace(/dbname=\S+/, `dbname=${dbName}`);
  const serverEnv = {
    PATH: process.env.PATH,
    DATABASE_URL: databaseUrl,
    JWT_SECRET: 'browser-test-secret-that-is-long-enough-0123456789',
    SMTP_HOST: need('HM_TEST_SMTP_HOST'),
    SMTP_PORT: need('HM_TEST_SMTP_PORT'),
    SMTP_USER: need('HM_TEST_SMTP_USER'),
    SMTP_PASSWORD: need('HM_TEST_SMTP_PASSWORD'),
    SMTP_TIMEOUT: '5s',
    SSL_CERT_FILE: need('SSL_CERT_FILE'),
    S3_HOST: need('S3_HOST'),
    S3_USER: need('S3_USER'),
    S3_PASSWORD: need('S3_PASSWORD'),
    S3_BUCKET: need('S3_BUCKET'),
    FILE_PREFIX_DOMAIN: `${origin}/api/files/`,
  };
  // A directory of its own, so that no .env file is read.
  const workDir = mkdtempSync(join(tmpdir(), 'hm_browser_'));
  const server = spawn(need('HM_SERVER_BIN'), [], { cwd: workDir, env: serverEnv, stdio: ['ignore', 'ignore', 'pipe'] });
  let serverLog = '';
  server.stderr.on('data', (d) => (serverLog += d));

  let browser;
  async function cleanUp() {
    await browser?.close().catch(() => {});
    server.kill('SIGTERM');
    await new Promise((r) => (server.exitCode !== null ? r() : server.once('exit', r)));
    try {
      psql(`drop database if exists ${dbName} with (force)`);
    } catch {
      // the stack is wiped after the suite anyway
    }
    rmSync(workDir, { recursive: true, force: true });
  }

  async function waitForServer() {
    for (let i = 0; i < 200; i++) {
      if (server.exitCode !== null) assert.fail(`the server ended: ${serverLog}`);
      try {
        if ((await fetch(`${origin}/api/test/ping`)).ok) return;
      } catch {
        // not listening yet
      }
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.fail(`the server did not answer: ${serverLog}`);
  }

  const axeSource = readFileSync(join(source, 'node_modules/axe-core/axe.min.js'), 'utf8');
  const consoleErrors = [];
  const foreignRequests = [];

  async function newPage(context, who) {
    const page = await context.newPage();
    page.on('console', (m) => {
      if (m.type() !== 'error') return;
      if (expected?.test(m.text())) return;
      consoleErrors.push(`${who}: ${m.text()}`);
    });
    page.on('pageerror', (e) => consoleErrors.push(`${who}: ${e.message}`));
    page.on('request', (r) => {
      if (!r.url().startsWith(`${origin}/`)) foreignRequests.push(r.url());
    });
    page.on('dialog', (d) => answer(d));
    return page;
  }

  // axe-core runs inside the page through the debugger, which the page's CSP does not govern.
  async function checkAccessibility(page, name) {
    await page.evaluate(axeSource);
    const result = await page.evaluate(() => globalThis.axe.run(document, { resultTypes: ['violations'] }));
    const bad = result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
    assert.deepEqual(
      bad.map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`),
      [],
      `accessibility of ${name}`,
    );
  }

  // The page as it stands, photographed and checked at both sizes.
  async function review(page, name) {
    const size = page.viewportSize();
    for (const [label, s] of [
      ['phone', phone.viewport],
      ['desktop', desktop.viewport],
    ]) {
      await page.setViewportSize(s);
      await checkAccessibility(page, `${name} (${label})`);
      await page.screenshot({ path: join(shots, `${name}-${label}.png`), fullPage: true });
    }
    await page.setViewportSize(size);
  }

  let failed = false;
  try {
    await waitForServer();
    const stamp = `${process.pid}${Date.now().toString(36)}`;
    const cast = newCast({
      api: origin,
      mailApi: need('HM_TEST_MAIL_API'),
      admin: need('HM_ADMIN_BIN'),
      adminEnv: { PATH: process.env.PATH, DATABASE_URL: databaseUrl },
    });
    browser = await chromium.launch({
      executablePath: chromiumPath,
      args: [
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    });
    await body({ browser, cast, stamp, shots, newPage, review });
    assert.deepEqual(foreignRequests, [], 'requests to other sites');
    assert.deepEqual(consoleErrors, [], 'console errors');
    console.log('1 passed, 0 failed');
  } catch (e) {
    failed = true;
    console.error(e);
    console.error(`server log:\n${serverLog}`);
    console.log('0 passed, 1 failed');
  } finally {
    await cleanUp();
  }
  process.exit(failed ? 1 : 0);
}
