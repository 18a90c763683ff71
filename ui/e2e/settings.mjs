// End-to-end checks of the Settings page against the real program on its default simulated world:
// the set-up guide on a first start, the audio section's device choice and echo sync, and the
// voice samples. With OV_E2E_SCREENSHOTS=<folder> it also saves every section in both languages.
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { startProgram } from "./meeting.mjs";

const STEP_TIMEOUT = 10_000;
// The install watch polls every 2 s up to 30 times.
const INSTALL_TIMEOUT = 65_000;

async function until(what, predicate, timeout = STEP_TIMEOUT) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function findFile(folder, name) {
  for (const entry of readdirSync(folder)) {
    const path = join(folder, entry);
    if (entry === name) return path;
    if (statSync(path).isDirectory()) {
      const found = findFile(path, name);
      if (found) return found;
    }
  }
  return null;
}

const storedSettings = (run) => {
  const file = findFile(run.dirs.data, "settings.json");
  return file ? JSON.parse(readFileSync(file, "utf8")) : {};
};

const nav = (main, name) => main.getByRole("navigation", { name: /Settings menu|设置菜单/ }).getByRole("button", { name });

export async function settingsChecks({ context, program, check, expectEqual }) {
  const run = startProgram(program, null);
  const urls = await run.urls;
  const main = await context.newPage();
  const invoke = (cmd, args) => main.evaluate(([c, a]) => window.__ovPlatform.invoke(c, a), [cmd, args]);
  const shown = (text) => main.getByText(text, { exact: true }).first().isVisible().catch(() => false);
  try {
    await main.goto(`${urls.main}&e2e=1`);

    await check("settings: a first start opens the guide, and finishing it lands on Meeting with the guide completed", async () => {
      await until("the guide", () => main.getByRole("navigation", { name: "设置步骤" }).isVisible());
      await nav(main, "通用").click();
      await main.selectOption("#ui-language", "en");
      await nav(main, "Get started").click();
      const stepper = main.getByRole("navigation", { name: "Setup steps" });
      expectEqual(await stepper.locator('[aria-current="step"]').innerText(), "1\nMicrophone", "first step");
      const current = () => stepper.locator('[aria-current="step"]').innerText();
      await main.getByRole("button", { name: "Allow microphone", exact: true }).first().click();
      // With the microphone allowed the guide moves on by itself.
      await until("the voice channel step", async () => (await current()).endsWith("Voice channel"));
      await main.getByRole("button", { name: /^(Install virtual microphone|Reinstall)$/ }).click();
      await until("the last step", async () => (await current()).endsWith("Start meeting"), INSTALL_TIMEOUT);
      await until("the connection line", async () =>
        /^Service connected/.test(await main.locator("[data-connection]").innerText()),
      );
      await main.getByRole("button", { name: "Start using Orvenna" }).click();
      await until("the Meeting tab", async () => (await main.locator("#tab-live").getAttribute("aria-selected")) === "true");
      expectEqual(storedSettings(run)["setup-guide-v1"], "completed", "the stored guide flag");
    });

    await check("settings: the USB headset is chosen and checked, and the echo card syncs the world's defaults", async () => {
      await main.locator("#tab-settings").click();
      await nav(main, "Audio").click();
      await until("the meeting application", async () =>
        (await main.locator("#meeting-app option").allInnerTexts()).includes("Meeting"),
      );
      await main.selectOption("#meeting-app", "com.example.meeting");
      await main.selectOption("#input-device", "USB Headset");
      await main.getByRole("button", { name: "Test microphone" }).click();
      // The default world's headset hears nothing; the check still answers with its level.
      await until("the level result", async () => (await shown("No sound")) || (await shown("Sound received")));
      await until("the sync offer", () => shown("Mac microphone will use: USB Headset"));
      await main.getByRole("button", { name: "Sync sound settings" }).click();
      await until("the synced message", () => shown("Sound settings synced."));
      const listing = await invoke("list_audio_devices");
      const defaultInput = listing.inputs.find((d) => d.isSystemDefault)?.name;
      expectEqual(defaultInput, "USB Headset", "the world's default input");
      await until("the stored record", () => storedSettings(run).settings?.echoCancellation === true);
      expectEqual(storedSettings(run).settings.realInputDevice, "USB Headset", "the stored microphone");
    });

    await check("settings: the voice samples play in the page", async () => {
      for (const voice of ["zh_female_vv_uranus_bigtts", "zh_male_jingqiangkanye_emo_mars_bigtts"]) {
        const duration = await main.evaluate(
          (path) =>
            new Promise((done, fail) => {
              const audio = new Audio(path);
              audio.addEventListener("loadedmetadata", () => done(audio.duration));
              audio.addEventListener("error", () => fail(new Error(`audio error ${audio.error?.code}`)));
            }),
          `/voice-samples/${voice}.m4a`,
        );
        if (!(duration > 1 && duration < 15)) throw new Error(`${voice}: duration ${duration}`);
      }
    });

    const folder = process.env.OV_E2E_SCREENSHOTS;
    if (folder) {
      mkdirSync(folder, { recursive: true });
      await main.setViewportSize({ width: 1080, height: 900 });
      for (const [locale, names] of [
        ["en", ["Get started", "General", "Translation", "Captions", "Audio", "About"]],
        ["zh-CN", ["快速开始", "通用", "翻译", "字幕", "音频", "关于"]],
      ]) {
        await main.locator("#tab-settings").click();
        const items = main.getByRole("navigation", { name: /Settings menu|设置菜单/ }).getByRole("button");
        await items.nth(1).click();
        await main.selectOption("#ui-language", locale);
        for (const [i, name] of names.entries()) {
          await nav(main, name).click();
          await new Promise((r) => setTimeout(r, 1500));
          await main.screenshot({ path: join(folder, `${locale}-${i + 1}.png`), fullPage: true });
        }
      }
      if (!existsSync(join(folder, "zh-CN-6.png"))) throw new Error("screenshots missing");
    }
  } finally {
    await main.close().catch(() => {});
    await run.stop();
  }
}
