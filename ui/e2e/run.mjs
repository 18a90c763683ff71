// End-to-end checks of the page against the real program: `orvenna --browser` on a
// free port, both windows opened in Debian's Chromium through playwright-core.
// Usage: node e2e/run.mjs <build folder>   (the program is <build folder>/src/orvenna)
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium } from "playwright-core";
import { startFakeOpenAi } from "./fake_realtime.mjs";
import { interpretChecks } from "./interpret.mjs";
import { startKeyring } from "./keyring.mjs";
import { meetingChecks } from "./meeting.mjs";
import { overlayChecks } from "./overlay.mjs";
import { settingsChecks } from "./settings.mjs";

const buildDir = resolve(process.argv[2] ?? "../build/debug");
const program = join(buildDir, "src", "orvenna");
const CHROMIUM = process.env.OV_CHROMIUM ?? "/usr/bin/chromium";
const STEP_TIMEOUT = 10_000;

const work = mkdtempSync(join(tmpdir(), "ov-e2e-"));
const dirs = Object.fromEntries(
  ["tmp", "run", "data", "cache", "state", "config", "profile", "keyring-home", "keyring-data", "keyring-run"].map((name) => {
    const dir = join(work, name);
    mkdirSync(dir, { recursive: true });
    return [name, dir];
  }),
);

const results = [];
async function check(name, body) {
  try {
    await body();
    results.push([name, null]);
    console.log(`ok   ${name}`);
  } catch (err) {
    results.push([name, err]);
    console.log(`FAIL ${name}\n     ${err instanceof Error ? err.message : String(err)}`);
  }
}

function expectEqual(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}

const keyring = await startKeyring(work);
// Half a second of translated speech at 24 kHz for the engine self-test.
const FAKE_SPEECH = Array.from({ length: 12000 }, (_, i) => Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / 24000)));
const fakeOpenAi = await startFakeOpenAi(FAKE_SPEECH, " Hello from the fake peer ");
const settingsDir = join(dirs.data, "app.orvenna.desktop");
const settingsFile = join(settingsDir, "settings.json");
const readSettings = () => JSON.parse(readFileSync(settingsFile, "utf8"));

