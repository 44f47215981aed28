#!/usr/bin/env node
// Drives one headless Chromium over the DevTools protocol for the page tests. It starts the browser,
// opens one page and then answers commands, one JSON object a line on standard input, with one JSON
// object a line on standard output:
//   {"op":"goto","url":U}                   load U and wait for its load event
//   {"op":"eval","expr":E}                  the value of the expression (promises awaited)
//   {"op":"wait","expr":E,"timeout_ms":N}   poll E every 20 ms until it is truthy; true
//   {"op":"on_new_document","source":S}     run S in every document loaded from now on, before its scripts
//   {"op":"clear_new_document"}             forget those scripts
//   {"op":"problems"}                       script exceptions and security-policy reports since the last call
//   {"op":"network","offline":B,"latency_ms":N}  emulate the page's network: offline, or N ms added to
//                                           every request (0 and false: the network as it is)
//   {"op":"screenshot","path":P}            write a PNG of the page as shown to P
//   {"op":"dialogs"}                        the types of the dialogs the page opened since the last call
//                                           ("beforeunload" for a page that asked before it was left);
//                                           every dialog is accepted at once
//   {"op":"reopen_tab"}                     close the tab as a person does (its beforeunload asked, and
//                                           accepted) and go on in a new tab of the same browser: the
//                                           same cookies and local storage, a fresh session storage
//   {"op":"clear_cookies"}                  clear every cookie of the browser (storage stays)
//   {"op":"quit"}
// Answers: {"ok":true,"value":V} or {"ok":false,"error":TEXT}. The browser ends with the driver, on
// "quit", on the end of standard input and on SIGTERM.
'use strict';

const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');
const CDP = require('chrome-remote-interface');

const chromiumPath = process.argv[2] || 'chromium';
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'norva-chromium-'));
let browser = null;
let client = null;
let port = 0;
const problems = [];
const dialogs = [];
// The scripts run in every new document, with their identifiers in the current tab.
const newDocumentScripts = [];

let finishing = false;

// Ends the browser (its whole process group: the browser and its helpers), removes its profile and
// exits.
function finish(code) {
  if (finishing) return;
  finishing = true;
  const done = () => {
    try {
      fs.rmSync(profile, { recursive: true, force: true });
    } catch (e) {
      // a leftover temporary folder is harmless
    }
    process.exit(code);
  };
  if (!browser || browser.exitCode !== null || browser.signalCode !== null) {
    done();
    return;
  }
  const signal = (name) => {
    try {
      process.kill(-browser.pid, name);
    } catch (e) {
      // already gone
    }
  };
  browser.once('exit', done);
  signal('SIGTERM');
  setTimeout(() => {
    signal('SIGKILL');
    done();
  }, 3000);
}

process.on('SIGTERM', () => finish(0));
process.on('SIGINT', () => finish(0));

function send(answer) {
  process.stdout.write(JSON.stringify(answer) + '\n');
}

