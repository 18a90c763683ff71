// End-to-end checks of the Meeting page against the real program on the simulated audio world.
// Each scenario runs its own program with a world from ./scenarios and a fresh home folder.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const STEP_TIMEOUT = 10_000;

export function startProgram(program, scenario) {
  const work = mkdtempSync(join(tmpdir(), "ov-e2e-meeting-"));
  const dirs = {};
  for (const name of ["tmp", "run", "data", "cache", "state", "config", "home"]) {
    dirs[name] = join(work, name);
    mkdirSync(dirs[name], { recursive: true });
  }
  // Without a scenario the program runs on its own default world.
  const scenarioArgs = scenario ? ["--scenario", join(here, "scenarios", scenario)] : [];
  const child = spawn(program, ["--browser", "--port", "0", ...scenarioArgs], {
    env: {
      ...process.env,
      HOME: dirs.home,
      TMPDIR: dirs.tmp,
      XDG_RUNTIME_DIR: dirs.run,
      XDG_DATA_HOME: dirs.data,
      XDG_CACHE_HOME: dirs.cache,
      XDG_STATE_HOME: dirs.state,
      XDG_CONFIG_HOME: dirs.config,
      OV_BROWSER_TEST_HOOKS: "1",
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stderr.on("data", (chunk) => (output += chunk));
  const urls = new Promise((resolveUrls, reject) => {
    const found = {};
    child.stdout.on("data", (chunk) => {
      output += chunk;
      for (const m of String(chunk).matchAll(/^window (\w+): (http:\/\/127\.0\.0\.1:\d+\/\S+)$/gm)) found[m[1]] = m[2];
      if (found.main && found.overlay) resolveUrls(found);
    });
    child.on("exit", (code) => reject(new Error(`orvenna exited with ${code}:\n${output}`)));
    setTimeout(() => reject(new Error(`orvenna printed no window addresses:\n${output}`)), STEP_TIMEOUT);
  });
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill("SIGTERM");
      await new Promise((r) => child.once("exit", r));
    }
    rmSync(work, { recursive: true, force: true });
  };
  return { child, urls, dirs, log: () => output, stop };
}

export function post(url, body) {
  return new Promise((resolveReply, reject) => {
    const req = http.request(url, { method: "POST", headers: { "content-type": "application/json" } }, (res) => {
      let text = "";
      res.on("data", (c) => (text += c));
      res.on("end", () => resolveReply({ status: res.statusCode, body: text }));
    });
    req.on("error", reject);
    req.write(JSON.stringify(body));
    req.end();
  });
}

async function until(what, predicate) {
  const deadline = Date.now() + STEP_TIMEOUT;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** Opens both windows of a program on `scenario` with the page in English on the Meeting tab. */
async function openMeeting(context, program, scenario) {
  const run = startProgram(program, scenario);
  const urls = await run.urls;
  const origin = new URL(urls.main).origin;
  const token = new URL(urls.main).searchParams.get("token");
  const main = await context.newPage();
  const overlay = await context.newPage();
  await overlay.goto(`${urls.overlay}&e2e=1`);
  await main.goto(`${urls.main}&e2e=1`);
  // A first start opens the set-up guide; the language select is under General.
  const general = main.getByRole("navigation").getByRole("button", { name: /^(General|通用)$/ });
  await general.waitFor({ timeout: STEP_TIMEOUT });
  await general.click();
  await main.waitForSelector("#ui-language", { timeout: STEP_TIMEOUT });
  await main.selectOption("#ui-language", "en");
  await main.click("#tab-live");
  await main.waitForSelector('[data-testid="meeting-page"]', { timeout: STEP_TIMEOUT });
  const text = (id) => main.locator(`[data-testid="${id}"]`).innerText();
  const coreEmit = async (event, payload) => {
    const reply = await post(`${origin}/test/emit?token=${token}`, { event, payload });
    if (reply.status !== 204) throw new Error(`test emit refused: ${reply.status} ${reply.body}`);
  };
  const world = async (change) => {
    const reply = await post(`${origin}/test/world?token=${token}`, change);
    if (reply.status !== 204) throw new Error(`world change refused: ${reply.status} ${reply.body}`);
  };
  const count = (pattern) => run.log().split("\n").filter((line) => pattern.test(line)).length;
  const close = async () => {
    await main.close().catch(() => {});
    await overlay.close().catch(() => {});
    await run.stop();
  };
  return { run, main, overlay, text, coreEmit, world, count, close };
}

const button = (m) => m.text("connection-button");

export async function meetingChecks({ context, program, check: checkAll, expectEqual }) {
  const only = process.env.OV_E2E_MEETING;
  const check = (name, body) => (only && !name.includes(only) ? Promise.resolve() : checkAll(name, body));
  await check("meeting: the meeting application is chosen by itself and an attempt always ends its wait", async () => {
    const m = await openMeeting(context, program, "meeting.json");
    try {
      await until("the automatic source", async () => (await m.text("source-picker")).includes("Tencent Meeting"));
      await until("a ready start button", async () =>
        (await button(m)) === "Start translation" && (await m.main.locator('[data-testid="connection-button"]').isEnabled()),
      );
      await m.main.click('[data-testid="connection-button"]');
      // Without a translation service the start fails; the attempt still closes its wait once.
      await until("the attempt's end", () => m.count(/bridge_cancel_wait.*succeeded|bridge_cancel_wait.*failed/) >= 1);
      await new Promise((r) => setTimeout(r, 500));
      expectEqual(
        [m.count(/bridge_prepare started/), m.count(/bridge_cancel_wait started/)],
        [1, 1],
        "prepare and cancel-wait per attempt",
      );
    } finally {
      await m.close();
    }
  });

  await check("meeting: a silent application arms the attempt, and it connects by itself once the application plays", async () => {
    const m = await openMeeting(context, program, "silent-meeting.json");
    try {
      await until("the start button", async () => (await button(m)) === "Start translation");
      await m.main.click('[data-testid="connection-button"]');
      await until("the waiting status", async () => (await m.text("status-line")).includes("Waiting for audio"));
      await until("the armed line", () => m.count(/meeting auto-start: armed; waiting for meeting audio/) === 1);
      expectEqual(await button(m), "Stop", "the button while waiting");
      expectEqual(m.count(/bridge_start started/), 0, "no start while silent");
      await m.world({ application: "com.tencent.meeting", outputs: ["BuiltInSpeakerDevice"] });
      await until("the connecting line", () => m.count(/meeting auto-start: audio ready; connecting/) === 1);
      await until("the attempt's end", () => m.count(/bridge_cancel_wait started/) === 1);
      expectEqual([m.count(/bridge_prepare started/), m.count(/bridge_start started/)], [1, 1], "one prepare, one start");
    } finally {
      await m.close();
    }
  });

  await check("meeting: without the virtual microphone the page sends the user to Audio settings", async () => {
    const m = await openMeeting(context, program, "no-virtual-microphone.json");
    try {
      await until("the audio settings button", async () => (await button(m)) === "Audio settings");
      const messages = await m.text("status-messages");
      if (!messages.includes("In Settings → Audio, install the virtual microphone, then retry."))
        throw new Error(`messages: ${messages}`);
      expectEqual(await m.text("status-line"), "Audio setup needed", "status line");
    } finally {
      await m.close();
    }
  });

  await check("meeting: the overlay's requests start and stop through the page and are answered", async () => {
    const m = await openMeeting(context, program, "silent-meeting.json");
    try {
      await until("the start button", async () => (await button(m)) === "Start translation");
      await m.overlay.evaluate(async () => {
        window.__states = [];
        await window.__ovPlatform.listen("meeting-action-state", (e) => window.__states.push(e.payload));
        await window.__ovPlatform.emitTo("main", "meeting-action-read");
      });
      const latest = () => m.overlay.evaluate(() => window.__states.at(-1));
      await until("a startable snapshot", async () => (await latest())?.snapshot.label === "Start translation");
      const ask = async (id) => {
        const snap = (await latest()).snapshot;
        await m.overlay.evaluate(
          ([rid, s]) =>
            window.__ovPlatform.emitTo("main", "meeting-action-request", {
              id: rid,
              owner: s.owner,
              revision: s.revision,
              kind: "connection",
              phase: s.phase,
              generation: s.generation,
              stop: s.stop,
            }),
          [id, snap],
        );
      };
      await ask("e2e-start");
      // The start waits for meeting audio: the snapshot turns into a stop while the request is open.
      // Asked against a snapshot taken before the core answered the prepare, the stop would be stale
      // (another phase) and only answered: ask once the attempt is waiting for audio.
      await until("a waiting stop snapshot", async () => {
        const snap = (await latest())?.snapshot;
        return snap?.stop === true && snap.phase === "waiting";
      });
      await ask("e2e-stop");
      const answered = await until("both answers", async () => {
        const ids = await m.overlay.evaluate(() => window.__states.filter((s) => s.requestId).map((s) => s.requestId));
        return ids.length >= 2 && ids;
      }).catch(async (e) => {
        const states = await m.overlay.evaluate(() => JSON.stringify(window.__states.slice(-4)));
        throw new Error(`${e.message}; last states ${states}; log:\n${m.run.log().split("\n").filter((l) => /bridge_|meeting/.test(l)).slice(-12).join("\n")}`);
      });
      expectEqual([...answered].sort(), ["e2e-start", "e2e-stop"], "answered requests");
      await until("the stopped page", async () => (await button(m)) === "Start translation");
      expectEqual([m.count(/bridge_stop started/), m.count(/bridge_cancel_wait started/)], [1, 1], "stop and cancel-wait");
    } finally {
      await m.close();
    }
  });

  await check("meeting: the overlay's own Start, microphone and Stop buttons act through the main window", async () => {
    const m = await openMeeting(context, program, "silent-meeting.json");
    try {
      await until("the start button", async () => (await button(m)) === "Start translation");
      const ov = m.overlay;
      const connection = ov.locator('[data-testid="overlay-connection"]');
      // The toolbar lets clicks through until the pointer brings it up.
      const reveal = async () => {
        const box = await ov.locator('[data-testid="caption-overlay"]').boundingBox();
        await ov.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await ov.mouse.move(box.x + box.width / 2 + 1, box.y + box.height / 2);
      };
      await until("the overlay's start button", async () => !(await connection.isDisabled()) && (await connection.innerText()) === "Start translation");
      await reveal();
      await connection.click();
      await until("the waiting status in main", async () => (await m.text("status-line")).includes("Waiting for audio"));
      await until("the overlay's stop button", async () => (await connection.innerText()) === "Stop" && !(await connection.isDisabled()));
      await reveal();
      await ov.locator('[data-testid="mic-switch"] [data-mode="original"]').click();
      await until("the microphone mode in main", async () =>
        (await m.main.locator('[data-testid="mic-switch"] [data-mode="original"]').getAttribute("aria-checked")) === "true");
      await reveal();
      await connection.click();
      await until("the stopped page", async () => (await button(m)) === "Start translation");
      expectEqual(m.count(/bridge_cancel_wait started/), 1, "the wait cancelled once");
    } finally {
      await m.close();
    }
  });

  await check("meeting: transcript and line downloads land in Downloads under their names", async () => {
    const m = await openMeeting(context, program, "meeting.json");
    try {
      const cache = join(m.run.dirs.run, "orvenna", "audio");
      mkdirSync(cache, { recursive: true });
      const clip = join(cache, "them-1.wav");
      writeFileSync(clip, wav());
      const at = new Date(2026, 2, 4, 9, 5, 7).getTime();
      const row = {
        id: "row-1",
        direction: "incoming",
        sourceText: "Good morning",
        translatedText: "早上好",
        sourceLanguage: "en",
        targetLanguage: "zh",
        at,
        phase: "tts",
        timings: { asrMs: 400, llmMs: 300, ttsFirstByteMs: null, ttsMs: 900, totalMs: 1800, lagMs: null },
        translatedAudioPath: clip,
        sourceAudioPath: null,
        segmentId: "seg-1",
        sourceAudioStartMs: null,
        sourceAudioEndMs: null,
        spokenStartAt: null,
        spokenEndAt: null,
        error: null,
      };
      await m.coreEmit("caption", row);
      await m.main.waitForSelector('[data-caption-id="row-1"]', { timeout: STEP_TIMEOUT });
      await m.main.click('[data-caption-id="row-1"] [data-kind="translated"] button[aria-label="Download translated audio"]');
      await m.main.click('button:has-text("Export")');
      await m.main.click('button:has-text("Download TXT")');
      const downloads = join(m.run.dirs.home, "Downloads");
      const files = await until(
        "two files in Downloads",
        () => existsSync(downloads) && readdirSync(downloads).length >= 2 && readdirSync(downloads).sort(),
      ).catch(async (e) => {
        const page = await m.main.locator('[data-testid="meeting-page"]').innerText();
        throw new Error(`${e.message}; page: ${page}; log:\n${m.run.log().split("\n").filter((l) => /export|ERROR/.test(l)).slice(-8).join("\n")}`);
      });
      expectEqual(files, ["orvenna-them-090507-translated.wav", "orvenna-transcript-2026-03-04-090507.txt"], "files");
      expectEqual(
        readFileSync(join(downloads, files[1]), "utf8"),
        "[09:05:07] Them\nGood morning",
        "the transcript",
      );
    } finally {
      await m.close();
    }
  });
}

function wav() {
  const samples = 800;
  const b = Buffer.alloc(44 + samples * 2);
  b.write("RIFF", 0);
  b.writeUInt32LE(36 + samples * 2, 4);
  b.write("WAVEfmt ", 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(8000, 24);
  b.writeUInt32LE(16000, 28);
  b.writeUInt16LE(2, 32);
  b.writeUInt16LE(16, 34);
  b.write("data", 36);
  b.writeUInt32LE(samples * 2, 40);
  return b;
}
