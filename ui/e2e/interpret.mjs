// The whole interpreter end to end: the real program in Chromium on a simulated meeting world, its
// speech services replaced by the local fakes of tests/support (ov_fake_services, TLS under the test
// CA). The user's sentence goes to the realtime engine's fake, whose translated signal must reach the
// meeting application through the virtual microphone; the meeting's own speech is captioned.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { startKeyring } from "./keyring.mjs";

const STEP_TIMEOUT = 15_000;

/** The fakes' signal, as tests/support/fake_services_main.cpp speaks it. */
export const SIGNAL = { tones: [523.25, 783.99, 1174.66], seconds: 0.2 };

/** Starts ov_fake_services and resolves with its addresses: { "openai-realtime", soniox, ca, stop }. */
export function startFakeServices(buildDir) {
  const child = spawn(join(buildDir, "tests", "support", "ov_fake_services"), [], { stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((resolveFakes, reject) => {
    const found = {};
    const lines = createInterface({ input: child.stdout });
    lines.on("line", (line) => {
      if (line === "ready") {
        resolveFakes({
          ...found,
          stop: () => {
            child.stdin.end();
            return new Promise((r) => (child.exitCode !== null ? r() : child.once("exit", r)));
          },
        });
        return;
      }
      const space = line.indexOf(" ");
      if (space > 0) found[line.slice(0, space)] = line.slice(space + 1);
    });
    child.on("error", reject);
    child.on("exit", (code) => reject(new Error(`ov_fake_services exited with ${code} before it was ready`)));
  });
}

/**
 * The meeting world: the user's microphone says `micWav` once from its first opening, the meeting
 * application plays `meetingWav` into the built-in speakers and records from the virtual microphone,
 * whose output (what the meeting hears) is kept in `record`.
 */
export function meetingWorld({ micWav, meetingWav, record }) {
  const device = (name, uid, transport, direction, channels, extra = {}) => ({
    name,
    uid,
    transport,
    sampleRate: 48000,
    streams: [{ direction, terminal: direction === "input" ? "micr" : "spkr", channels }],
    ...extra,
  });
  return {
    description: "A meeting interpreted end to end: the user speaks, the meeting speaks, the meeting records the virtual microphone.",
    microphone: { status: "authorized" },
    devices: [
      device("Built-in Microphone", "BuiltInMicrophoneDevice", "bltn", "input", 1, {
        dataSource: { input: "imic" },
        source: { wav: micWav },
      }),
      device("Built-in Speakers", "BuiltInSpeakerDevice", "bltn", "output", 2, { dataSource: { output: "ispk" } }),
      {
        name: "USB Headset",
        uid: "USBHeadset_UID",
        transport: "usb ",
        sampleRate: 48000,
        streams: [
          { direction: "input", terminal: 1026, channels: 1 },
          { direction: "output", terminal: 1026, channels: 2 },
        ],
      },
    ],
    plugins: [
      {
        bundle: "OrvennaMicrophone.driver",
        ifMissing: {
          name: "Orvenna Microphone",
          uid: "OrvennaMicrophone_UID",
          transport: "virt",
          sampleRate: 48000,
          loopback: true,
          record,
          streams: [
            { direction: "input", terminal: "micr", channels: 2 },
            { direction: "output", terminal: "spkr", channels: 2 },
          ],
        },
      },
    ],
    defaults: { input: "BuiltInMicrophoneDevice", output: "BuiltInSpeakerDevice" },
    applications: [
      {
        bundleId: "com.tencent.meeting",
        name: "Tencent Meeting",
        pid: 4100,
        bundlePath: "/Applications/TencentMeeting.app",
        processes: [
          {
            pid: 4101,
            parent: 4100,
            executable: "/Applications/TencentMeeting.app/Contents/MacOS/TencentMeeting",
            outputs: ["BuiltInSpeakerDevice"],
            inputs: ["OrvennaMicrophone_UID"],
            source: { wav: meetingWav },
          },
        ],
      },
    ],
  };
}

/** The settings a user leaves after choosing the engines: realtime translation, Soniox captions. */
export function interpreterSettings() {
  return {
    uiLocale: "en",
    myLanguage: "en",
    theirLanguage: "zh",
    engine: "realtime-openai",
    openaiApiKey: "sk-local-fake",
    incomingMode: "captions-only",
    captionEngine: "soniox",
    sonioxApiKey: "soniox-local-fake",
  };
}

/**
 * Prepares a home for the program: folders, the settings record (its keys written into the file, as
 * an older version left them: the program moves them into the keyring at `keyring`), the world
 * file; returns the folders and the program's environment.
 */
export function prepareHome(work, { fakes, world, settings, keyring }) {
  const dirs = {};
  for (const name of ["tmp", "run", "data", "cache", "state", "config", "home"]) {
    dirs[name] = join(work, name);
    mkdirSync(dirs[name], { recursive: true });
  }
  const store = join(dirs.data, "app.orvenna.desktop");
  mkdirSync(store, { recursive: true });
  writeFileSync(join(store, "settings.json"), JSON.stringify({ settings, "setup-guide-v1": "deferred" }), { mode: 0o600 });
  const scenario = join(work, "world.json");
  writeFileSync(scenario, JSON.stringify(world, null, 2));
  const env = {
    ...process.env,
    HOME: dirs.home,
    TMPDIR: dirs.tmp,
    XDG_RUNTIME_DIR: dirs.run,
    XDG_DATA_HOME: dirs.data,
    XDG_CACHE_HOME: dirs.cache,
    XDG_STATE_HOME: dirs.state,
    XDG_CONFIG_HOME: dirs.config,
    OV_OPENAI_REALTIME_BASE: fakes["openai-realtime"],
    OV_OPENAI_API_BASE: fakes["openai-http"],
    OV_SONIOX_BASE: fakes.soniox,
    SSL_CERT_FILE: fakes.ca,
    OV_BROWSER_TEST_HOOKS: "1",
  };
  if (keyring) env.DBUS_SESSION_BUS_ADDRESS = keyring;
  else delete env.DBUS_SESSION_BUS_ADDRESS;
  return { dirs, scenario, env };
}

/** Samples of the first channel of a WAV file (16-bit integer or 32-bit float) and its rate. */
export function readWav(file) {
  const b = readFileSync(file);
  if (b.toString("ascii", 0, 4) !== "RIFF" || b.toString("ascii", 8, 12) !== "WAVE") throw new Error(`${file}: not a WAV file`);
  let at = 12;
  let fmt = null;
  while (at + 8 <= b.length) {
    const id = b.toString("ascii", at, at + 4);
    const size = b.readUInt32LE(at + 4);
    const body = at + 8;
    if (id === "fmt ") {
      let tag = b.readUInt16LE(body);
      if (tag === 0xfffe) tag = b.readUInt16LE(body + 24);
      fmt = { tag, channels: b.readUInt16LE(body + 2), rate: b.readUInt32LE(body + 4), bits: b.readUInt16LE(body + 14) };
    } else if (id === "data" && fmt) {
      const step = (fmt.bits / 8) * fmt.channels;
      const frames = Math.floor(Math.min(size, b.length - body) / step);
      const out = new Float32Array(frames);
      for (let i = 0; i < frames; i++) {
        const p = body + i * step;
        out[i] = fmt.tag === 3 ? b.readFloatLE(p) : b.readInt16LE(p) / 32768;
      }
      return { rate: fmt.rate, samples: out };
    }
    at = body + size + (size % 2);
  }
  throw new Error(`${file}: no audio data`);
}

/** The signal at `rate`, as the fakes generate it (ramps included). */
function signalAt(rate) {
  const perTone = Math.round(SIGNAL.seconds * rate);
  const ramp = Math.floor(rate / 100);
  const out = new Float32Array(perTone * SIGNAL.tones.length);
  SIGNAL.tones.forEach((f, k) => {
    for (let i = 0; i < perTone; i++) {
      let gain = 0.5;
      if (i < ramp) gain *= i / ramp;
      if (perTone - i < ramp) gain *= (perTone - i) / ramp;
      out[k * perTone + i] = gain * Math.sin((2 * Math.PI * f * i) / rate);
    }
  });
  return out;
}

/**
 * Finds the signal in a recording by normalised cross-correlation, on both brought down to 8 kHz
 * (the tones sit far below 4 kHz): the best match's score (1 is the signal itself) and where it
 * starts, in seconds from the recording's start.
 */
export function findSignal({ rate, samples }) {
  const factor = Math.max(1, Math.round(rate / 8000));
  const low = new Float32Array(Math.floor(samples.length / factor));
  for (let i = 0; i < low.length; i++) {
    let sum = 0;
    for (let j = 0; j < factor; j++) sum += samples[i * factor + j];
    low[i] = sum / factor;
  }
  const ref = signalAt(rate / factor);
  let refEnergy = 0;
  for (const v of ref) refEnergy += v * v;
  let best = { score: 0, at: -1 };
  if (low.length < ref.length) return best;
  let windowEnergy = 0;
  for (let i = 0; i < ref.length; i++) windowEnergy += low[i] * low[i];
  for (let lag = 0; lag + ref.length <= low.length; lag++) {
    if (lag > 0) windowEnergy += low[lag + ref.length - 1] ** 2 - low[lag - 1] ** 2;
    if (windowEnergy <= 1e-9) continue;
    let dot = 0;
    for (let i = 0; i < ref.length; i++) dot += ref[i] * low[lag + i];
    const score = dot / Math.sqrt(refEnergy * windowEnergy);
    if (score > best.score) best = { score, at: lag };
  }
  return { score: best.score, seconds: best.at < 0 ? null : (best.at * factor) / rate };
}

async function until(what, predicate, timeout = STEP_TIMEOUT) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/**
 * One run of the program on the meeting world with the fakes, both windows open in Chromium on the
 * Meeting tab; `close` ends everything it started.
 */
async function openInterpreter({ context, program, buildDir, settings = interpreterSettings() }) {
  const fakes = await startFakeServices(buildDir);
  const work = mkdtempSync(join(tmpdir(), "ov-e2e-interpret-"));
  const keyring = await startKeyring(work);
  const record = join(work, "meeting-heard.wav");
  const speech = resolve(buildDir, "scenarios", "meeting-speech.wav");
  const { dirs, scenario, env } = prepareHome(work, {
    fakes,
    world: meetingWorld({ micWav: speech, meetingWav: speech, record }),
    settings,
    keyring: keyring.address,
  });
  const child = spawn(program, ["--browser", "--port", "0", "--scenario", scenario], { env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (c) => (output += c));
  child.stderr.on("data", (c) => (output += c));
  const pages = [];
  const run = {
    dirs,
    record,
    log: () => output,
    async close() {
      for (const p of pages) await p.close().catch(() => {});
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        await new Promise((r) => child.once("exit", r));
      }
      await fakes.stop();
      keyring.stop();
      rmSync(work, { recursive: true, force: true });
    },
  };
  try {
    const urls = await until("the windows' addresses", () => {
      const found = Object.fromEntries([...output.matchAll(/^window (\w+): (http:\/\/127\.0\.0\.1:\d+\/\S+)$/gm)].map((m) => [m[1], m[2]]));
      return found.main && found.overlay && found;
    });
    const main = await context.newPage();
    const overlay = await context.newPage();
    pages.push(main, overlay);
    await main.setViewportSize({ width: 1100, height: 900 });
    await overlay.setViewportSize({ width: 720, height: 260 });
    await overlay.goto(`${urls.overlay}&e2e=1`);
    await main.goto(`${urls.main}&e2e=1`);
    await main.waitForSelector("#tab-live", { timeout: STEP_TIMEOUT });
    await main.click("#tab-live");
    const origin = new URL(urls.main).origin;
    const token = new URL(urls.main).searchParams.get("token");
    const button = main.locator('[data-testid="connection-button"]');
    Object.assign(run, {
      main,
      overlay,
      button,
      text: (id) => main.locator(`[data-testid="${id}"]`).innerText(),
      world: (change) =>
        fetch(`${origin}/test/world?token=${token}`, {
          method: "POST",
          headers: { "content-type": "application/json" },
          body: JSON.stringify(change),
        }).then(async (r) => [r.status, await r.text()]),
      rows: () => main.locator("[data-caption-id]").allInnerTexts(),
    });
    await until("the meeting application chosen and a ready start", async () =>
      (await run.text("source-picker")).includes("Tencent Meeting") && (await button.innerText()) === "Start translation" && (await button.isEnabled()),
    );
    return run;
  } catch (e) {
    await run.close();
    throw new Error(`${e instanceof Error ? e.message : e}\n--- program output (end) ---\n${output.split("\n").slice(-40).join("\n")}`);
  }
}

/** Stops from the page and checks that the audio world holds nothing the program opened. */
async function stopAndAudit(run) {
  await run.button.click();
  await until("the idle page", async () => (await run.button.innerText()) === "Start translation");
  await until("the stop's end", () => /bridge_stop .*succeeded/.test(run.log()));
  // The meeting application's own playing is the world's, not the program's.
  const [status, audit] = await run.world({ audit: true });
  const open = audit.split("\n").slice(1).map((l) => l.trim()).filter((l) => !/^process \d+ playing still open$/.test(l));
  if (status !== 204 && (!audit.startsWith("open:") || open.length > 0)) throw new Error(`the audio world after the stop: ${status} ${audit}`);
}

/** Runs `body` on an open interpreter, adding the program's last lines to a failure. */
async function withInterpreter(options, body) {
  const run = await openInterpreter(options);
  try {
    await body(run);
  } catch (e) {
    throw new Error(`${e instanceof Error ? e.message : e}\n--- program output (end) ---\n${run.log().split("\n").slice(-40).join("\n")}`);
  } finally {
    await run.close();
  }
}

export async function interpretChecks({ context, program, buildDir, check, expectEqual, artifacts }) {
  const only = process.env.OV_E2E_INTERPRET;
  const scenario = (name, body) => (only && !name.includes(only) ? Promise.resolve() : check(name, body));

  await scenario("interpret: a realtime engine's translated voice reaches the meeting; captions in both windows; stop releases everything", () =>
    withInterpreter({ context, program, buildDir }, async (run) => {
      const { main, overlay, button } = run;
      await button.click();
      await until("the running bridge", async () => /bridge_start .*succeeded/.test(run.log()) && (await button.innerText()) === "Stop");
      await main.click('[data-testid="mic-switch"] button[data-mode="translate"]');
      // The user's row: the fake's transcript of the sentence and its fixed translation.
      await until("the user's caption row", async () => (await run.rows()).some((t) => t.startsWith("You") && t.includes("大家早上好")));
      // The meeting's row, from the captions service hearing the meeting application.
      await until("the meeting's caption row", async () => (await run.rows()).some((t) => t.startsWith("Them") && t.includes("Good morning")));
      // The signal lasts 0.6 s; give it time to play through the virtual microphone.
      await new Promise((r) => setTimeout(r, 1500));
      const page = await main.locator("body").innerText();
      if (page.includes("could not be saved")) throw new Error(`a settings save failed: ${page.slice(0, 400)}`);
      if (artifacts) {
        mkdirSync(artifacts, { recursive: true });
        await main.screenshot({ path: join(artifacts, "main-running.png"), fullPage: true });
        await overlay.screenshot({ path: join(artifacts, "overlay-running.png") });
      }
      await main.click('[data-testid="mic-switch"] button[data-mode="mute"]');
      await stopAndAudit(run);
      // The one start attempt closed its wait once, after the bridge had started.
      const count = (re) => run.log().split("\n").filter((l) => re.test(l)).length;
      expectEqual([count(/bridge_prepare started/), count(/bridge_cancel_wait started/)], [1, 1], "prepare and cancel-wait");
      if (artifacts) await main.screenshot({ path: join(artifacts, "main-stopped.png"), fullPage: true });
      expectEqual(await run.world({ saveRecordings: true }), [204, ""], "the recordings saved");
      if (!existsSync(run.record)) throw new Error("the meeting's recording was not written");
      const found = findSignal(readWav(run.record));
      if (artifacts) writeFileSync(join(artifacts, "meeting-heard.wav"), readFileSync(run.record));
      console.log(`     the meeting heard the translated signal at ${found.seconds?.toFixed(3)} s (score ${found.score.toFixed(3)})`);
      if (!(found.score > 0.8)) throw new Error(`the meeting did not hear the translated signal (best score ${found.score.toFixed(3)})`);
    }),
  );

  await scenario("interpret: captions only: the meeting's rows from the captions service, exported as text and SRT into Downloads; the meeting hears nothing", () =>
    withInterpreter({ context, program, buildDir }, async (run) => {
      const { main, button } = run;
      await button.click();
      await until("the running bridge", async () => (await button.innerText()) === "Stop");
      await until("the meeting's caption row", async () => (await run.rows()).some((t) => t.startsWith("Them") && t.includes("大家早上好")));
      await main.click('button:has-text("Export")');
      const panel = (role) => main.locator(`.export-panel [role="${role}"]`).innerText();
      const saved = async (what) => {
        const said = await until(what, async () => (await panel("status")) || (await panel("alert")));
        if (await panel("alert")) throw new Error(`${what}: ${said}`);
      };
      await main.click('button:has-text("Download TXT")');
      await saved("the text export");
      await main.click('button:has-text("Download SRT")');
      await saved("the subtitles export");
      const downloads = join(run.dirs.home, "Downloads");
      const files = await until("two exports in Downloads", () => existsSync(downloads) && readdirSync(downloads).length >= 2 && readdirSync(downloads).sort());
      const txt = files.find((f) => /^orvenna-transcript-\d{4}-\d\d-\d\d-\d{6}\.txt$/.test(f));
      const srt = files.find((f) => /^orvenna-transcript-\d{4}-\d\d-\d\d-\d{6}\.srt$/.test(f));
      if (!txt || !srt) throw new Error(`exports: ${files.join(", ")}`);
      const transcript = readFileSync(join(downloads, txt), "utf8");
      if (!/^\[\d\d:\d\d:\d\d\] Them\nGood morning, everyone\./.test(transcript)) throw new Error(`transcript: ${JSON.stringify(transcript)}`);
      const subtitles = readFileSync(join(downloads, srt), "utf8");
      if (!/^1\n\d\d:\d\d:\d\d,\d{3} --> \d\d:\d\d:\d\d,\d{3}\n/.test(subtitles) || !subtitles.includes("Good morning, everyone."))
        throw new Error(`subtitles: ${JSON.stringify(subtitles)}`);
      await stopAndAudit(run);
      expectEqual(await run.world({ saveRecordings: true }), [204, ""], "the recordings saved");
      const found = findSignal(readWav(run.record));
      if (found.score > 0.5) throw new Error(`the meeting heard a translation while the microphone was muted (score ${found.score.toFixed(3)})`);
    }),
  );
}
