// The whole path on one machine without accounts: the local fake services, the program on the
// meeting world, its windows served to any browser. Started by scripts/demo (see there).
// Usage: node e2e/demo.mjs <build folder> <output folder> [program arguments...]
import { spawn } from "node:child_process";
import { copyFileSync, cpSync, createWriteStream, existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import {
  findSignal,
  interpreterSettings,
  meetingWorld,
  prepareHome,
  readWav,
  startFakeServices,
} from "./interpret.mjs";
import { startKeyring } from "./keyring.mjs";

const buildDir = resolve(process.argv[2]);
const out = resolve(process.argv[3]);
const extra = process.argv.slice(4);
const seconds = Number(process.env.OV_DEMO_SECONDS ?? 0);

const work = mkdtempSync(join(tmpdir(), "orvenna-demo-"));
mkdirSync(out, { recursive: true });
const record = join(work, "meeting-heard.wav");
const speech = join(buildDir, "scenarios", "meeting-speech.wav");

const fakes = await startFakeServices(buildDir);
const keyring = await startKeyring(work);
const { dirs, scenario, env } = prepareHome(work, {
  fakes,
  world: meetingWorld({ micWav: speech, meetingWav: speech, record }),
  settings: interpreterSettings(),
  keyring: keyring.address,
});
const log = createWriteStream(join(out, "orvenna.log"));
// Its own process group: the terminal's Ctrl+C reaches this script, which then ends the program in order.
const child = spawn(join(buildDir, "src", "orvenna"), [...(extra.length ? extra : ["--browser"]), "--scenario", scenario], {
  env,
  stdio: ["ignore", "pipe", "pipe"],
  detached: true,
});
let urls = {};
let text = "";
child.stdout.on("data", (chunk) => {
  log.write(chunk);
  text += chunk;
  for (const m of text.matchAll(/^window (\w+): (http:\/\/127\.0\.0\.1:\d+\/\S+)$/gm)) {
    if (urls[m[1]]) continue;
    urls[m[1]] = m[2];
    console.log(`window ${m[1]}: ${m[2]}`);
    if (urls.main && urls.overlay) {
      console.log(
        [
          "",
          "Open both addresses in a browser. The meeting application (Tencent Meeting) speaks English;",
          "its captions come from the local captions service. Press Start translation, then Translate:",
          "your microphone's sentence goes to the local realtime service, and its answer (three tones)",
          "reaches the meeting application through the virtual microphone.",
          `Press Ctrl+C to end; what the meeting heard is saved in ${join(out, "meeting-heard.wav")}.`,
        ].join("\n"),
      );
    }
  }
});
child.stderr.on("data", (chunk) => log.write(chunk));
const exited = new Promise((r) => child.once("exit", r));

let ending = false;
async function end() {
  if (ending) return;
  ending = true;
  if (urls.main && child.exitCode === null) {
    const origin = new URL(urls.main).origin;
    const token = new URL(urls.main).searchParams.get("token");
    await fetch(`${origin}/test/world?token=${token}`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ saveRecordings: true }),
    }).catch(() => {});
  }
  if (child.exitCode === null) child.kill("SIGTERM");
  await exited;
  await fakes.stop();
  keyring.stop();
  if (existsSync(record)) {
    copyFileSync(record, join(out, "meeting-heard.wav"));
    const found = findSignal(readWav(record));
    console.log(
      found.score > 0.8
        ? `The meeting heard the translated voice ${found.seconds.toFixed(2)} s into its recording (match ${found.score.toFixed(2)}).`
        : "The meeting did not hear the translated voice (was Translate on while the bridge ran?).",
    );
    console.log(`Saved ${join(out, "meeting-heard.wav")}`);
  }
  const downloads = join(dirs.home, "Downloads");
  if (existsSync(downloads)) cpSync(downloads, join(out, "Downloads"), { recursive: true });
  console.log(`The program's log: ${join(out, "orvenna.log")}`);
  log.end();
  rmSync(work, { recursive: true, force: true });
  process.exit(0);
}
process.on("SIGINT", end);
process.on("SIGTERM", end);
exited.then(() => {
  if (!ending) {
    console.log("orvenna ended by itself; see the log.");
    end();
  }
});
if (seconds > 0) setTimeout(end, seconds * 1000);