/** Starts the program and resolves with the windows' addresses once it printed them. */
function startProgram() {
  const child = spawn(program, ["--browser", "--port", "0"], {
    env: {
      ...process.env,
      TMPDIR: dirs.tmp,
      XDG_RUNTIME_DIR: dirs.run,
      XDG_DATA_HOME: dirs.data,
      XDG_CACHE_HOME: dirs.cache,
      XDG_STATE_HOME: dirs.state,
      XDG_CONFIG_HOME: dirs.config,
      OV_BROWSER_TEST_HOOKS: "1",
      OV_OPENAI_REALTIME_BASE: fakeOpenAi.base,
      DBUS_SESSION_BUS_ADDRESS: keyring.address,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stderr.on("data", (chunk) => (output += chunk));
  const urls = new Promise((resolveUrls, reject) => {
    const found = {};
    let pending = "";
    child.stdout.on("data", (chunk) => {
      output += chunk;
      pending += chunk;
      let nl;
      while ((nl = pending.indexOf("\n")) >= 0) {
        const line = pending.slice(0, nl);
        pending = pending.slice(nl + 1);
        const m = /^window (\w+): (http:\/\/127\.0\.0\.1:\d+\/\S+)$/.exec(line);
        if (m) found[m[1]] = m[2];
        if (found.main && found.overlay) resolveUrls(found);
      }
    });
    child.on("exit", (code) => reject(new Error(`orvenna exited with ${code} before printing its windows:\n${output}`)));
    setTimeout(() => reject(new Error(`orvenna printed no window addresses:\n${output}`)), STEP_TIMEOUT);
  });
  return { child, urls, log: () => output };
}

/** A plain request from outside the browser (no cookie, no Origin unless given). */
function request(url, { method = "GET", headers = {}, body } = {}) {
  return new Promise((resolveReply, reject) => {
    const req = http.request(url, { method, headers }, (res) => {
      let text = "";
      res.on("data", (c) => (text += c));
      res.on("end", () => resolveReply({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on("error", reject);
    if (body) req.write(body);
    req.end();
  });
}

async function waitFor(page, predicate, arg, what) {
  try {
    await page.waitForFunction(predicate, arg, { timeout: STEP_TIMEOUT });
  } catch {
    throw new Error(`timed out waiting for ${what}`);
  }
}


const SECRET_FIELDS = ["openaiApiKey", "geminiApiKey", "arkApiKey", "openspeechAccessToken", "sonioxApiKey"];
const MOVED_KEY = "sk-e2e-moved-0123456789abcdef";

async function waitForLog(log, text) {
  const until = Date.now() + STEP_TIMEOUT;
  while (!log().includes(text)) {
    if (Date.now() > until) throw new Error(`no "${text}" in the log`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const loadedMain = (page) =>
  waitFor(page, () => document.querySelector('[data-root="main"]')?.dataset.state === "loaded", null, "the main window's load");

/** Picks the interface language in the Settings tab, as the user does, and waits for the save. */
async function chooseLanguage(page, value) {
  await page.getByRole("tab").nth(1).click();
  await page.getByRole("navigation").getByRole("button", { name: /^(General|通用)$/ }).click();
  await page.locator("#ui-language").selectOption(value);
  const until = Date.now() + STEP_TIMEOUT;
  while (readSettings().settings.uiLocale !== value) {
    if (Date.now() > until) throw new Error(`settings.json never took the language ${value}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const { child, urls, log } = startProgram();
let context;
let failed = false;
try {
  const windows = await urls;
  const origin = new URL(windows.main).origin;
  const token = new URL(windows.main).searchParams.get("token");
  const coreEmit = async (event, payload, target) => {
    const reply = await request(`${origin}/test/emit?token=${token}`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(target ? { event, payload, target } : { event, payload }),
    });
    if (reply.status !== 204) throw new Error(`test emit refused: ${reply.status} ${reply.body}`);
  };

  context = await chromium.launchPersistentContext(dirs.profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  const policyViolations = [];
  const pages = {};
  for (const label of ["main", "overlay"]) {
    const page = await context.newPage();
    page.on("console", (msg) => {
      if (/Content Security Policy/i.test(msg.text())) policyViolations.push(`${label}: ${msg.text()}`);
    });
    await page.goto(`${windows[label]}&e2e=1`);
    pages[label] = page;
  }
  const { main, overlay } = pages;

  await check("each window boots into its own root", async () => {
    await waitFor(main, () => document.querySelector('[data-root="main"]') !== null, null, "the main root");
    await waitFor(overlay, () => document.querySelector('[data-root="overlay"]') !== null, null, "the overlay root");
    expectEqual(await main.title(), "Orvenna", "title");
    const icon = await main.evaluate(async () => {
      const reply = await fetch("/favicon.ico");
      return [reply.status, reply.headers.get("content-type")];
    });
    expectEqual(icon, [200, "image/x-icon"], "the icon the browser asks for");
  });

  await check("first start: the record is written with empty keys, and the main window says it is ready", async () => {
    await loadedMain(main);
    await waitForLog(log, "main UI ready");
    const stored = readSettings();
    expectEqual(SECRET_FIELDS.map((f) => stored.settings[f]), SECRET_FIELDS.map(() => ""), "keys in settings.json");
    expectEqual(stored.settings.uiLocale, "zh-CN", "language");
  });

  await check("the main window's title follows the interface language", async () => {
    const title = () => main.evaluate(() => window.__ovPlatform.invoke("plugin:window.title"));
    expectEqual(await title(), "欧维纳同传", "title in Chinese");
    await chooseLanguage(main, "en");
    await waitFor(main, () => document.querySelector('[role="tab"][aria-selected="true"]')?.textContent === "Settings", null, "English tabs");
    expectEqual(await title(), "Orvenna", "title in English");
  });

  await check("invoke round trip: a value, and the core's error text as a plain string", async () => {
    for (const page of [main, overlay]) {
      expectEqual(await page.evaluate(() => window.__ovPlatform.invoke("plugin:app.version")), "1.0.17", "version");
      const error = await page.evaluate(() =>
        window.__ovPlatform.invoke("no_such_command").then(
          () => "resolved",
          (e) => e,
        ),
      );
      expectEqual(error, "Command no_such_command not found", "unknown command");
    }
    // The overlay read the core's status through a real command.
    await waitFor(overlay, () => document.querySelector('[data-testid="caption-overlay"]')?.dataset.phase !== undefined, null, "the status read");
  });

  await check("the page sets the main window's title and the core reports it back", async () => {
    // The frame titles the window by its interface language (Chinese at a first start) once the
    // settings have loaded; only after that does the test's title stay.
    await waitFor(main, async () => (await window.__ovPlatform.invoke("plugin:window.title")) === "欧维纳同传", null, "the frame's title");
    await main.evaluate(() => window.__ovPlatform.currentWindow().setTitle("Orvenna — e2e"));
    expectEqual(await main.evaluate(() => window.__ovPlatform.invoke("plugin:window.title")), "Orvenna — e2e", "title");
    await main.evaluate(() => window.__ovPlatform.currentWindow().setTitle("Orvenna"));
  });

  await check("events from the core reach both pages, in order", async () => {
    for (const page of [main, overlay]) {
      await page.evaluate(async () => {
        window.__got = [];
        await window.__ovPlatform.listen("e2e-order", (e) => window.__got.push(e.payload));
      });
    }
    for (let i = 0; i < 20; i++) await coreEmit("e2e-order", { n: i });
    const expected = Array.from({ length: 20 }, (_, n) => ({ n }));
    for (const page of [main, overlay]) {
      await waitFor(page, () => window.__got.length >= 20, null, "20 events");
      expectEqual(await page.evaluate(() => window.__got), expected, "events");
    }
    for (const page of [main, overlay]) {
      await page.evaluate(async () => {
        window.__probe = null;
        await window.__ovPlatform.listen("e2e-status-probe", (e) => (window.__probe = e.payload));
      });
    }
    await coreEmit("e2e-status-probe", { phase: "idle", revision: 99 });
    for (const page of [main, overlay]) {
      await waitFor(page, () => window.__probe?.revision === 99, null, "the probe event on the page");
    }
  });

  await check("the overlay reads the idle status through the core's command", async () => {
    const shown = await overlay.evaluate(() => window.__ovPlatform.invoke("bridge_status"));
    expectEqual(Object.keys(shown), ["phase", "message", "lastError", "revision", "generation", "roomMicrophone"], "status keys");
    await waitFor(overlay, () => document.querySelector('[data-testid="caption-overlay"]')?.dataset.phase === "idle", null, "the idle phase on the page");
  });

  await check("prepare then cancel from the page: waiting, then idle, in both windows", async () => {
    for (const page of [main, overlay]) {
      await page.evaluate(async () => {
        window.__phases = [];
        await window.__ovPlatform.listen("bridge-status-changed", (e) => window.__phases.push(e.payload.phase));
      });
    }
    const prepared = await main.evaluate(() => window.__ovPlatform.invoke("bridge_prepare"));
    expectEqual([prepared.phase, prepared.message], ["waiting", "Waiting for meeting audio."], "prepare");
    const cancelled = await main.evaluate((generation) => window.__ovPlatform.invoke("bridge_cancel_wait", { generation }), prepared.generation);
    expectEqual([cancelled.phase, cancelled.revision], ["idle", prepared.revision + 1], "cancel");
    for (const page of [main, overlay]) {
      await waitFor(page, () => window.__phases.length >= 2, null, "two status events");
      expectEqual(await page.evaluate(() => window.__phases), ["waiting", "idle"], "phases");
    }
    await waitFor(overlay, () => document.querySelector('[data-testid="caption-overlay"]')?.dataset.phase === "idle", null, "the idle status on the page");
  });

  await check("an error in the page reaches the core's log", async () => {
    await main.evaluate(() => setTimeout(() => { throw new Error("e2e page failure"); }));
    const expected = "[ERROR][ui] source=window.error reason=Error: e2e page failure\\n";
    const until = Date.now() + STEP_TIMEOUT;
    while (!log().includes(expected)) {
      if (Date.now() > until) throw new Error(`no UI error line in the log`);
      await new Promise((r) => setTimeout(r, 50));
    }
  });

  await check("the virtual microphone: installed from the page, listed, then uninstalled", async () => {
    const call = (cmd) => main.evaluate((c) => window.__ovPlatform.invoke(c), cmd);
    const status = async () => (await call("list_audio_devices_with_bridge_driver_status")).bridgeDriverStatus;
    const until = async (what, predicate) => {
      const end = Date.now() + STEP_TIMEOUT;
      while (!(await predicate())) {
        if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
        await new Promise((r) => setTimeout(r, 50));
      }
    };
    const before = await status();
    expectEqual([before.driverBundlePresent, before.installerAvailable], [false, true], "bundle, installer before");
    expectEqual(await call("open_bridge_audio_driver_installer"), null, "installer");
    // The installer's restart of the audio server reloads the plug-in folder on the program's side.
    await until("the plug-in loaded", () => /plug-in bundle \S+OrvennaMicrophone\.driver loaded/.test(log()));
    const installed = await status();
    expectEqual([installed.micPresent, installed.driverBundlePresent], [true, true], "microphone, bundle installed");
    expectEqual(await call("uninstall_bridge_audio_driver"), null, "uninstall");
    await until("the device gone", async () => !(await status()).micPresent);
    expectEqual((await status()).driverBundlePresent, false, "bundle after");
  });

  await check("emit from one page reaches the other and itself; emitTo only its target", async () => {
    for (const page of [main, overlay]) {
      await page.evaluate(async () => {
        window.__strip = [];
        await window.__ovPlatform.listen("caption-strip-changed", (e) => window.__strip.push(e.payload));
      });
    }
    await overlay.evaluate(() => window.__ovPlatform.emit("caption-strip-changed", { source: "overlay" }));
    await overlay.evaluate(() => window.__ovPlatform.emitTo("main", "caption-strip-changed", { source: "to-main" }));
    await waitFor(main, () => window.__strip.length >= 2, null, "two events in main");
    expectEqual(await main.evaluate(() => window.__strip), [{ source: "overlay" }, { source: "to-main" }], "main");
    expectEqual(await overlay.evaluate(() => window.__strip), [{ source: "overlay" }], "overlay");
  });

  await check("operations the windows are not granted are refused", async () => {
    for (const cmd of ["plugin:window.close", "plugin:window.set_always_on_top", "plugin:updater.check"]) {
      const error = await overlay.evaluate(
        (c) => window.__ovPlatform.invoke(c, {}).then(() => "resolved", (e) => e),
        cmd,
      );
      if (typeof error !== "string" || !error.includes("not allowed")) throw new Error(`${cmd}: ${JSON.stringify(error)}`);
    }
  });

  await check("requests without the token, with another window's token, or from a foreign origin or host, are refused", async () => {
    expectEqual((await request(`${origin}/?label=main`)).status, 403, "page without token");
    expectEqual((await request(`${origin}/?label=main&token=${"0".repeat(64)}`)).status, 403, "page with a wrong token");
    expectEqual((await request(`${origin}/?label=main&token=${token}`)).status, 200, "page with the token");
    const upgrade = {
      Connection: "Upgrade",
      Upgrade: "websocket",
      "Sec-WebSocket-Version": "13",
      "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==",
    };
    expectEqual((await request(`${origin}/ipc?label=main`, { headers: upgrade })).status, 403, "socket without token");
    expectEqual(
      (await request(`${origin}/ipc?label=main&token=${token}`, { headers: { ...upgrade, Origin: "http://evil.example" } })).status,
      403,
      "socket from a foreign origin",
    );
    expectEqual((await request(`${origin}/test/emit`, { method: "POST", body: "{}" })).status, 403, "test hook without token");
    const overlayToken = new URL(windows.overlay).searchParams.get("token");
    if (!overlayToken || overlayToken === token) throw new Error("the windows share a token");
    expectEqual(
      (await request(`${origin}/ipc?label=main&token=${overlayToken}`, { headers: upgrade })).status,
      403,
      "the overlay's token for the main window's socket",
    );
    expectEqual(
      (await request(`${origin}/?label=main&token=${token}`, { headers: { Host: `rebound.example:${new URL(origin).port}` } })).status,
      403,
      "a page asked for under another host name",
    );
  });

  await check("assets: scoped files with ranges and types; anything outside refused", async () => {
    // The recordings' scope is the private audio cache under the user's runtime folder.
    mkdirSync(join(dirs.run, "orvenna"), { recursive: true });
    const inside = join(dirs.run, "orvenna", "clip.wav");
    const outside = join(dirs.run, "outside.wav");
    writeFileSync(inside, "RIFF0123456789");
    writeFileSync(outside, "not for the page");
    const got = await main.evaluate(
      async ([a, b]) => {
        const p = window.__ovPlatform;
        const whole = await fetch(p.fileUrl(a));
        const part = await fetch(p.fileUrl(a), { headers: { Range: "bytes=4-7" } });
        const out = await fetch(p.fileUrl(b));
        const sneaky = await fetch(p.fileUrl(`${a}/../../outside.wav`));
        return [
          whole.status, whole.headers.get("content-type"), await whole.text(),
          part.status, part.headers.get("content-range"), await part.text(),
          out.status, sneaky.status,
        ];
      },
      [inside, outside],
    );
    expectEqual(got, [200, "audio/wav", "RIFF0123456789", 206, "bytes 4-7/14", "0123", 403, 403], "asset replies");
  });

  await check("a recording in the audio cache plays in the page", async () => {
    const rate = 8000;
    const samples = rate / 2;
    const wav = Buffer.alloc(44 + samples * 2);
    wav.write("RIFF", 0);
    wav.writeUInt32LE(36 + samples * 2, 4);
    wav.write("WAVEfmt ", 8);
    wav.writeUInt32LE(16, 16);
    wav.writeUInt16LE(1, 20);
    wav.writeUInt16LE(1, 22);
    wav.writeUInt32LE(rate, 24);
    wav.writeUInt32LE(rate * 2, 28);
    wav.writeUInt16LE(2, 32);
    wav.writeUInt16LE(16, 34);
    wav.write("data", 36);
    wav.writeUInt32LE(samples * 2, 40);
    const file = join(dirs.run, "orvenna", "half-second.wav");
    writeFileSync(file, wav);
    const duration = await main.evaluate(
      (path) =>
        new Promise((done, fail) => {
          const audio = new Audio(window.__ovPlatform.fileUrl(path));
          audio.addEventListener("loadedmetadata", () => done(audio.duration));
          audio.addEventListener("error", () => fail(new Error(`audio error ${audio.error?.code}`)));
        }),
      file,
    );
    if (Math.abs(duration - 0.5) > 0.01) throw new Error(`duration ${duration}`);
  });

  await check("the Test button of an engine runs the self-test against a local peer and plays its recording", async () => {
    await main.getByRole("tab").nth(1).click();
    await main.locator(".settings-nav-item").nth(2).click(); // the Translation section
    const option = main.locator(".engine-option", { has: main.locator('[data-engine-test="realtime-openai"]') });
    await option.locator('[data-engine-test="realtime-openai"]').click();
    const result = option.locator("p.status-ok, p.status-err");
    await result.waitFor({ timeout: STEP_TIMEOUT });
    const text = await result.textContent();
    // The page shows the success text (in either interface language) and the core's message once it played.
    if (!/connected in \d+ ms \u00b7 first audio \d+ ms after the phrase started \u00b7 "Hello from the fake peer"$/.test(text ?? "")) {
      throw new Error(`result ${JSON.stringify(text)}`);
    }
    expectEqual(await result.getAttribute("class"), "status-ok", "result class");
    expectEqual(fakeOpenAi.seen.length, 1, "connections to the fake peer");
    expectEqual(fakeOpenAi.seen[0].url, "/v1/realtime/translations?model=gpt-realtime-translate", "upgrade target");
    expectEqual(JSON.parse(fakeOpenAi.seen[0].messages[2]), { type: "session.close" }, "last message");
    // The recording the page played, through the asset scope: the half second the peer sent.
    const wavPath = join(dirs.cache, "app.orvenna.desktop", "engine-test", "s2s-test-openai.wav");
    const duration = await main.evaluate(
      (path) =>
        new Promise((done, fail) => {
          const audio = new Audio(window.__ovPlatform.fileUrl(path));
          audio.addEventListener("loadedmetadata", () => done(audio.duration));
          audio.addEventListener("error", () => fail(new Error(`audio error ${audio.error?.code}`)));
        }),
      wavPath,
    );
    if (Math.abs(duration - 0.5) > 0.01) throw new Error(`duration ${duration}`);
    await main.getByRole("tab").nth(0).click();
  });

  await check("the page's policy blocks other origins and was not violated by the page itself", async () => {
    const blocked = await main.evaluate(() =>
      fetch("http://127.0.0.1:9/").then(() => "fetched", () => "blocked"),
    );
    expectEqual(blocked, "blocked", "fetch to another origin");
    const own = policyViolations.filter((v) => !v.includes("127.0.0.1:9"));
    expectEqual(own, [], "policy violations while booting");
  });

  const testWindows = async () => JSON.parse((await request(`${origin}/test/windows?token=${token}`)).body);
  await overlayChecks({ main, overlay, coreEmit, testWindows, readSettings, check, expectEqual });

  await meetingChecks({ context, program, check, expectEqual });
  await interpretChecks({ context, program, buildDir, check, expectEqual, artifacts: process.env.OV_E2E_ARTIFACTS });
  await settingsChecks({ context, program, check, expectEqual });

  await check("invokes fail with the connection's end once the program is gone", async () => {
    child.kill("SIGTERM");
    await new Promise((r) => child.once("exit", r));
    const error = await main.evaluate(() => window.__ovPlatform.invoke("plugin:app.version").then(() => "resolved", (e) => e));
    expectEqual(error, "IPC connection closed", "after exit");
  });
  /** One more run of the program on the same folders and keyring, its main window opened in Chromium. */
  async function withProgram(body) {
    const run = startProgram();
    const addresses = await run.urls;
    const page = await context.newPage();
    try {
      await page.goto(`${addresses.main}&e2e=1`);
      await loadedMain(page);
      await body(page, run);
    } finally {
      await page.close();
      if (run.child.exitCode === null && run.child.signalCode === null) {
        run.child.kill("SIGTERM");
        await new Promise((r) => run.child.once("exit", r));
      }
    }
  }
  const secretOf = (page, field) => page.evaluate((f) => window.__ovPlatform.invoke("secret_get", { field: f }), field);

  await check("a key left in settings.json moves to the keyring, stays out of the file and the log, and is back after a restart", async () => {
    const old = readSettings();
    old.settings.openaiApiKey = MOVED_KEY;
    writeFileSync(settingsFile, JSON.stringify(old));
    await withProgram(async (page, run) => {
      expectEqual(readSettings().settings.openaiApiKey, "", "the file once the keyring took the key");
      expectEqual(await secretOf(page, "openaiApiKey"), MOVED_KEY, "the keyring");
      await chooseLanguage(page, "zh-CN");
      expectEqual(readSettings().settings.openaiApiKey, "", "the file after a save");
      if (run.log().includes(MOVED_KEY)) throw new Error("the key reached the program's output");
    });
    await withProgram(async (page, run) => {
      expectEqual(await secretOf(page, "openaiApiKey"), MOVED_KEY, "the keyring after a restart");
      expectEqual(readSettings().settings.openaiApiKey, "", "the file after a restart");
      if (run.log().includes(MOVED_KEY)) throw new Error("the key reached the program's output");
    });
  });

  await check("a settings file that does not parse is kept aside and the page starts from the defaults", async () => {
    writeFileSync(settingsFile, "{not json", { mode: 0o600 });
    await withProgram(async (page) => {
      const stored = readSettings();
      expectEqual([stored.settings.uiLocale, stored.settings.openaiApiKey], ["zh-CN", ""], "the fresh record");
      const kept = readdirSync(settingsDir).filter((name) => name.startsWith("settings.json.corrupt-"));
      expectEqual(kept.length, 1, "kept copies");
      expectEqual(readFileSync(join(settingsDir, kept[0]), "utf8"), "{not json", "the kept copy");
      expectEqual(statSync(join(settingsDir, kept[0])).mode & 0o777, 0o600, "its mode");
      // Keys still in the keyring come back with the defaults.
      expectEqual(await secretOf(page, "openaiApiKey"), MOVED_KEY, "the keyring");
    });
  });
} catch (err) {
  failed = true;
  console.log(`FAIL setting up: ${err instanceof Error ? err.message : String(err)}`);
} finally {
  await context?.close().catch(() => {});
  if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
  keyring.stop();
  fakeOpenAi.close();
  rmSync(work, { recursive: true, force: true });
}

const bad = results.filter(([, err]) => err);
console.log(`e2e: ${results.length - bad.length} passed, ${bad.length} failed`);
if (failed || bad.length) {
  console.log("--- program output ---\n" + log());
  process.exit(1);
}