function startBrowser() {
  return new Promise((resolve, reject) => {
    browser = spawn(
      chromiumPath,
      [
        '--headless=new',
        // The sandbox needs an unprivileged user; only root (a container, CI) runs without it.
        ...(typeof process.getuid === 'function' && process.getuid() === 0 ? ['--no-sandbox'] : []),
        '--disable-gpu',
        '--disable-quic',
        '--disable-component-update',
        '--disable-sync',
        '--disable-dev-shm-usage',
        '--no-first-run',
        '--no-default-browser-check',
        '--disable-extensions',
        '--disable-background-networking',
        '--remote-debugging-address=127.0.0.1',
        '--remote-debugging-port=0',
        '--user-data-dir=' + profile,
        'about:blank',
      ],
      { stdio: ['ignore', 'ignore', 'pipe'], detached: true }
    );
    let seen = '';
    const timer = setTimeout(() => reject(new Error('chromium did not report its DevTools address')), 30000);
    browser.stderr.on('data', (chunk) => {
      seen += chunk.toString();
      const m = seen.match(/DevTools listening on ws:\/\/127\.0\.0\.1:(\d+)\//);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
      if (seen.length > 65536) seen = seen.slice(-4096);
    });
    browser.on('exit', (code) => {
      clearTimeout(timer);
      if (finishing) return;
      reject(new Error('chromium exited with ' + code + ': ' + seen.slice(-2000)));
    });
  });
}

// Attaches to a page target: the phone-sized screen, the problem and dialog reports, and the scripts
// for new documents.
async function attach(target) {
  const c = await CDP({ host: '127.0.0.1', port, target });
  const { Page, Runtime, Log, Network, Emulation } = c;
  await Promise.all([Page.enable(), Runtime.enable(), Log.enable(), Network.enable()]);
  // A phone-sized screen, as at the door.
  await Emulation.setDeviceMetricsOverride({ width: 390, height: 844, deviceScaleFactor: 1, mobile: true });
  Runtime.exceptionThrown(({ exceptionDetails }) => {
    const d = exceptionDetails || {};
    problems.push('exception: ' + ((d.exception && d.exception.description) || d.text || 'unknown'));
  });
  Log.entryAdded(({ entry }) => {
    if (entry.level === 'error' && /Content Security Policy|Refused to/i.test(entry.text)) problems.push('policy: ' + entry.text);
  });
  Runtime.consoleAPICalled(({ type, args }) => {
    if (type === 'error') problems.push('console: ' + args.map((a) => a.value || a.description || '').join(' '));
  });
  Page.javascriptDialogOpening(({ type }) => {
    dialogs.push(type);
    Page.handleJavaScriptDialog({ accept: true }).catch(() => {
      // the page is already gone
    });
  });
  for (const script of newDocumentScripts) {
    script.identifier = (await Page.addScriptToEvaluateOnNewDocument({ source: script.source })).identifier;
  }
  return c;
}

async function connect() {
  const targets = await CDP.List({ host: '127.0.0.1', port });
  const page = targets.find((t) => t.type === 'page');
  if (!page) throw new Error('no page target');
  client = await attach(page);
}

// Closes the tab (running its beforeunload, whose dialog is accepted) and goes on in a new one.
async function reopenTab() {
  const old = client;
  const { targetId } = await old.Target.createTarget({ url: 'about:blank' });
  const targets = await CDP.List({ host: '127.0.0.1', port });
  const oldTarget = targets.find((t) => t.type === 'page' && t.id !== targetId);
  const fresh = await attach(targetId);
  await old.Page.close();
  const deadline = Date.now() + 10000;
  for (;;) {
    const now = await CDP.List({ host: '127.0.0.1', port });
    if (!oldTarget || !now.some((t) => t.id === oldTarget.id)) break;
    if (Date.now() > deadline) throw new Error('the old tab did not close');
    await new Promise((r) => setTimeout(r, 20));
  }
  client = fresh;
  try {
    await old.close();
  } catch (e) {
    // its connection ended with the tab
  }
}

async function evaluate(expression) {
  const r = await client.Runtime.evaluate({ expression, awaitPromise: true, returnByValue: true, userGesture: true });
  if (r.exceptionDetails) {
    const d = r.exceptionDetails;
    throw new Error((d.exception && d.exception.description) || d.text || 'evaluation failed');
  }
  return r.result.value === undefined ? null : r.result.value;
}

async function handle(cmd) {
  switch (cmd.op) {
    case 'goto': {
      const loaded = client.Page.loadEventFired();
      const nav = await client.Page.navigate({ url: cmd.url });
      if (nav.errorText) throw new Error('navigation failed: ' + nav.errorText);
      await loaded;
      return null;
    }
    case 'eval':
      return evaluate(cmd.expr);
    case 'wait': {
      const deadline = Date.now() + (cmd.timeout_ms || 5000);
      for (;;) {
        let value = null;
        try {
          value = await evaluate('!!(' + cmd.expr + ')');
        } catch (e) {
          value = null; // a page between two documents; try again
        }
        if (value) return true;
        if (Date.now() > deadline) throw new Error('timed out waiting for: ' + cmd.expr);
        await new Promise((r) => setTimeout(r, 20));
      }
    }
    case 'on_new_document': {
      const { identifier } = await client.Page.addScriptToEvaluateOnNewDocument({ source: cmd.source });
      newDocumentScripts.push({ source: cmd.source, identifier });
      return null;
    }
    case 'clear_new_document':
      while (newDocumentScripts.length > 0) {
        await client.Page.removeScriptToEvaluateOnNewDocument({ identifier: newDocumentScripts.pop().identifier });
      }
      return null;
    case 'dialogs':
      return dialogs.splice(0, dialogs.length);
    case 'reopen_tab':
      await reopenTab();
      return null;
    case 'clear_cookies':
      await client.Network.clearBrowserCookies();
      return null;
    case 'problems':
      return problems.splice(0, problems.length);
    case 'network':
      await client.Network.emulateNetworkConditions({
        offline: !!cmd.offline,
        latency: cmd.latency_ms || 0,
        downloadThroughput: -1,
        uploadThroughput: -1,
      });
      return null;
    case 'screenshot': {
      const { data } = await client.Page.captureScreenshot({ format: 'png', captureBeyondViewport: true });
      fs.writeFileSync(cmd.path, Buffer.from(data, 'base64'));
      return null;
    }
    default:
      throw new Error('unknown op ' + cmd.op);
  }
}

async function main() {
  port = await startBrowser();
  await connect();
  send({ ok: true, value: 'ready' });
  const lines = readline.createInterface({ input: process.stdin });
  // One command at a time, in order.
  let chain = Promise.resolve();
  lines.on('line', (line) => {
    chain = chain.then(async () => {
      let cmd;
      try {
        cmd = JSON.parse(line);
      } catch (e) {
        send({ ok: false, error: 'not JSON: ' + e.message });
        return;
      }
      if (cmd.op === 'quit') {
        send({ ok: true, value: null });
        finish(0);
        return;
      }
      try {
        send({ ok: true, value: await handle(cmd) });
      } catch (e) {
        send({ ok: false, error: String(e && e.message ? e.message : e) });
      }
    });
  });
  lines.on('close', () => chain.then(() => finish(0)));
}

main().catch((e) => {
  send({ ok: false, error: String(e && e.message ? e.message : e) });
  finish(1);
});
